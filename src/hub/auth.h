#pragma once
// The Hub's two credentials, which share nothing:
// - console users sign in with a password (salted scrypt) and carry a
//   session token: b64(JSON {"sub": id, "exp": unix}) "." b64(HMAC-SHA256
//   of that text under the per-install secret file hub_secret), valid 12 h;
// - stores never sign in: each request is signed with the store's Ed25519
//   key pinned on its node row, checked with a clock window and a
//   single-use nonce.
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/router.h"
#include "hub/db.h"
#include "hub/hub_schema.h"

namespace corvance::hub_auth {

inline constexpr long long TOKEN_TTL = 43200;
inline constexpr const char* SECRET_FILE = "hub_secret";
inline constexpr const char* NOT_SIGNED_IN = "Not signed in";
inline constexpr const char* OWNER_ONLY = "Only the owner can do that.";
inline constexpr const char* UNSIGNED = "Unsigned request";
inline constexpr const char* NOT_ACCEPTED = "Request not accepted";
// Longest body a store may send before its signature is checked: a push
// of the store link's most (4 MiB of documents, or one larger alone),
// sealed and escaped, fits with room. With what opening it builds
// (hub/linkapi.h) it fits one store's part of the bodies budget.
inline constexpr std::size_t MAX_SIGNED_BODY = 16u << 20;
// The nonce column's width; a longer nonce is refused, never stored.
inline constexpr std::size_t MAX_NONCE = 40;

// "scrypt$<salt hex>$<key hex>": N 16384, r 8, p 1, 32 bytes. Both run
// under the process's bound on costly work (core/costly_work), whose
// refusal (503 with Retry-After) is the only thing check_password throws;
// it is false on any malformed stored value.
std::string hash_password(std::string_view password);
bool check_password(std::string_view password, const std::optional<std::string>& stored);

// The Hub-wide budget of failed sign-ins on the listeners other computers
// reach. Per-address throttles don't stop a guesser with many addresses
// (IPv6 gives any number), so past this many failures within a minute
// every sign-in there is refused before its password is checked, the right
// one too: a check can't be told right before it is made. The local
// console is outside the budget, so the owner at the Hub computer always
// has a way in, and so is a device that signed in before (its cookie,
// hub/device_cookie.h), so the owner keeps one from afar too. A handful of people make a few typos a day; 30 a minute
// holds a flood to one check every two seconds.
inline constexpr int FAILED_SIGNINS_PER_MINUTE = 30;

// HttpError 429 with Retry-After once the budget is spent: the cheap test
// before a sign-in waits for its check.
void require_signin_budget();
// A sign-in's place in the budget, taken when its check's turn comes (on
// the bound's thread, so only the checks running hold one): the failures
// of the last minute and the checks running never pass the budget
// together. Given back when destroyed; failed() keeps it a minute.
class SigninPlace {
 public:
  SigninPlace(SigninPlace&& other) noexcept : held_(other.held_) { other.held_ = false; }
  SigninPlace& operator=(SigninPlace&&) = delete;
  ~SigninPlace();
  void failed();

 private:
  friend SigninPlace take_signin_place();
  SigninPlace() = default;
  bool held_ = true;
};
// A place, or the refusal of require_signin_budget.
SigninPlace take_signin_place();
void reset_signin_budget_for_testing();

// The signing key: hub_secret's text, trimmed; the file is made (48 random
// bytes as b64) when missing.
std::string _secret();
std::string make_token(const hub::HubUser& user);
std::string make_token_at(const hub::HubUser& user, long long now);

// The signed-in console user of the request's Authorization header, loaded
// through `db`. Every failure is HttpError 401 "Not signed in"; database
// errors pass through.
hub::HubUser current_user(const api::Request& req, db::Session& db);
hub::HubUser current_user_at(const std::optional<std::string>& authorization, db::Session& db,
                             double now);
// The user id of a well-signed, unexpired console token in an
// Authorization header ("Bearer <token>"); nullopt otherwise. Reads no
// database, so a request's head can be checked before its body arrives.
std::optional<long long> token_subject(std::string_view authorization, double now);
// 403 "Only the owner can do that." unless the role is exactly "owner".
const hub::HubUser& require_owner(const hub::HubUser& user);

// The node of a signed store request, after recording its nonce, pruning
// nonces older than twice the clock window and stamping last_seen, all
// committed on `db` before it returns. 401 "Unsigned request" for a missing
// or empty header, 401 "Request not accepted" for every other refusal.
hub::Node signed_node(const api::Request& req, db::Session& db);

// What the Hub's requests show in their heads, checked before their bodies
// are read (RouteDoc::admission, App::admit_under). The full checks (nonce,
// node, user) run with the body, in the routes.
api::Admission signed_head(const api::Request& head);
api::Admission console_head(const api::Request& head);
api::Admission unsigned_head(const api::Request& head);
api::Admission open_head(const api::Request& head);
api::Admission signin_head(const api::Request& head);
// Each names who the request's place in the bodies budget is for
// (api::Admission::sender): a store's node, a console user, or nobody.
//
// A store's signed call: its four signature headers, or 401 UNSIGNED, and
// a node that is paired and not revoked, or 401 NOT_ACCEPTED; its route's
// own cap bounds the body.
inline constexpr api::HeadCheck SIGNED_CALL{.admit = signed_head, .security = "store_signature"};
// A console call: a well-signed, unexpired console token, or 401
// NOT_SIGNED_IN; the route's cap bounds the body.
inline constexpr api::HeadCheck CONSOLE_CALL{.admit = console_head, .bearer = true};
// An unsigned call whose route names its own cap (pairing proves itself in
// its body).
inline constexpr api::HeadCheck UNSIGNED_CALL{.admit = unsigned_head};
// Any other request: nobody has signed it, so its body is small.
inline constexpr api::HeadCheck OPEN_CALL{.admit = open_head};
// The console's sign-in: an open call, whose sender is known when it
// carries a valid device cookie (hub/device_cookie.h).
inline constexpr api::HeadCheck SIGNIN_CALL{.admit = signin_head};

}  // namespace corvance::hub_auth
