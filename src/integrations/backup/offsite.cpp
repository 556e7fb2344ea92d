/*
 * Seals backup files with AES-256-GCM, uploads them to an S3-style bucket, and lists or re-checks
 * the copies held there. A push takes a file from the backup folder through encrypt_file into a
 * sealed copy beside it, sends that copy with S3Client, then adds a line to the backup engine's
 * manifest. Verifying fetches a copy and compares its hash without opening it, so it needs no key.
 * The settings are shared by the process behind a mutex, and an operation works on its own copy of
 * them. Storage failures come back from the push, verify and list calls as JSON, while
 * encrypt_file and decrypt_file throw.
 */
#include "integrations/backup/offsite.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pugixml.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/encoding.h"
#include "core/text.h"
#include "core/time.h"
#include "integrations/backup/engine.h"
#include "integrations/http_client.h"

namespace corvance::offsite {

namespace fs = std::filesystem;

namespace {

// A sealed copy is the nonce, then ciphertext as long as the plain file, then the tag: 1000 bytes
// in give 12 + 1000 + 16 = 1028 out. Changing either size makes copies already stored unreadable.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr const char* kPrefix = "backups/";

// Guards g_config, which stays empty until the first config() or set_config().
std::mutex g_mu;
std::optional<Config> g_config;

// The fallback stands in only for an absent variable; one set to an empty string counts as set and
// comes back empty.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  // An empty file sets the fail bit on buf, not on in, so it passes the check below and comes back
  // as an empty string.
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return buf.str();
}

// Created or truncated owner-only, written in one go.
void write_all(const std::string& path, const std::string& data) {
  // Close-on-exec keeps this descriptor out of the child programs the backup engine starts from
  // the same process.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write() may take fewer bytes than it was offered, so each pass goes on from what is done; a
  // call interrupted by a signal is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close() may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here counts as a failed
  // write too.
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Lets a unique_ptr own the OpenSSL context, so it is freed on the throwing paths as well.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The raw digest is 32 bytes, just what AES-256 takes, so a passphrase may have any length. The
// same passphrase gives the same key again, and changing this rule would lock out the copies
// already stored.
std::string derive_key(const std::string& passphrase) { return security::sha256(passphrase); }

std::string local_path(const std::string& name) {
  return (fs::path(backup_engine::backup_dir()) / name).string();
}

}  // namespace

// ---- configuration

Config config_from_env() {
  Config c;
  // Only "true", in any letter case, switches the feature on; "1" or "yes" leaves it off.
  c.enabled = text::lower(env_or("OFFSITE_BACKUP_ENABLED", "false")) == "true";
  c.endpoint = env_or("S3_ENDPOINT", "");
  c.bucket = env_or("S3_BUCKET", "");
  c.access_key = env_or("S3_ACCESS_KEY", "");
  c.secret_key = env_or("S3_SECRET_KEY", "");
  c.region = env_or("S3_REGION", "us-west-001");
  c.encryption_key = env_or("BACKUP_ENCRYPTION_KEY", "");
  return c;
}

// The environment is read at the first call and kept, so later changes to it go unnoticed.
// Returning a copy lets a caller finish with one consistent set of values even if set_config()
// runs meanwhile.
Config config() {
  std::lock_guard lock(g_mu);
  if (!g_config) g_config = config_from_env();
  return *g_config;
}

// Called before the first config(), this means the environment is not read for these settings at
// all.
void set_config(const Config& c) {
  std::lock_guard lock(g_mu);
  g_config = c;
}

bool enabled() { return config().enabled; }

// ---- the object format

void encrypt_file(const std::string& input_path, const std::string& output_path, const std::string& key) {
  const std::string k = derive_key(key);
  unsigned char nonce[kNonce];
  // The key is the same for each backup, and GCM loses its protection when a nonce repeats under
  // one key, so each call draws a new one.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for the nonce");
  const std::string plain = read_all(input_path);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(kNonce + plain.size() + kTag, '\0');
  std::memcpy(out.data(), nonce, kNonce);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kNonce);
  int len = 0, fin = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, the null cipher there keeping the one chosen. The tag exists only after the
  // final step, and goes right behind the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size()) != 1)
    throw std::runtime_error("encryption failed");
  // Reached only when each step above succeeded, so a failed encryption leaves the output path
  // untouched.
  write_all(output_path, out);
}

void decrypt_file(const std::string& input_path, const std::string& output_path, const std::string& key) {
  const std::string k = derive_key(key);
  std::string blob = read_all(input_path);
  // The smallest valid copy is 28 bytes, the sealed form of an empty file. Without this check the
  // subtraction below would wrap around to a huge size.
  if (blob.size() < kNonce + kTag) throw std::runtime_error("the encrypted copy is too short");
  const std::size_t n = blob.size() - kNonce - kTag;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  auto* src = reinterpret_cast<const unsigned char*>(blob.data());
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  // The nonce is read from the front of the copy and the expected tag from its end. The tag must
  // be set before the final step, which is where it is compared.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()), src) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &len, src + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<char*>(blob.data() + kNonce + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) == 1;
  // Until the final step has matched the tag, the decrypted bytes are unproven, so nothing is
  // written before this point.
  if (!ok) throw std::runtime_error("the encrypted copy does not open with this key (wrong key or damaged copy)");
  write_all(output_path, plain);
}

// ---- storage client: path-style S3 requests, signed with SigV4 by libcurl

namespace {

class S3Client {
 public:
  explicit S3Client(const Config& c) : c_(c) {
    // Trailing slashes are cut because the request paths add their own after the base.
    base_ = c.endpoint.empty() ? "https://s3." + c.region + ".amazonaws.com" : c.endpoint;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  void put_object(const std::string& key, const std::string& body) {
    send("PUT", object_url(key), body, "PutObject", http::upload(body.size()));
  }
  std::string get_object(const std::string& key) {
    return send("GET", object_url(key), "", "GetObject", http::download(kMaxObjectBytes)).body;
  }
  // A bucket's listing (up to a thousand keys a page) at the API cap, read
  // by the backup jobs, which hold no request's share.
  static http::Limits listing_limits() {
    http::Limits l = http::api_call(60);
    l.hold_reply = false;
    return l;
  }
  std::string list_objects(const std::string& prefix) {
    // The prefix is a query value, so its slash is escaped too: "backups/" is sent as
    // "backups%2F".
    return send("GET", base_ + "/" + encode(c_.bucket) + "?list-type=2&prefix=" + encode(prefix, true), "",
                "ListObjectsV2", listing_limits())
        .body;
  }

 private:
  static std::string encode(const std::string& s, bool slash_too = false) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 from becoming negative, which would break both
    // isalnum and the index into the hex digits. A space (0x20) becomes "%20".
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || (ch == '/' && !slash_too)) {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  }
  std::string object_url(const std::string& key) const { return base_ + "/" + encode(c_.bucket) + "/" + encode(key); }

  // An encrypted copy is read back whole into memory: larger is refused.
  static constexpr std::size_t kMaxObjectBytes = std::size_t{2} << 30;

  http::Response send(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& operation, const http::Limits& limits) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.limits = limits;
    // With SigV4 set, libcurl takes the user name and password as the access key and secret key
    // and signs with them.
    req.basic_user = c_.access_key;
    req.basic_password = c_.secret_key;
    req.aws_sigv4 = "aws:amz:" + c_.region + ":s3";
    // S3 expects the body's hash in this header; for a GET it is the hash of an empty body.
    req.headers.emplace_back("x-amz-content-sha256", security::sha256_hex(body));
    // libcurl would label the body as a form otherwise.
    if (method == "PUT") req.headers.emplace_back("Content-Type", "application/octet-stream");
    http::Response r = http::send(req);
    if (!r.ok) throw std::runtime_error(http::failure_sentence("The off-site storage service", r));
    if (r.status < 200 || r.status >= 300) {
      // The status is the fallback, as in "HTTP 503", when the reply holds no S3 error document.
      // Otherwise its Code replaces it, giving for instance "An error occurred (NoSuchKey) when
      // calling the GetObject operation".
      std::string code = "HTTP " + std::to_string(r.status), message;
      pugi::xml_document doc;
      if (doc.load_string(r.body.c_str())) {
        auto err = doc.child("Error");
        if (err.child("Code")) code = err.child_value("Code");
        message = err.child_value("Message");
      }
      throw std::runtime_error("An error occurred (" + code + ") when calling the " + operation +
                               " operation" + (message.empty() ? "" : ": " + message));
    }
    return r;
  }

  Config c_;
  std::string base_;
};

// S3 sends "2024-05-01T10:00:00.000Z"; we hand on ISO-8601 with its zone.
std::string iso_last_modified(const std::string& raw) {
  std::string t = raw;
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  auto dot = t.find('.');
  std::string frac;
  if (dot != std::string::npos) {
    frac = t.substr(dot);
    t = t.substr(0, dot);
  }
  auto parsed = parse_timestamp(t);
  // A time that can't be parsed is handed on just as it came, its "Z" included.
  if (!parsed) return raw;
  std::string out = to_iso(*parsed);
  // A fraction of zeros is dropped and another kept: ".000" adds nothing, ".250" goes in before
  // the "+00:00".
  if (!frac.empty() && frac.find_first_not_of(".0") != std::string::npos) out += frac;
  return out + "+00:00";
}

}  // namespace

Json push_to_offsite(const std::string& gz_filename) {
  const Config c = config();
  auto refuse = [](const std::string& reason) { return Json{{"pushed", false}, {"reason", reason}}; };
  if (!c.enabled) return refuse("Off-site backup not enabled");
  // An empty endpoint is refused here, so the default host in S3Client serves only verifying and
  // listing.
  if (c.endpoint.empty() || c.bucket.empty() || c.access_key.empty() || c.secret_key.empty())
    return refuse("Off-site storage not configured");
  if (c.encryption_key.empty()) return refuse("No encryption key set \xE2\x80\x94 refusing to upload unencrypted data");
  const std::string local = local_path(gz_filename);
  if (!fs::exists(local)) return refuse("Local backup not found");
  const std::string enc_name = gz_filename + ".enc";
  const std::string enc_path = local_path(enc_name);
  try {
    encrypt_file(local, enc_path, c.encryption_key);
    // The hash is of the encrypted bytes, the value verify_offsite() compares a fetched copy with.
    const std::string digest = backup_engine::hash_file(enc_path);
    S3Client client(c);
    const std::string remote_key = kPrefix + enc_name;
    client.put_object(remote_key, read_all(enc_path));
    // Written only after the storage service accepted the upload. The status differs from
    // "SUCCESS", which marks the local backups.
    backup_engine::append_manifest(Json{{"timestamp", to_iso(utc_now())},
                                        {"status", "OFFSITE_PUSHED"},
                                        {"filename", gz_filename},
                                        {"remote_key", remote_key},
                                        {"encrypted_sha256", digest},
                                        {"bucket", c.bucket}});
    fs::remove(enc_path);
    return Json{{"pushed", true},
                {"remote_key", remote_key},
                {"encrypted_sha256", digest},
                {"reason", "Backup encrypted and pushed to off-site storage"}};
  } catch (const std::exception& e) {
    // The error-code form of remove can't throw, so a failed clean-up doesn't hide the reason
    // reported below.
    std::error_code ec;
    fs::remove(enc_path, ec);
    return refuse(std::string("Off-site push failed: ") + e.what());
  }
}

Json verify_offsite(const std::string& remote_key, const std::string& expected_hash) {
  const Config c = config();
  if (!c.enabled) return Json{{"verified", false}, {"reason", "Off-site backup not enabled"}};
  try {
    const std::string temp = local_path("_verify_temp.enc");
    S3Client client(c);
    write_all(temp, client.get_object(remote_key));
    const std::string digest = backup_engine::hash_file(temp);
    fs::remove(temp);
    // A plain text comparison, so the expected hash must be lower-case hex, as hash_file() gives
    // it.
    bool same = digest == expected_hash;
    return Json{{"verified", same},
                {"remote_key", remote_key},
                {"reason", same ? "Off-site copy intact" : "HASH MISMATCH \xE2\x80\x94 off-site copy may be corrupted"}};
  } catch (const std::exception& e) {
    // A failed download also answers verified = false; only the reason tells it from a copy that
    // differs.
    return Json{{"verified", false}, {"reason", std::string("Verification failed: ") + e.what()}};
  }
}

std::vector<Json> list_offsite_backups() {
  const Config c = config();
  // Switched off, the list is empty; a failure instead gives a single entry holding only "error",
  // which callers must look for before reading "key".
  if (!c.enabled) return {};
  try {
    S3Client client(c);
    const std::string xml = client.list_objects(kPrefix);
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) throw std::runtime_error("The storage service sent an unreadable listing.");
    std::vector<Json> out;
    // A reply without the expected root element yields no items. The "0" put before the size makes
    // a missing one read as 0 instead of throwing, while "1234" becomes "01234", still 1234 in
    // decimal.
    for (auto item : doc.child("ListBucketResult").children("Contents"))
      out.push_back(Json{{"key", item.child_value("Key")},
                         {"size", std::stoll(std::string("0") + item.child_value("Size"))},
                         {"last_modified", iso_last_modified(item.child_value("LastModified"))}});
    return out;
  } catch (const std::exception& e) {
    return {Json{{"error", e.what()}}};
  }
}

}  // namespace corvance::offsite
