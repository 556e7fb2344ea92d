#pragma once
// The owner's recovery key for the document key: its state, showing it for
// the recovery card, confirming it was saved, and entering it again after a
// restore onto new hardware. Admins only; mounted at /api/recovery.
#include "api/router.h"

namespace corvance::api::routers::recovery {

Router router();

}  // namespace corvance::api::routers::recovery
