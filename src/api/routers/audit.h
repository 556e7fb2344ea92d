#pragma once
// The audit trail over HTTP: a filtered list and a CSV export, managers
// and admins only. Nothing here writes, changes or deletes an event.
#include "api/router.h"

namespace corvance::api::routers::audit {

const Router& router();

// One CSV field (RFC 4180): quoted only when it holds a comma, a quote,
// CR or LF, inner quotes doubled.
std::string csv_field(const std::string& value);

}  // namespace corvance::api::routers::audit
