#pragma once
// Customers' stored ID documents: capture, listing, viewing, the
// law-enforcement dossier, and the admin's encryption and retention
// controls. Mounted at /api. Every capture, view, dossier, back-fill and
// purge is audited.
#include "api/router.h"

namespace corvance::api::routers::documents {

Router router();

}  // namespace corvance::api::routers::documents
