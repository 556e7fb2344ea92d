/*
 * Turns a client address into the key strangers are counted under, and passes a handler's wish for
 * more memory to the request's reserve_more hook.
 */
#include "api/request_budget.h"

#include <arpa/inet.h>

#include <cstring>

#include "api/http.h"
#include "core/errors.h"

namespace corvance::api {

namespace request_budget {

std::string address_key(std::string_view address) {
  // A zone (fe80::1%eth0) names a link of this computer, not another sender.
  const std::string text(address.substr(0, address.find('%')));
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN] = {};
  // Bytes 12 to 15 carry the IPv4 address, so a mapped client shares its key with the plain form.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return ::inet_ntop(AF_INET, &a.s6_addr[12], out, sizeof out);
  // Clears the low 64 bits, so all hosts of one /64 get one key.
  std::memset(&a.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &a, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace request_budget

bool try_hold_more(const Request& req, std::uint64_t bytes) {
  if (bytes == 0 || !req.reserve_more) return true;
  return req.reserve_more(bytes);
}

void hold_more(const Request& req, std::uint64_t bytes) {
  if (try_hold_more(req, bytes)) return;
  throw HttpError(503, "The server is holding too much at once. Try again in a moment.", {{"Retry-After", "5"}});
}

}  // namespace corvance::api
