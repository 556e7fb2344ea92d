#pragma once
// Counter tools for every signed-in employee: the time clock (managers also
// read timesheets and correct shifts), the customers' want list with its
// stock matches and notifications, and review requests. Mounted at
// /api/shopfloor.
#include "api/router.h"

namespace corvance::api::routers::shopfloor {

Router router();

}  // namespace corvance::api::routers::shopfloor
