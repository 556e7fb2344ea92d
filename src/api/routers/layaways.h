#pragma once
// Layaways over HTTP: read and list them with their payments, open one, take
// payments, hand the item over, cancel or default, text the customer a
// reminder and (managers) refund what was paid. Mounted at /api/layaways.
#include "api/router.h"

namespace corvance::api::routers::layaways {

Router router();

}  // namespace corvance::api::routers::layaways
