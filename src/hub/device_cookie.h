#pragma once
// The device cookie a successful console sign-in leaves in the browser (or
// any client that keeps cookies), so that a later sign-in from the same
// device is told from a stranger's guess: such a sign-in skips the Hub-wide
// budget of failures and the per-address throttle, and answers to a
// throttle of its own (hub/device_throttle.h). It proves nothing by itself:
// the password is checked every time.
//
// Value: "<user id>.<expiry, unix s>.<device id>.<password stamp>.<mac>",
// the device id 18 random bytes, the stamp the first 12 bytes of
// HMAC(key, the user's password hash) and the mac HMAC-SHA256 of the rest,
// all under the key file device_key (32 random bytes, made 0600 on first
// use). The stamp ties the cookie to the password it was earned with: a new
// password (a new salted hash) retires every device of that user, and
// deleting device_key retires them all. The id, stamp and mac are base64url
// without padding.
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "hub/hub_schema.h"

namespace corvance::hub_device {

inline constexpr const char* COOKIE_NAME = "hub_device";
inline constexpr const char* KEY_FILE = "device_key";
// Renewed at every successful sign-in from the device.
inline constexpr long long COOKIE_TTL = 180LL * 24 * 3600;
// Sent back to the sign-in alone: no other call needs it.
inline constexpr const char* COOKIE_PATH = "/api/hub/login";
// Cookies of that name looked at in one request; a longer value is none.
inline constexpr std::size_t MAX_PRESENTED = 8;
inline constexpr std::size_t MAX_VALUE_CHARS = 160;

struct Device {
  long long user_id = 0;
  long long expires = 0;  // unix seconds
  std::string id;
  std::string stamp;
};

// The well-signed, unexpired device cookies of the request, in the order
// sent. Reads no database: a forged cookie costs an HMAC.
std::vector<Device> presented(const api::Request& req, double now);
// Whether the device was given to this active user with the password it has now.
bool belongs_to(const Device& device, const hub::HubUser& user);

// A cookie's value for `user` and the Set-Cookie header that stores it;
// `id` renews a device's cookie, a new one is drawn without it.
std::string value_for(const hub::HubUser& user, const std::string& id, long long expires);
std::string set_cookie(const hub::HubUser& user, const std::optional<std::string>& id, bool secure, double now);
std::string new_device_id();

}  // namespace corvance::hub_device
