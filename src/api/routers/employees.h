#pragma once
// Staff accounts (admins manage them; everyone reads their own) and PIN
// sign-in with its throttle and lockouts. Mounted at /api/employees.
#include <optional>
#include <string>

#include "api/json.h"
#include "api/model.h"
#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::employees {

Router router();

// One account as every answer shows it; never carries the PIN, its hash or
// salt.
struct EmployeeOut {
  static constexpr std::string_view model_name = "Employee";
  long long id = 0;
  std::string first_name, last_name;
  db::EmployeeRole role = db::EmployeeRole::associate;
  bool is_active = false;
  std::optional<std::string> created_at;
  static constexpr auto fields() {
    using M = EmployeeOut;
    return std::tuple{field("id", &M::id),
                      field("first_name", &M::first_name),
                      field("last_name", &M::last_name),
                      field("role", &M::role),
                      field("is_active", &M::is_active),
                      field("created_at", &M::created_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A sign-in: the session token and the account it belongs to (PIN sign-in
// and the first-run set-up answer alike).
struct SignIn {
  static constexpr std::string_view model_name = "SignIn";
  std::string token;
  EmployeeOut employee;
  static constexpr auto fields() {
    return std::tuple{field("token", &SignIn::token), field("employee", &SignIn::employee)};
  }
  static constexpr ModelRules rules{.answer = true};
};

EmployeeOut employee_out(const db::Employee& employee);
// The JSON form of one account.
Json serialize(const db::Employee& employee);
// A sign-in answer for `employee` with a fresh token.
Json sign_in(const db::Employee& employee);

}  // namespace corvance::api::routers::employees
