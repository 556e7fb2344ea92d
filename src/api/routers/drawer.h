#pragma once
// Registers and the cash drawer over HTTP: the register picker and its
// administration, opening and closing shifts with the employee's PIN, the
// manager's force close, pay-ins, pay-outs, cash drops, the No Sale button,
// and the drawer views under blind close. Mounted at /api/drawer.
#include "api/router.h"

namespace corvance::api::routers::drawer {

Router router();

}  // namespace corvance::api::routers::drawer
