#pragma once
// The audit trail over HTTP: a filtered list and a CSV export, managers
// and admins only. Nothing here writes, changes or deletes an event.
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "core/text.h"

namespace corvance::api::routers::audit {

const Router& router();

// The CSV writers, kept under these names for the routes' exports.
using text::CsvCell;
using text::csv_field;
using text::csv_line;

}  // namespace corvance::api::routers::audit
