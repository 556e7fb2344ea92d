/*
 * Issues signed device cookies and reads them back. Going out, set_cookie has value_for join the
 * user, expiry, id and password stamp and sign them; coming in, presented drops whatever fails on
 * shape, mac or expiry. What presented returns is not yet tied to an account: belongs_to has to
 * confirm that against the user's row.
 */
#include "hub/device_cookie.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "api/cookies.h"
#include "core/encoding.h"
#include "core/key_file.h"
#include "hub/db.h"
#include "integrations/sync/signing.h"

namespace corvance::hub_device {

namespace {

// Unpadded base64 turns 18 bytes into 24 characters, 12 into 16 and a 32-byte mac into 43, so each
// count below must change with its byte length.
constexpr std::size_t kKeyLen = 32, kIdBytes = 18, kStampBytes = 12;
constexpr std::size_t kIdChars = 24, kStampChars = 16, kMacChars = 43;

std::string device_key() {
  return key_file::read_or_create(std::filesystem::path(hub_db::data_dir()) / KEY_FILE, kKeyLen);
}

// The "password." prefix here and "device." in mac_of keep the two uses of the one key apart, so a
// stamp can't pass for a mac.
std::string stamp_of(const std::string& key, const std::string& password_hash) {
  return sync::signing::b64(security::hmac_sha256(key, "password." + password_hash).substr(0, kStampBytes));
}

std::string mac_of(const std::string& key, std::string_view signed_part) {
  return sync::signing::b64(security::hmac_sha256(key, "device." + std::string(signed_part)));
}

bool b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A leading zero is refused, so each number has one spelling ("0" itself passes). The caller's
// limit of 18 digits fits a long long, which is why number() can ignore overflow.
bool digits(std::string_view s, std::size_t most) {
  if (s.empty() || s.size() > most || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

long long number(std::string_view s) {
  long long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The five parts of a value of the right shape, before any key is read.
std::optional<std::vector<std::string_view>> parts_of(std::string_view value) {
  // Four dots mean exactly five parts. The longest value that passes is 18+12+24+16+43 characters
  // and 4 dots, 117 in all, within the limit.
  if (value.size() > MAX_VALUE_CHARS || std::count(value.begin(), value.end(), '.') != 4) return std::nullopt;
  // The parts are views into the caller's string, which has to outlive them.
  std::vector<std::string_view> parts;
  for (std::size_t dot; (dot = value.find('.')) != std::string_view::npos; value.remove_prefix(dot + 1))
    parts.push_back(value.substr(0, dot));
  parts.push_back(value);
  if (!digits(parts[0], 18) || !digits(parts[1], 12) || parts[2].size() != kIdChars ||
      parts[3].size() != kStampChars || parts[4].size() != kMacChars)
    return std::nullopt;
  for (int i = 2; i < 5; ++i)
    for (char c : parts[i])
      if (!b64url_char(c)) return std::nullopt;
  return parts;
}

// CRYPTO_memcmp takes the same time wherever the texts differ, but needs equal lengths, hence the
// size test first.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<Device> presented(const api::Request& req, double now) {
  std::vector<Device> out;
  std::optional<std::string> key;
  for (const std::string& value : api::cookie_values(req.headers, COOKIE_NAME, MAX_PRESENTED, MAX_VALUE_CHARS)) {
    auto parts = parts_of(value);
    if (!parts) continue;
    // Read at most once per request, and not at all when no cookie has the right shape.
    if (!key) key = device_key();
    const std::string_view text = value;
    // Drops the mac and the dot before it, 44 characters, leaving the exact text value_for signed.
    const std::string_view signed_part = text.substr(0, text.size() - kMacChars - 1);
    if (!same_text(mac_of(*key, signed_part), (*parts)[4])) continue;
    Device d{.user_id = number((*parts)[0]), .expires = number((*parts)[1]), .id = std::string((*parts)[2]),
             .stamp = std::string((*parts)[3])};
    if (static_cast<double>(d.expires) <= now) continue;
    out.push_back(std::move(d));
  }
  return out;
}

// The stamp is worked out afresh from the current hash. An inactive user or another user's id is
// refused before the key file is read.
bool belongs_to(const Device& device, const hub::HubUser& user) {
  return user.is_active && device.user_id == user.id &&
         same_text(device.stamp, stamp_of(device_key(), user.password_hash));
}

std::string new_device_id() {
  unsigned char raw[kIdBytes];
  if (RAND_bytes(raw, static_cast<int>(kIdBytes)) != 1) throw std::runtime_error("no random bytes available");
  return sync::signing::b64(std::string_view(reinterpret_cast<const char*>(raw), kIdBytes));
}

// The order of the parts must match parts_of, and id must be 24 base64url characters, or the
// cookie won't be read back.
std::string value_for(const hub::HubUser& user, const std::string& id, long long expires) {
  const std::string key = device_key();
  const std::string signed_part =
      std::to_string(user.id) + "." + std::to_string(expires) + "." + id + "." + stamp_of(key, user.password_hash);
  return signed_part + "." + mac_of(key, signed_part);
}

std::string set_cookie(const hub::HubUser& user, const std::optional<std::string>& id, bool secure, double now) {
  // The cast drops the fraction of a second: now = 1700000000.9 gives expiry 1715552000. Max-Age
  // uses the same COOKIE_TTL, so browser and signature agree on the end.
  const std::string value =
      value_for(user, id ? *id : new_device_id(), static_cast<long long>(now) + COOKIE_TTL);
  return std::string(COOKIE_NAME) + "=" + value + "; Max-Age=" + std::to_string(COOKIE_TTL) + "; Path=" +
         COOKIE_PATH + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

}  // namespace corvance::hub_device
