/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface, under one key
 * that is looked up on first use and then cached for the process. The cipher functions get the key
 * from current_key, which takes g_mu, fills the cache if needed and hands back a copy, so the
 * cipher work runs outside the lock. apply_passphrase, load_at_start and reset drop the cached
 * result, after which the environment is read again. encrypt and decrypt handle whole blobs, while
 * Opening decrypts the same layout in pieces and leaves the verdict to finish.
 */
#include "core/doc_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/encoding.h"
#include "core/key_file.h"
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

// The resolved flag tells "looked and found no key" from "not looked yet", so the absence of a key
// is cached too and the key file is not tried again on each call.
struct Cache {
  bool resolved = false;
  std::optional<std::string> key;
  std::string source = "none";
  std::exception_ptr error;  // why the key file gave no key
};

// One mutex over the cache and the passphrase variable: a resolution that
// read the old passphrase can never be stored after apply_passphrase.
std::mutex g_mu;
Cache g_cache;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Surrounding whitespace is stripped before hashing, so it doesn't change the key, and a blank
// variable counts as unset. The SHA-256 digest is 32 bytes, just the key length AES-256 takes.
std::optional<std::string> key_from_env_passphrase() {
  std::string pass = unicode::strip(env_text("DOC_ENCRYPTION_KEY"));
  if (pass.empty()) return std::nullopt;
  return security::sha256(pass);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success as 1. Any other result must throw, or the zero-filled buffer could
  // go out as a nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::optional<std::string> key_from_file() {
  std::string path_text = unicode::strip(env_text("DOC_KEY_FILE"));
  if (path_text.empty()) return std::nullopt;
  return key_file::read_or_create(path_text, kKeyLen);
}

// Must be called with g_mu held.
const Cache& resolve_locked() {
  if (g_cache.resolved) return g_cache;
  Cache c;
  c.resolved = true;
  // The passphrase takes precedence: when it gives a key, the key file is neither read nor
  // created.
  c.key = key_from_env_passphrase();
  if (c.key) {
    c.source = "env";
  } else {
    try {
      c.key = key_from_file();
      if (c.key) c.source = "keyfile";
    } catch (const std::exception&) {
      // A key file failure is kept in the cache instead of thrown, so that current_key and status
      // simply see no key, and load_at_start can rethrow the reason.
      c.key.reset();
      c.source = "none";
      c.error = std::current_exception();
    }
  }
  // The cache is replaced only once the result is complete. If hashing the passphrase throws, the
  // cache stays unresolved and the next call tries again.
  g_cache = c;
  return g_cache;
}

std::optional<std::string> current_key() {
  std::lock_guard lock(g_mu);
  // Returns a copy made under the lock, so a caller's key stays valid when another thread resets
  // the cache.
  return resolve_locked().key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// Without a key the plaintext comes back with encrypted set to false, and the caller has to keep
// that flag with the data. With a key, 100 bytes of plaintext give a blob of 12 + 100 + 16 = 128
// bytes: the ciphertext starts at offset 12 and the tag at 112.
Sealed encrypt(std::string_view plaintext) {
  auto key = current_key();
  if (!key) return {std::string(plaintext), false};
  // Each call draws a fresh nonce, because GCM loses its protection when a nonce repeats under the
  // same key.
  std::string nonce = random_bytes(kNonceLen);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context unavailable");
  std::string out = nonce;
  out.resize(kNonceLen + plaintext.size() + kTagLen);
  int len = 0, fin = 0;
  // The order matters: the cipher is chosen first without a key, so that the nonce length is set
  // before key and nonce are loaded, and the tag can be fetched only after the final call. GCM
  // adds no padding, so the ciphertext is as long as the plaintext.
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
  // A blob below 28 bytes cannot hold nonce and tag, and the length subtraction for the body would
  // wrap around. Exactly 28 bytes is a sealed empty text.
  if (blob.size() < kNonceLen + kTagLen) throw AuthenticationError("InvalidTag");
  std::string_view nonce = blob.substr(0, kNonceLen);
  std::string_view body = blob.substr(kNonceLen, blob.size() - kNonceLen - kTagLen);
  // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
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
  // The final call compares the tag, so plaintext is returned only after it succeeds. A mismatch
  // gets its own exception type, which open_failure relies on to tell it from setup errors.
  if (EVP_DecryptFinal_ex(ctx.get(), u(out) + len, &fin) != 1) throw AuthenticationError("InvalidTag");
  return out;
}

// Defined here so that the header needs no OpenSSL types.
struct Opening::Cipher {
  Ctx ctx{EVP_CIPHER_CTX_new()};
};

Opening::Opening(std::string_view nonce) : cipher_(std::make_unique<Cipher>()) {
  auto key = current_key();
  if (!key) throw DocCryptoError(kNoKeyMessage);
  EVP_CIPHER_CTX* c = cipher_->ctx.get();
  if (!c || nonce.size() != kNonceLen || EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c, nullptr, nullptr, u(*key), u(nonce)) != 1)
    throw std::runtime_error("AES-GCM decryption failed");
}

Opening::~Opening() = default;

// Decrypts straight into the tail of `out`. The context carries the GCM state from call to call,
// so pieces may have any size but must come in blob order.
void Opening::add(std::string_view ciphertext, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + ciphertext.size());
  int len = 0;
  if (EVP_DecryptUpdate(cipher_->ctx.get(), u(out) + at, &len, u(ciphertext), static_cast<int>(ciphertext.size())) != 1)
    throw std::runtime_error("AES-GCM decryption failed");
  out.resize(at + static_cast<std::size_t>(len));
}

// Call it once, after the last piece. A tag of the wrong length and a failing OpenSSL call both
// give false, not an exception. The final call needs an output buffer, though GCM has no bytes
// left to write.
bool Opening::finish(std::string_view tag) {
  if (tag.size() != kTagLen) return false;
  std::string t(tag);
  unsigned char rest[16];
  int fin = 0;
  return EVP_CIPHER_CTX_ctrl(cipher_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, t.data()) == 1 &&
         EVP_DecryptFinal_ex(cipher_->ctx.get(), rest, &fin) == 1;
}

bool is_enabled() { return current_key().has_value(); }

Status status() {
  std::lock_guard lock(g_mu);
  const Cache& c = resolve_locked();
  return {c.key.has_value(), c.source};
}

// The source and the variable are read under one lock, so a concurrent apply_passphrase cannot
// slip in between them.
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
  // The HMAC is 32 bytes, or 64 hex digits, of which the first 32 are kept.
  return security::to_hex(std::string_view(reinterpret_cast<char*>(md), len)).substr(0, 32);
}

std::string open_failure(const std::exception& e) {
  if (!dynamic_cast<const AuthenticationError*>(&e)) return e.what();
  return std::string(e.what()) + ": stored with another at-rest key (this computer's key has check value " +
         check_value().value_or("none") + ")";
}

// The text is stripped before it is stored, and nullopt is treated as blank. The new key is
// derived at its next use, not here.
bool apply_passphrase(std::optional<std::string_view> value) {
  std::string v = unicode::strip(value.value_or(""));
  if (v.empty()) return false;
  std::lock_guard lock(g_mu);
  ::setenv("DOC_ENCRYPTION_KEY", v.c_str(), 1);
  g_cache = Cache{};
  return true;
}

void load_at_start() {
  std::lock_guard lock(g_mu);
  g_cache = Cache{};
  const Cache& c = resolve_locked();
  // The lock is released as the exception leaves, and the failed result stays cached until the
  // cache is next dropped.
  if (c.error) std::rethrow_exception(c.error);
}

void reset() {
  std::lock_guard lock(g_mu);
  g_cache = Cache{};
}

}  // namespace corvance::doc_crypto
