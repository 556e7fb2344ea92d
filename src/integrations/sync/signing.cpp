/*
 * Signs requests, checks those signatures, and converts bytes to and from the base64 text that
 * keys, nonces and signatures travel in. sign_headers adds a timestamp and a random nonce, has
 * canonical join them with the method, path and body hash, and signs the result. verify rebuilds
 * that string from the values it is given, so a change to canonical must reach both ends together.
 * Nothing is kept between calls.
 */
#include "integrations/sync/signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/encoding.h"

namespace corvance::sync::signing {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Value 0 to 63 of a base64 character, or -1 for any other: 'b' gives 1 + 26 = 27.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // b64 writes '-' and '_'; '+' and '/' are the standard alphabet's characters for the same two
  // values.
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the secure random source failed");
  return out;
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A base-10 integer with optional blanks around it and an optional sign.
std::optional<long long> parse_integer(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = s.substr(b, e - b + 1);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves nothing and is refused. Eighteen digits stay below 10^18, which fits a long
  // long, so the loop can't overflow; leading zeros count towards the 18.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::string b64(std::string_view raw) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit values from the top: "Man" gives 19, 22, 5, 46,
  // written "TWFu".
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                 (static_cast<unsigned char>(raw[i + 1]) << 8) | static_cast<unsigned char>(raw[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters ("M" is "TQ") and two give three ("Ma" is "TWE"), with
  // the unused low bits zero.
  const std::size_t rest = raw.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string unb64(std::string_view s) {
  std::string text(s);
  while (text.size() % 4 != 0) text += '=';
  std::string out;
  unsigned acc = 0;
  int bits = 0, quad = 0, pads = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::invalid_argument("not base64 text: a character outside ASCII");
    // In "TQ==" quad is 2, so the first '=' brings the sum to 3 and the second to 4, which
    // returns. With quad at 0 or 1 a '=' is passed over and not counted. Anything after completed
    // padding is ignored.
    if (c == '=') {
      // Padding ends the data once it completes a group.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = sextet(c);
    if (v < 0) continue;  // other ASCII, white space among it, is skipped
    // acc is never cleared: old bits shift out at the top and only the low ones are read. For
    // "TQ", 19 * 64 + 16 = 1232, and shifting off the 4 spare bits gives 77, the letter M.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    quad = (quad + 1) % 4;
    pads = 0;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One character carries only 6 bits, too few for a byte.
  if (quad == 1) throw std::invalid_argument("not base64 text: a final group of one character");
  if (quad != 0) throw std::invalid_argument("not base64 text: incomplete padding");
  return out;
}

std::string canonical(std::string_view method, std::string_view path, std::string_view ts,
                      std::string_view nonce, std::string_view body) {
  std::string m(method);
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  std::string out;
  // 68 is the four line breaks plus the 64 hex digits of the hash.
  out.reserve(m.size() + path.size() + ts.size() + nonce.size() + 68);
  out.append(m).append("\n").append(path).append("\n").append(ts).append("\n").append(nonce).append("\n");
  out.append(security::sha256_hex(body));
  return out;
}

Key new_signing_key() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) throw std::runtime_error("could not make an Ed25519 key");
  return Key(raw, EVP_PKEY_free);
}

HeaderList sign_headers(const Key& private_key, std::string_view node_id, std::string_view method,
                        std::string_view path, std::string_view body) {
  // Whole seconds. This same text is both signed and sent, so the two can't differ by rounding.
  const std::string ts = std::to_string(static_cast<long long>(std::floor(unix_now())));
  const std::string nonce = b64(random_bytes(16));
  const std::string msg = canonical(method, path, ts, nonce, body);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing; it also has to sign the
  // message in one call, not in pieces.
  if (!ctx || !private_key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1)
    throw std::runtime_error("the key could not sign the request");
  return {{"X-QX-Node", std::string(node_id)},
          {"X-QX-Timestamp", ts},
          {"X-QX-Nonce", nonce},
          {"X-QX-Signature", b64(std::string_view(reinterpret_cast<const char*>(sig), sig_len))}};
}

// Works for X25519 keys too, which is how seal::public_text uses it. 32 bytes give 43 characters.
std::string public_key_text(const Key& private_key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (!private_key || EVP_PKEY_get_raw_public_key(private_key.get(), raw, &len) != 1 || len != 32)
    throw std::runtime_error("the key's public half could not be exported");
  return b64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

Key load_public_key(std::string_view text) {
  const std::string raw = unb64(text);
  if (raw.size() != 32) throw std::invalid_argument("a public key text must give 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!k) throw std::invalid_argument("not an Ed25519 public key");
  return Key(k, EVP_PKEY_free);
}

bool verify(std::string_view public_key_text_, std::string_view method, std::string_view path,
            std::string_view ts, std::string_view nonce, std::string_view body,
            std::string_view signature, std::optional<double> now) noexcept {
  // Decoding the key or signature can throw, and an exception leaving a noexcept function would
  // end the program, so each one becomes false.
  try {
    const auto stamp = parse_integer(ts);
    if (!stamp) return false;
    // A difference of exactly 300 seconds still passes, in either direction. This cheap test runs
    // before any key work.
    if (std::fabs(now.value_or(unix_now()) - static_cast<double>(*stamp)) > MAX_SKEW_SECONDS) return false;
    const Key pub = load_public_key(public_key_text_);
    const std::string sig = unb64(signature);
    if (sig.size() != 64) return false;
    // ts goes in as received, not as the parsed number, because the signature covers its exact
    // characters.
    const std::string msg = canonical(method, path, ts, nonce, body);
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1) return false;
    // The result is 1 for a match and 0 or negative otherwise, so a plain truth test would accept
    // errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  } catch (...) {
    return false;
  }
}

}  // namespace corvance::sync::signing
