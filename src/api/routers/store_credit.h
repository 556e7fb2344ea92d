#pragma once
// Store credit over HTTP: any signed-in employee reads a customer's balance
// with its entries and the shop's total owed; managers and admins grant
// credit and correct balances with adjusting entries. Mounted at
// /api/store-credit.
#include "api/router.h"

namespace corvance::api::routers::store_credit {

Router router();

}  // namespace corvance::api::routers::store_credit
