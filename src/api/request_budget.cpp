#include "api/request_budget.h"

#include "api/http.h"
#include "core/errors.h"

namespace corvance::api {

bool try_hold_more(const Request& req, std::uint64_t bytes) {
  if (bytes == 0 || !req.reserve_more) return true;
  return req.reserve_more(bytes);
}

void hold_more(const Request& req, std::uint64_t bytes) {
  if (try_hold_more(req, bytes)) return;
  throw HttpError(503, "The server is holding too much at once. Try again in a moment.", {{"Retry-After", "5"}});
}

}  // namespace corvance::api
