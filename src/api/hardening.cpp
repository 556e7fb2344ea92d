#include "api/hardening.h"

namespace corvance::api {

void add_hardening_headers(Headers& headers, bool https, const Hardening& what) {
  if (!what.headers) return;
  headers.set_default("X-Content-Type-Options", "nosniff");
  headers.set_default("X-Frame-Options", "DENY");
  headers.set_default("Referrer-Policy", "no-referrer");
  // One year, and nothing else: no subdomains, no preload list.
  if (https && what.hsts) headers.set_default("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace corvance::api
