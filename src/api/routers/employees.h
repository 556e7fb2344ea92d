#pragma once
// Staff accounts (admins manage them; everyone reads their own) and PIN
// sign-in with its throttle and lockouts. Mounted at /api/employees.
#include "api/json.h"
#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::employees {

Router router();

// The JSON form of one account; never carries the PIN, its hash or salt.
Json serialize(const db::Employee& employee);

}  // namespace corvance::api::routers::employees
