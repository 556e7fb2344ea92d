#pragma once
// The store link over HTTP, mounted at /api/sync: the link's status card,
// linking with a link key and unlinking (admins, audited), a sync pass on
// demand (managers), and the "Other Stores" look-ups of items, customers
// and one customer's bans, which read only the local cache and so answer
// while the Hub is away.
#include "api/router.h"

namespace corvance::api::routers::sync {

Router router();

}  // namespace corvance::api::routers::sync
