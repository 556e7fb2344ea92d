#pragma once
// Spot prices under /api/spot: the ticker's latest prices (a stale read
// starts a background refresh), the manual fetch and the buy-offer
// calculator. Refusals come back inside a 200 body.
#include "api/router.h"

namespace corvance::api::routers::spot {

Router router();

}  // namespace corvance::api::routers::spot
