#pragma once
// The customer register for the counter: list, search, show, create (also
// with the ID photo the shop's policy may require), edit, ban, the walk-in
// account, ID status, text consent, the profile roll-up, and filling the
// new-customer form from a licence barcode (typed by a scanner or read from
// a photo). Mounted at /api/customers.
#include "api/router.h"

namespace corvance::api::routers::customers {

Router router();

}  // namespace corvance::api::routers::customers
