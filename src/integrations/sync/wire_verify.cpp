#include "integrations/sync/wire_verify.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "integrations/security/encoding.h"

namespace corvance::sync_wire {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Whole seconds as decimal digits (an optional sign), nothing else.
std::optional<long long> whole_seconds(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  long long v = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
    v = v * 10 + (t[j] - '0');
  }
  return t[0] == '-' ? -v : v;
}

}  // namespace

std::string b64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string unb64(std::string_view text) {
  std::string s(text);
  while (s.size() % 4) s += '=';
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) throw std::invalid_argument("not base64url");
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    int v = sextet(s[i]);
    if (v < 0) throw std::invalid_argument("not base64url");
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce,
                              std::string_view body) {
  std::string m(method);
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return m + "\n" + std::string(path) + "\n" + std::string(timestamp) + "\n" + std::string(nonce) +
         "\n" + security::sha256_hex(body);
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool verify(std::string_view public_key, std::string_view method, std::string_view path,
            std::string_view timestamp, std::string_view nonce, std::string_view body,
            std::string_view signature) {
  return verify_at(public_key, method, path, timestamp, nonce, body, signature, unix_now());
}

bool verify_at(std::string_view public_key, std::string_view method, std::string_view path,
               std::string_view timestamp, std::string_view nonce, std::string_view body,
               std::string_view signature, double now) {
  try {
    auto ts = whole_seconds(timestamp);
    if (!ts || std::fabs(now - static_cast<double>(*ts)) > MAX_SKEW_SECONDS) return false;
    std::string key = unb64(public_key), sig = unb64(signature);
    if (key.size() != 32 || sig.size() != 64) return false;
    PrivateKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(key.data()),
                                              key.size()));
    if (!pk) return false;
    std::string msg = canonical_request(method, path, timestamp, nonce, body);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk.get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  } catch (...) {
    return false;
  }
}

void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

PrivateKey new_private_key() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &k) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("could not make an X25519 key");
  return PrivateKey(k);
}

std::string private_pem(const PrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    throw std::runtime_error("could not write the private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

PrivateKey load_private_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k || EVP_PKEY_id(k) != EVP_PKEY_X25519) {
    EVP_PKEY_free(k);
    throw std::runtime_error("the PEM holds no X25519 private key");
  }
  return PrivateKey(k);
}

std::string public_text(const PrivateKey& key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32)
    throw std::runtime_error("could not read the X25519 public key");
  return b64(std::string_view(reinterpret_cast<char*>(raw), len));
}

}  // namespace corvance::sync_wire
