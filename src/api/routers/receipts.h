#pragma once
// Receipt documents: JSON objects the front end lays out and prints, for a
// transaction, a multi-item ticket, a pawn loan, and a layaway's opening or
// one of its payments. Read only. Mounted at /api/receipts.
#include "api/router.h"

namespace corvance::api::routers::receipts {

Router router();

}  // namespace corvance::api::routers::receipts
