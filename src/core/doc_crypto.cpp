#include "core/doc_crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/encoding.h"
#include "core/unicode.h"

namespace corvance::doc_crypto {

namespace {

// Fixed for ever: check values stored in databases and backups are
// compared with values computed later. Exactly 31 bytes.
constexpr std::string_view kCheckLabel = "corvance doc key identity check";
static_assert(kCheckLabel.size() == 31);

constexpr const char* kNoKeyMessage =
    "ID-image encryption key not available \xE2\x80\x94 cannot decrypt this document. "
    "Set DOC_ENCRYPTION_KEY (or DOC_KEY_FILE) to the value used when it was stored.";

struct Cache {
  bool resolved = false;
  std::optional<std::string> key;
  std::string source = "none";
};

// One mutex over the cache and the passphrase variable: a resolution that
// read the old passphrase can never be stored after apply_passphrase.
std::mutex g_mu;
Cache g_cache;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> key_from_env_passphrase() {
  std::string pass = unicode::strip(env_text("DOC_ENCRYPTION_KEY"));
  if (pass.empty()) return std::nullopt;
  return security::sha256(pass);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write key file");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read key file");
  // This platform keeps the key file as a plain 0600 file: only the raw
  // 32-byte form is read, and a file of any other length is left alone.
  char buf[kKeyLen + 1];
  in.read(buf, sizeof buf);
  if (in.bad()) throw std::runtime_error("cannot read key file");
  if (static_cast<std::size_t>(in.gcount()) != kKeyLen) return std::nullopt;
  return std::optional<std::string>(std::in_place, buf, kKeyLen);
}

// A new key file, written whole to a temporary file in the same folder and
// then moved into place without replacing anything: a process that starts
// at the same moment keeps whichever key landed first.
std::string create_key_file(const std::filesystem::path& path) {
  std::string key = random_bytes(kKeyLen);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::string tmpl = (path.has_parent_path() ? path.parent_path() / ".doc_key.XXXXXX"
                                             : std::filesystem::path(".doc_key.XXXXXX"))
                         .string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // created 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create key file");
  std::string tmp(name.data());
  try {
    ::fchmod(fd, 0600);  // a refusal is ignored
    write_all(fd, key);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "sync key file");
    ::close(fd);
    fd = -1;
    int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // File system without RENAME_NOREPLACE: link() is just as exclusive.
      rc = ::link(tmp.c_str(), path.c_str());
      ::unlink(tmp.c_str());
    }
    if (rc != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      if (err == EEXIST) {
        auto existing = read_key_file(path);
        if (!existing) throw std::runtime_error("key file has the wrong length");
        return *existing;
      }
      throw std::system_error(err, std::generic_category(), "place key file");
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  return key;
}

std::optional<std::string> key_from_file() {
  std::string path_text = unicode::strip(env_text("DOC_KEY_FILE"));
  if (path_text.empty()) return std::nullopt;
  std::filesystem::path path(path_text);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
      std::filesystem::exists(path, ec)) {
    return read_key_file(path);
  }
  return create_key_file(path);
}

// Must be called with g_mu held.
const Cache& resolve_locked() {
  if (g_cache.resolved) return g_cache;
  Cache c;
  c.resolved = true;
  c.key = key_from_env_passphrase();
  if (c.key) {
    c.source = "env";
  } else {
    try {
      c.key = key_from_file();
      if (c.key) c.source = "keyfile";
    } catch (...) {
      c.key.reset();
      c.source = "none";
    }
  }
  g_cache = c;
  return g_cache;
}

std::optional<std::string> current_key() {
  std::lock_guard lock(g_mu);
  return resolve_locked().key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Sealed encrypt(std::string_view plaintext) {
  auto key = current_key();
  if (!key) return {std::string(plaintext), false};
  std::string nonce = random_bytes(kNonceLen);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context unavailable");
  std::string out = nonce;
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(*key), u(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u(out) + kNonceLen, &len, u(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u(out) + kNonceLen + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          u(out) + kNonceLen + plaintext.size()) != 1)
    throw std::runtime_error("AES-GCM encryption failed");
  return {std::move(out), true};
}

std::string decrypt(std::string_view blob) {
  auto key = current_key();
  if (!key) throw DocCryptoError(kNoKeyMessage);
  if (blob.size() < kNonceLen + kTagLen) throw AuthenticationError("InvalidTag");
  std::string_view nonce = blob.substr(0, kNonceLen);
  std::string_view body = blob.substr(kNonceLen, blob.size() - kNonceLen - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context unavailable");
  std::string out(body.size(), '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(*key), u(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u(out), &len, u(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1)
    throw std::runtime_error("AES-GCM decryption failed");
  if (EVP_DecryptFinal_ex(ctx.get(), u(out) + len, &fin) != 1) throw AuthenticationError("InvalidTag");
  return out;
}

bool is_enabled() { return current_key().has_value(); }

Status status() {
  std::lock_guard lock(g_mu);
  const Cache& c = resolve_locked();
  return {c.key.has_value(), c.source};
}

std::optional<std::string> passphrase() {
  std::lock_guard lock(g_mu);
  const Cache& c = resolve_locked();
  if (!c.key || c.source != "env") return std::nullopt;
  std::string pass = unicode::strip(env_text("DOC_ENCRYPTION_KEY"));
  if (pass.empty()) return std::nullopt;
  return pass;
}

std::optional<std::string> check_value() {
  auto key = current_key();
  if (!key) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), u(kCheckLabel),
            kCheckLabel.size(), md, &len))
    throw std::runtime_error("HMAC failed");
  return security::to_hex(std::string_view(reinterpret_cast<char*>(md), len)).substr(0, 32);
}

bool apply_passphrase(std::optional<std::string_view> value) {
  std::string v = unicode::strip(value.value_or(""));
  if (v.empty()) return false;
  std::lock_guard lock(g_mu);
  ::setenv("DOC_ENCRYPTION_KEY", v.c_str(), 1);
  g_cache = Cache{};
  return true;
}

void reset() {
  std::lock_guard lock(g_mu);
  g_cache = Cache{};
}

}  // namespace corvance::doc_crypto
