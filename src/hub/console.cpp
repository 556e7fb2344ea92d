#include "hub/console.h"

#include <chrono>

#include "api/rate_limit.h"
#include "api/signin_budget.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/costly_work.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/unicode.h"
#include "hub/audit.h"
#include "hub/auth.h"
#include "hub/device_cookie.h"
#include "hub/device_throttle.h"
#include "hub/relay.h"
#include "hub/rows.h"
#include "hub/serve.h"
#include "integrations/sync/signing.h"

namespace corvance::hub_console {

using api::Input;
using api::Json;
using api::Request;
using api::Response;

namespace {

struct SetupBody {
  static constexpr std::string_view model_name = "SetupBody";
  std::string hub_name{};
  std::string username{};
  std::string display_name{};
  std::string password{};
  static constexpr auto fields() {
    using M = SetupBody;
    return std::tuple{api::field("hub_name", &M::hub_name, api::required),
                      api::field("username", &M::username, api::required),
                      api::field("display_name", &M::display_name, api::required),
                      api::field("password", &M::password, api::required)};
  }
  static constexpr api::ModelRules rules{.extra = api::Extra::forbid};
  static SetupBody parse(Input& in) { return api::parse_model<SetupBody>(in); }
};

struct LoginBody {
  static constexpr std::string_view model_name = "LoginBody";
  std::string username{};
  std::string password{};
  static constexpr auto fields() {
    using M = LoginBody;
    return std::tuple{api::field("username", &M::username, api::required),
                      api::field("password", &M::password, api::required)};
  }
  static constexpr api::ModelRules rules{.extra = api::Extra::forbid};
  static LoginBody parse(Input& in) { return api::parse_model<LoginBody>(in); }
};

struct HubStatusOut {
  static constexpr std::string_view model_name = "HubStatus";
  bool needs_setup = false;
  std::string hub_name{}, version{};
  static constexpr auto fields() {
    using M = HubStatusOut;
    return std::tuple{api::field("needs_setup", &M::needs_setup, {.description = "no owner yet"}),
                      api::field("hub_name", &M::hub_name), api::field("version", &M::version)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct TokenOut {
  static constexpr std::string_view model_name = "HubToken";
  std::string token{};
  UserOut user{};
  static constexpr auto fields() {
    return std::tuple{
        api::field("token", &TokenOut::token, {.description = "the bearer token of the console"}),
        api::field("user", &TokenOut::user)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

constexpr const char* kCountUsers = "SELECT count(*) FROM hub_users";
constexpr const char* kSelectUser = "SELECT * FROM hub_users WHERE username = $1";
constexpr const char* kAlreadySetUp = "This Hub is already set up.";

bool owner_exists() { return db::read_once(kCountUsers)[0][0].int64() > 0; }

std::string normal_username(const std::string& raw) { return unicode::to_lower(unicode::strip(raw)); }

bool loopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1";
}

Json token_reply(const hub::HubUser& u) {
  return api::to_json(TokenOut{.token = hub_auth::make_token(u), .user = user_out(u)});
}

// Checked against when the name matches nobody, so that an unknown name
// costs the same scrypt work as a wrong password.
const std::string& decoy_hash() {
  static const std::string h = hub_auth::hash_password("decoy password, never valid");
  return h;
}

std::string throttle_message(long long seconds) {
  return "Too many failed sign-ins from this address. Try again in " + rate_limit::describe(seconds) + ".";
}

[[noreturn]] void throw_locked(long long wait) {
  throw HttpError(429, throttle_message(wait), {{"Retry-After", std::to_string(wait)}});
}

[[noreturn]] void throw_device_locked(long long wait) {
  throw HttpError(429,
                  "Too many failed sign-ins from this device. Try again in " + rate_limit::describe(wait) +
                      ", or sign in on the Hub computer itself.",
                  {{"Retry-After", std::to_string(wait)}});
}

std::optional<hub::HubUser> find_user(const std::string& username) {
  // Read in autocommit: no pooled connection waits with the check.
  auto r = db::read_once(kSelectUser, normal_username(username));
  if (r.empty()) return std::nullopt;
  return db::read_row<hub::HubUser>(r[0]);
}

// What a sign-in's checks came to: the user when the password was right,
// else the lock a failure started; the device when one vouched for it.
struct Attempt {
  std::optional<hub::HubUser> user;
  long long wait = 0;
  std::optional<std::string> device_id;
};

// A known device's sign-in: outside the Hub-wide budget and the address's
// throttle, its failures counted against the device alone; its check
// waits ahead of strangers' in the bound. Nothing when the device can't be
// tracked: the sign-in then goes as one without a cookie.
std::optional<Attempt> device_signin(const LoginBody& body, const hub::HubUser& user, const hub_device::Device& d) {
  rate_limit::BucketGuard guard = rate_limit::serialized("hub-device:" + d.id);
  hub_device_throttle::Admission admission = hub_device_throttle::admit(d.id);
  if (admission.wait > 0) throw_device_locked(admission.wait);
  if (!admission.place) return std::nullopt;
  Attempt out{.user = std::nullopt, .wait = 0, .device_id = d.id};
  if (costly_work::run_ahead([&] { return hub_auth::check_password(body.password, user.password_hash); })) {
    admission.place->succeeded();
    out.user = user;
  } else {
    out.wait = admission.place->failed();
  }
  return out;
}

// Any other sign-in: the address's throttle, and off the local console the
// Hub-wide budget. `looked_up` is the user when the name was read already.
Attempt address_signin(const LoginBody& body, const std::optional<std::string>& ip, bool local,
                       const std::optional<std::optional<hub::HubUser>>& looked_up) {
  const std::string bucket = (local ? "hub-local:" : "hub:") + ip.value_or("unknown");
  Attempt out;
  rate_limit::BucketGuard guard = rate_limit::serialized(bucket);
  if (long long w = rate_limit::retry_after(bucket); w > 0) throw_locked(w);
  if (!local) hub_auth::require_signin_budget();
  std::optional<hub::HubUser> user = looked_up ? *looked_up : find_user(body.username);
  std::optional<hub_auth::SigninPlace> place;
  // The password is always checked, against a decoy for an unknown or
  // inactive user, so the answer's timing tells nothing about the name.
  // The check runs in its turn on the bound's thread, where the budget
  // is asked again (the hashes inside run there too). The local console's
  // waits ahead of strangers' from the network, as a known device's does:
  // the owner at the Hub computer always has a way in.
  bool match = costly_work::run(
      [&] {
        if (!local) place.emplace(hub_auth::take_signin_place());
        return hub_auth::check_password(body.password, user && user->is_active ? user->password_hash : decoy_hash());
      },
      /*ahead=*/local);
  if (!user || !user->is_active || !match) {
    if (place) place->failed();
    out.wait = std::max(rate_limit::record_failure(bucket), signin_budget::record_failure(bucket));
  } else {
    rate_limit::clear(bucket);
    out.user = std::move(user);
  }
  return out;
}

}  // namespace

// ---- shared

UserOut user_out(const hub::HubUser& u) {
  return {.id = u.id, .username = u.username, .display_name = u.display_name, .role = u.role};
}

std::optional<std::string> client_ip(const Request& req) {
  if (req.remote_addr.empty()) return std::nullopt;
  return req.remote_addr;
}

bool is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>().empty();
  return v.empty();
}

void add_store_fields(Json& out, const Json& data) {
  if (!data.is_object()) return;
  for (const auto& [k, v] : data.items())
    if (!out.contains(k)) out[k] = v;
}


Json stored_json(const std::string& text) {
  try {
    return api::parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string ban_state_sql(std::string_view data) {
  const std::string v = std::string(data) + "->'is_banned'", t = "lower(btrim(" + std::string(data) + "->>'is_banned'))";
  // The spellings PostgreSQL itself reads as a boolean.
  return "CASE WHEN coalesce(jsonb_typeof(" + v + "), 'null') = 'null' THEN 'no' WHEN jsonb_typeof(" + v +
         ") NOT IN ('boolean','string','number') THEN 'bad' WHEN " + t +
         " IN ('t','tr','tru','true','y','ye','yes','on','1') THEN 'yes' WHEN " + t +
         " IN ('f','fa','fal','fals','false','n','no','of','off','0') THEN 'no' ELSE 'bad' END";
}

// ---- routes

Response hub_status(Request&) {
  hub_db::Session db;
  long long users = db.exec(kCountUsers)[0][0].int64();
  return api::json_response(api::to_json(HubStatusOut{.needs_setup = users == 0,
                                                      .hub_name = hub_relay::_get(db, "hub_name"),
                                                      .version = hub::HUB_VERSION}));
}

Response setup(Request& req) {
  Input in(req);
  SetupBody body = SetupBody::parse(in);
  in.finish();
  // An owner claimed from another computer could be anyone on the network;
  // the first owner is made on the Hub computer itself (the local console
  // listens on 127.0.0.1 only).
  if (!loopback(req.local_addr) || !loopback(req.remote_addr))
    throw HttpError(403, "Set up this Hub on the Hub computer itself (its local console on localhost).");

  // A Hub set up already says so before any password is hashed.
  if (owner_exists()) throw Conflict(kAlreadySetUp);
  if (unicode::decode_utf8(body.password).size() < 10)
    throw DomainError("Use a password of at least 10 characters.");

  hub::HubUser u;
  u.username = normal_username(body.username);
  u.display_name = unicode::strip(body.display_name);
  if (unicode::decode_utf8(u.username).size() > 80 || unicode::decode_utf8(u.display_name).size() > 120)
    throw DomainError("Use a username of at most 80 characters and a display name of at most 120.");
  // Hashed before the session opens: no connection or table lock is held
  // while the hash waits its turn.
  u.password_hash = hub_auth::hash_password(body.password);

  hub_db::Session db;
  // Two set-ups at once queue here, so the second sees the first's owner.
  db.exec("LOCK TABLE hub_users IN SHARE ROW EXCLUSIVE MODE");
  if (db.exec(kCountUsers)[0][0].int64() > 0) throw Conflict(kAlreadySetUp);
  u.role = "owner";
  u.is_active = true;
  u.created_at = utc_now();
  u = hub::insert(db, u);
  hub_relay::_set(db, "hub_name", unicode::strip(body.hub_name));
  hub_audit::record(db, "hub.setup", u.username, "Hub '" + body.hub_name + "' created", client_ip(req));
  db.commit();
  return api::json_response(token_reply(u));
}

Response login(Request& req) {
  Input in(req);
  LoginBody body = LoginBody::parse(in);
  in.finish();

  const auto ip = client_ip(req);
  const double now = sync::signing::unix_now();
  // The local console's sign-ins have buckets of their own: a lock earned
  // on the outside listeners never shuts the owner out at the Hub computer.
  const bool local = hub::on_local_console();
  std::optional<Attempt> attempt;
  // A device that signed in before answers to its own throttle alone. A
  // cookie that doesn't hold (forged, expired, another user's, an older
  // password's, or no room to track it) counts as none; the name is then
  // looked up once.
  std::optional<std::optional<hub::HubUser>> looked_up;
  if (!local) {
    std::vector<hub_device::Device> devices;
    try {
      devices = hub_device::presented(req, now);
    } catch (const std::exception& e) {
      log_line("hub", std::string("device cookies not read: ") + e.what());
    }
    if (!devices.empty()) {
      looked_up = find_user(body.username);
      if (const auto& user = *looked_up)
        for (const hub_device::Device& d : devices)
          if (hub_device::belongs_to(d, *user)) {
            attempt = device_signin(body, *user, d);
            break;
          }
    }
  }
  if (!attempt) attempt = address_signin(body, ip, local, looked_up);

  hub_db::Session db;
  if (!attempt->user) {
    hub_audit::record(db, "hub.login_failed", unicode::cut(body.username, 80), std::nullopt, ip);
    db.commit();
    // A second's wait for each wrong guess, sent from the transport's timer:
    // no thread or database session is held through it.
    req.answer_after = std::chrono::seconds(1);
    if (attempt->wait > 0) attempt->device_id ? throw_device_locked(attempt->wait) : throw_locked(attempt->wait);
    throw HttpError(401, "Wrong username or password.");
  }
  hub_audit::record(db, "hub.login", attempt->user->username, std::nullopt, ip);
  db.commit();
  Response res = api::json_response(token_reply(*attempt->user));
  // Renewed at each sign-in; Secure where this listener serves HTTPS. A
  // device key that can't be read costs the device its cookie, never the
  // sign-in.
  try {
    res.headers.add("Set-Cookie",
                    hub_device::set_cookie(*attempt->user, attempt->device_id, req.scheme == "https", now));
  } catch (const std::exception& e) {
    log_line("hub", std::string("device cookie not set: ") + e.what());
  }
  return res;
}

Response me(Request& req) {
  hub_db::Session db;
  return api::json_response(api::to_json(user_out(hub_auth::current_user(req, db))));
}

namespace {

api::RouteDoc login_doc(const api::AnswerDoc& token) {
  return {.body = api::body<LoginBody>(),
          .answer = token,
          .admission = hub_auth::SIGNIN_CALL,
          .cookies = {{.name = hub_device::COOKIE_NAME,
                       .description = "The device cookie an earlier sign-in of this user set: with it, a sign-in "
                                      "answers to this device's own limit on wrong passwords rather than the "
                                      "company-wide one. Any client may send it back; the password is still "
                                      "checked."}},
          .answer_headers = {{.name = "Set-Cookie",
                              .description = std::string(hub_device::COOKIE_NAME) +
                                             "=<device cookie>; Max-Age=" + std::to_string(hub_device::COOKIE_TTL) +
                                             "; Path=" + hub_device::COOKIE_PATH +
                                             "; HttpOnly; SameSite=Strict, and Secure over HTTPS"}}};
}

}  // namespace

api::Router router() {
  const api::AnswerDoc token = api::answer<TokenOut>();
  api::Router r;
  // These three come before there is a console token, and take small
  // bodies; every other console path asks for the token (hub_app).
  r.get("/status", hub_status, {.answer = api::answer<HubStatusOut>(), .admission = hub_auth::OPEN_CALL},
        "Tell whether set-up is needed, with the Hub's name and version");
  r.post("/setup", setup, {.body = api::body<SetupBody>(), .answer = token, .admission = hub_auth::OPEN_CALL},
         "Create the owner (first run only) and sign the owner in", {403});
  r.post("/login", login, login_doc(token), "Sign a console user in", {401, 429});
  r.get("/me", me, {.answer = api::answer<UserOut>()}, "Get the signed-in console user");
  r.get("/stores", stores, stores_doc(),
        "List the linked stores with their health, the pending invites and the Hub's addresses");
  r.post("/stores/invite", create_invite, invite_doc(),
         "Create a one-time invite for a new store, with its code and link key", {403});
  r.post("/stores/{node_id}/revoke", revoke, revoke_doc(), "Revoke a linked store", {403});
  r.get("/inventory", inventory, inventory_doc(), "Search the items that all stores published");
  r.get("/customers", customers, customers_doc(), "Search the customers that all stores published");
  r.get("/reports", reports, reports_doc(),
        "Company totals by store and by day, from the stores' daily figures");
  r.get("/activity", activity, activity_doc(), "The latest published records as a feed");
  r.get("/audit", audit_log, audit_doc(), "The latest rows of the Hub's audit trail");
  return r;
}

}  // namespace corvance::hub_console
