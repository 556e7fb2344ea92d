#pragma once
// Session tokens, the signed-in employee and role guards.
//
// Token: base64url(compact JSON {"sub","role","exp"}) "." base64url(HMAC-SHA256
// of the first part), both unpadded, keyed by PIN_SALT (read at every use);
// when PIN_SALT is unset or empty, by the key file the server's start-up
// named (so a restart keeps devices signed in), else by 32 random bytes
// drawn once per process. Sent as "Authorization: Bearer <token>". Role decisions always use
// the employee row reloaded for the request, never the token's role.
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "db/schema.h"

namespace corvance::auth {

inline constexpr long long TOKEN_TTL_SECONDS = 43200;  // 12 hours

struct TokenPayload {
  long long sub = 0;
  std::string role;
  double exp = 0;
};

inline constexpr std::size_t SIGNING_KEY_LEN = 32;

// Signs with the key kept in `path` whenever PIN_SALT is unset or empty:
// read when the file is there, else made and written 0600. Throws
// key_file::KeyFileError (naming the file) when it is there but unusable.
void use_signing_key_file(const std::string& path);

std::string make_token(const db::Employee& employee, long long ttl = TOKEN_TTL_SECONDS);
// nullopt for a malformed, wrongly signed or expired token; never throws.
std::optional<TokenPayload> verify_token(std::string_view token);

// Clock-explicit forms (seconds since the epoch) for tests.
std::string make_token_at(const db::Employee& employee, long long ttl, double now);
std::optional<TokenPayload> verify_token_at(std::string_view token, double now);

// The active employee of the request's bearer token. 401 "Not
// authenticated" (no "Bearer " header), "Invalid or expired session" (bad
// token), "Account inactive" (no such or inactive employee). Resolved once
// per request and shared by every guard.
db::Employee get_current_employee(api::Request& req);
// The same, or nullopt where get_current_employee would refuse.
std::optional<db::Employee> get_current_employee_optional(api::Request& req);
// The id of a signed-in employee, nullopt when none.
inline std::optional<long long> employee_id(const std::optional<db::Employee>& employee) {
  return employee ? std::optional<long long>(employee->id) : std::nullopt;
}
// get_current_employee, then 403 "Admin access required".
db::Employee require_admin(api::Request& req);
// Money rows carry the signed-in employee: a body naming anyone else is
// refused with 403 `refusal` before anything is stored.
void require_self(const db::Employee& signed_in, long long body_employee_id,
                  const std::string& refusal);
// get_current_employee, then 403 "Manager or admin access required".
db::Employee require_manager(api::Request& req);

// The caller's address for audit rows and the sign-in throttle. With
// TRUSTED_PROXY on ("1", "true", "yes"): the right-most X-Forwarded-For
// entry, which the proxy itself appended (entries to its left are written by
// the client), trimmed and cut to 64 characters. Otherwise the peer address;
// empty when there is none.
std::string client_ip(const api::Request& req);

// Records an audit event on behalf of the request, stamped with its
// client_ip. Best effort, as audit_repo::record.
void record_audit(const api::Request& req, std::string action, std::optional<long long> employee_id,
                  std::string entity_type, std::optional<long long> entity_id, std::string detail);

// Used by the authentication middleware, which has already loaded the
// employee for this token: lets the guards reuse that look-up.
void remember_employee(api::Request& req, const db::Employee& employee);

}  // namespace corvance::auth
