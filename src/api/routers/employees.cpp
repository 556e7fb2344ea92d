/*
 * Serves employee accounts, PIN sign-in and PIN lockouts over HTTP. An account change first
 * requires an admin, then reads path and body through Input, applies the role and PIN rules, lets
 * employee_repo do the write and ends in audited(), which records the event and answers with the
 * account. Sign-in and the PIN check instead count wrong PINs in rate_limit buckets, one per
 * client address or per checked employee, and hold the bucket's guard from the lockout test until
 * the result is recorded. Handlers refuse by throwing, so nothing after a failed check runs.
 * router() binds the handlers to their paths.
 */
#include "api/routers/employees.h"

#include <algorithm>

#include "api/auth.h"
#include "api/rate_limit.h"
#include "api/signin_budget.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/employee_repo.h"

namespace corvance::api::routers::employees {

namespace {

using db::Employee;
using db::EmployeeRole;

constexpr const char* kArrow = "\xE2\x86\x92";  // →

// ---- request models (every field a JSON string; other keys ignored)

struct EmployeeCreate {
  static constexpr std::string_view model_name = "EmployeeCreate";
  std::string first_name{};
  std::string last_name{};
  std::string pin{};
  // The only field not marked required, so a body without a role creates an associate.
  std::string role = "associate";
  static constexpr auto fields() {
    using M = EmployeeCreate;
    // Ties each JSON key to its member. The allowed role names come from EnumInfo, so they follow
    // the enum without a second list here.
    return std::tuple{field("first_name", &M::first_name, required),
                      field("last_name", &M::last_name, required),
                      field("pin", &M::pin, required),
                      field("role", &M::role, {.values = EnumInfo<db::EmployeeRole>::names})};
  }
  static EmployeeCreate parse(Input& in) { return parse_model<EmployeeCreate>(in); }
};

// Unlike in EmployeeCreate, role is required here: a role change that names no role has nothing to
// fall back on.
struct RoleUpdate {
  static constexpr std::string_view model_name = "RoleUpdate";
  std::string role{};
  static constexpr auto fields() {
    using M = RoleUpdate;
    return std::tuple{field("role", &M::role, {.required = true, .values = EnumInfo<db::EmployeeRole>::names})};
  }
  static RoleUpdate parse(Input& in) { return parse_model<RoleUpdate>(in); }
};

struct PinReset {
  static constexpr std::string_view model_name = "PinReset";
  std::string pin{};
  static constexpr auto fields() {
    using M = PinReset;
    return std::tuple{field("pin", &M::pin, required)};
  }
  static PinReset parse(Input& in) { return parse_model<PinReset>(in); }
};

// Shared by sign-in, which has only the PIN to go by, and by the PIN check, which takes the
// employee id from the path.
struct PinVerify {
  static constexpr std::string_view model_name = "PinVerify";
  std::string pin{};
  static constexpr auto fields() {
    using M = PinVerify;
    return std::tuple{field("pin", &M::pin, required)};
  }
  static PinVerify parse(Input& in) { return parse_model<PinVerify>(in); }
};

// ---- answers (the account itself is EmployeeOut, employees.h)

// A PIN bucket that is locked out now.
struct Lockout {
  static constexpr std::string_view model_name = "Lockout";
  std::string bucket;
  long long failures = 0;
  long long retry_after = 0;
  static constexpr auto fields() {
    using M = Lockout;
    return std::tuple{field("bucket", &M::bucket, {.description = "ip:<address> or emp:<employee id>"}),
                      field("failures", &M::failures),
                      field("retry_after", &M::retry_after, {.description = "seconds"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LockoutsCleared {
  static constexpr std::string_view model_name = "LockoutsCleared";
  // Counts the buckets rate_limit cleared; the sign-in budget is cleared too but adds nothing to
  // this number.
  long long cleared = 0;
  static constexpr auto fields() { return std::tuple{field("cleared", &LockoutsCleared::cleared)}; }
  static constexpr ModelRules rules{.answer = true};
};

// ---- account rules

EmployeeRole _parse_role(const std::string& role) {
  // Turns the role text into the enum value the repository takes. Text that matches no role ends
  // as a DomainError, never as an empty optional being read.
  if (auto r = enum_from_string<EmployeeRole>(role)) return *r;
  throw DomainError("Invalid role: " + role);
}

void _validate_pin(const std::string& pin) {
  if (!employee_repo::pin_well_formed(pin)) throw DomainError("PIN must be exactly 4 digits.");
}

// A PIN is the whole credential, so it may name only one active employee.
// This is the early answer; the write itself checks again under the PIN
// lock and answers 409 when another request took the PIN in between.
void _ensure_pin_unused(const std::string& pin, std::optional<long long> except_id = std::nullopt) {
  // Uses the sign-in lookup itself: whoever this PIN would sign in is its holder.
  auto holder = employee_repo::authenticate(pin);
  // except_id lets an employee keep their own PIN. Resetting employee 7 to the PIN 7 already has
  // finds holder 7 and passes; the same PIN for employee 9 throws. Without except_id, any holder
  // is a conflict.
  if (holder && (!except_id || holder->id != *except_id))
    throw DomainError(employee_repo::kPinTaken);
}

std::string full_name(const Employee& e) { return e.first_name + " " + e.last_name; }

// Every account change ends alike: the audit event, then the account as it
// now stands.
Response audited(const Request& req, const Employee& actor, std::string action,
                 const Employee& subject, std::string detail) {
  // actor is who made the change and subject is whose account changed; swapping them would blame
  // the wrong person in the audit trail.
  auth::record_audit(req, std::move(action), actor.id, "employee", subject.id, std::move(detail));
  return json_response(serialize(subject));
}

// The employee id of an account route that takes no body.
long long path_employee_id(Request& req) {
  Input in(req);
  long long id = in.path_int("employee_id");
  in.finish();
  return id;
}

// Turns the repository's empty result for an unknown id into a 404, so handlers can go on with a
// plain Employee.
Employee found(std::optional<Employee> e) {
  if (!e) throw NotFound("Employee not found");
  return *e;
}

std::string throttle_message(long long seconds) {
  return "Too many incorrect PINs. Try again in " + rate_limit::describe(seconds) +
         ", or ask a manager to clear the lockout.";
}

// Retry-After carries the bare seconds for the client, while the message words the same wait for
// people: a wait of 90 sends "90" in the header.
[[noreturn]] void throw_locked(long long wait) {
  throw HttpError(429, throttle_message(wait), {{"Retry-After", std::to_string(wait)}});
}

// ---- account routes

Response list_employees(Request& req) {
  auth::require_admin(req);
  Json out = Json::array();
  for (const Employee& e : employee_repo::list_employees()) out.push_back(serialize(e));
  return json_response(out);
}

Response create_employee(Request& req) {
  const Employee admin = auth::require_admin(req);
  Input in(req);
  auto body = EmployeeCreate::parse(in);
  in.finish();

  // The checks run before the write, and the first that fails decides the message the caller sees.
  const EmployeeRole role = _parse_role(body.role);
  _validate_pin(body.pin);
  _ensure_pin_unused(body.pin);
  // Names are stripped before the empty test, so "  " is refused and " Ann " is stored as "Ann".
  std::string first = unicode::strip(body.first_name), last = unicode::strip(body.last_name);
  if (first.empty() || last.empty()) throw DomainError("First and last name are required.");

  Employee e = employee_repo::create_employee(
      {.first_name = first, .last_name = last, .pin = body.pin, .role = role});
  return audited(req, admin, "employee.create", e,
                 "Created " + full_name(e) + " (" + std::string(to_string(e.role)) + ")");
}

Response deactivate_employee(Request& req) {
  const Employee admin = auth::require_admin(req);
  const long long id = path_employee_id(req);

  // The last-admin rule is judged in the write's own unit of work, under
  // its lock, so two admins stepping down at once can't both pass it.
  Employee e = found(employee_repo::deactivate_keeping_an_admin(id));
  return audited(req, admin, "employee.deactivate", e, "Deactivated " + full_name(e));
}

Response reactivate_employee(Request& req) {
  const Employee admin = auth::require_admin(req);
  const long long id = path_employee_id(req);

  // Needs no last-admin rule: bringing an account back can't lower the number of active admins.
  Employee e = found(employee_repo::reactivate_employee(id));
  return audited(req, admin, "employee.reactivate", e, "Reactivated " + full_name(e));
}

Response update_role(Request& req) {
  const Employee admin = auth::require_admin(req);
  Input in(req);
  long long id = in.path_int("employee_id");
  auto body = RoleUpdate::parse(in);
  in.finish();

  const EmployeeRole role = _parse_role(body.role);
  Employee e = found(employee_repo::get_employee_by_id(id));
  // Read before the write, because e is then replaced by the updated account and the audit line
  // needs both roles.
  const std::string old_role(to_string(e.role));
  e = found(employee_repo::set_role_keeping_an_admin(id, role));
  return audited(req, admin, "employee.role", e,
                 "Changed " + full_name(e) + " role " + old_role + " " + kArrow + " " +
                     std::string(to_string(role)));
}

Response reset_pin(Request& req) {
  const Employee admin = auth::require_admin(req);
  Input in(req);
  long long id = in.path_int("employee_id");
  auto body = PinReset::parse(in);
  in.finish();

  _validate_pin(body.pin);
  // Passing the id keeps the employee's own current PIN from counting as taken.
  _ensure_pin_unused(body.pin, id);
  Employee e = found(employee_repo::reset_pin(id, body.pin));
  return audited(req, admin, "employee.reset_pin", e, "Reset PIN for " + full_name(e));
}

Response me(Request& req) { return json_response(serialize(auth::get_current_employee(req))); }

// ---- sign-in, PIN check, lockouts

Response authenticate(Request& req) {
  Input in(req);
  auto body = PinVerify::parse(in);
  in.finish();

  const std::string ip = auth::client_ip(req);
  // Requests without a known address all share the bucket "ip:unknown", so they are still
  // throttled, but together.
  const std::string bucket = "ip:" + (ip.empty() ? std::string("unknown") : ip);
  std::optional<Employee> who;
  {
    // Held through the lockout test, the PIN lookup and the count. Otherwise parallel guesses
    // could all pass the test before any of them was counted.
    rate_limit::BucketGuard guard = rate_limit::serialized(bucket);
    // Tested before the PIN is looked up, so during a lockout even the right PIN gets 429 and the
    // answer gives nothing away.
    if (long long wait = rate_limit::retry_after(bucket); wait > 0) throw_locked(wait);
    who = employee_repo::authenticate(body.pin);
    if (!who) {
      long long wait = rate_limit::record_failure(bucket);
      // A wrong PIN counts in both the short streak and the address's budget, and the longer wait
      // is reported: 0 from the first and 300 from the second gives 300.
      wait = std::max(wait, signin_budget::record_failure(bucket));
      std::string detail = "Failed PIN sign-in attempt";
      if (wait > 0) detail += " \xE2\x80\x94 locked out for " + rate_limit::describe(wait);
      // No employee is named, since a PIN that matched nobody doesn't tell who tried.
      audit_repo::record({.action = "auth.login_failed",
                          .employee_id = std::nullopt,
                          .entity_type = "employee",
                          .entity_id = std::nullopt,
                          .detail = detail,
                          .ip_address = ip});
      // The attempt that sets off a lockout still answers 401, but with the throttle text;
      // attempts that find the bucket locked get 429 above.
      throw HttpError(401, wait > 0 ? throttle_message(wait) : "Invalid PIN");
    }
    // A right PIN ends the short streak; the address's budget count stays.
    rate_limit::clear(bucket);
  }
  // Runs after the guard's block has ended, so the bucket isn't held while the audit event is
  // written and the token made.
  audit_repo::record({.action = "auth.login",
                      .employee_id = who->id,
                      .entity_type = "employee",
                      .entity_id = who->id,
                      .detail = full_name(*who) + " signed in",
                      .ip_address = ip});
  return json_response(sign_in(*who));
}

Response verify_pin(Request& req) {
  // Any signed-in employee may ask; the call is made only to refuse requests without one.
  auth::get_current_employee(req);
  Input in(req);
  long long id = in.path_int("employee_id");
  auto body = PinVerify::parse(in);
  in.finish();

  // Keyed by the employee being checked, not by the caller or address, so wrong PINs for one
  // employee add up wherever they are entered.
  const std::string bucket = "emp:" + std::to_string(id);
  {
    rate_limit::BucketGuard guard = rate_limit::serialized(bucket);
    if (long long wait = rate_limit::retry_after(bucket); wait > 0) throw_locked(wait);
    if (!employee_repo::verify_pin(id, body.pin)) {
      long long wait = rate_limit::record_failure(bucket);
      throw HttpError(401, wait > 0 ? throttle_message(wait) : "Invalid PIN");
    }
    // A right PIN wipes the earlier misses, so occasional typos don't build up to a lockout.
    rate_limit::clear(bucket);
  }
  return json_response(serialize(found(employee_repo::get_employee_by_id(id))));
}

Response list_lockouts(Request& req) {
  auth::require_manager(req);
  Json out = Json::array();
  for (const auto& l : rate_limit::locked_buckets())
    out.push_back(to_json(Lockout{.bucket = l.bucket, .failures = l.failures, .retry_after = l.retry_after}));
  return json_response(out);
}

Response clear_lockouts(Request& req) {
  const Employee manager = auth::require_manager(req);
  const int cleared = rate_limit::clear_all();
  // The budget outlives a successful sign-in, so it has to be cleared here as well for an address
  // to start afresh.
  signin_budget::clear_all();
  audit_repo::record({.action = "auth.lockout_cleared",
                      .employee_id = manager.id,
                      .entity_type = "employee",
                      .entity_id = std::nullopt,
                      .detail = "Cleared " + std::to_string(cleared) + " PIN lockout(s)",
                      .ip_address = auth::client_ip(req)});
  return json_response(to_json(LockoutsCleared{.cleared = cleared}));
}

}  // namespace

// Copies chosen fields by hand and leaves the PIN out, so no answer built from it can carry one.
// An unset is_active reads as inactive, and a missing created_at stays empty.
EmployeeOut employee_out(const Employee& e) {
  return {.id = e.id,
          .first_name = e.first_name,
          .last_name = e.last_name,
          .role = e.role,
          .is_active = e.is_active.value_or(false),
          .created_at = e.created_at ? std::optional(to_iso(*e.created_at)) : std::nullopt};
}

Json serialize(const Employee& e) { return to_json(employee_out(e)); }

Json sign_in(const Employee& e) {
  return to_json(SignIn{.token = auth::make_token(e), .employee = employee_out(e)});
}

Router router() {
  // One description shared by the routes that answer with a single account.
  const AnswerDoc account = answer<EmployeeOut>();
  Router r;
  r.get("", list_employees, {.answer = answer_list<EmployeeOut>()},
        "List every employee, active and inactive", {403});
  r.post("", create_employee, {.body = body<EmployeeCreate>(), .answer = account},
         "Create an employee", {403});
  r.get("/me", me, {.answer = account}, "Get the signed-in employee");
  r.post("/authenticate", authenticate, {.body = body<PinVerify>(), .answer = answer<SignIn>()},
         "Sign in with a PIN", {401, 429});
  r.get("/lockouts", list_lockouts, {.answer = answer_list<Lockout>()}, "List PIN lockouts", {403});
  r.post("/lockouts/clear", clear_lockouts, {.answer = answer<LockoutsCleared>()},
         "Clear every PIN lockout", {403});
  // The name in braces must match the one the handler gives to path_int.
  r.post("/{employee_id:int}/deactivate", deactivate_employee, {.answer = account},
         "Deactivate an employee", {403});
  r.post("/{employee_id:int}/reactivate", reactivate_employee, {.answer = account},
         "Reactivate an employee", {403});
  r.patch("/{employee_id:int}/role", update_role, {.body = body<RoleUpdate>(), .answer = account},
          "Change an employee's role", {403});
  r.post("/{employee_id:int}/reset-pin", reset_pin, {.body = body<PinReset>(), .answer = account},
         "Set a new PIN for an employee", {403});
  r.post("/{employee_id:int}/verify", verify_pin, {.body = body<PinVerify>(), .answer = account},
         "Check an employee's PIN", {401, 429});
  return r;
}

}  // namespace corvance::api::routers::employees
