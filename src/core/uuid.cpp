#include "core/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace corvance {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool is_hyphen_pos(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("The system random source failed.");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_pos(i) ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::string t(text);
  for (const char* prefix : {"urn:", "uuid:"}) {
    for (auto p = t.find(prefix); p != std::string::npos; p = t.find(prefix))
      t.erase(p, std::string_view(prefix).size());
  }
  std::size_t b = 0, e = t.size();
  while (b < e && (t[b] == '{' || t[b] == '}')) ++b;
  while (e > b && (t[e - 1] == '{' || t[e - 1] == '}')) --e;
  std::string hex;
  for (std::size_t i = b; i < e; ++i) {
    const char c = t[i];
    if (c == '-') continue;
    if (!is_hex(c)) return std::nullopt;
    hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  if (hex.size() != 32) return std::nullopt;
  for (std::size_t pos : {8, 13, 18, 23}) hex.insert(pos, 1, '-');
  return hex;
}

}  // namespace corvance
