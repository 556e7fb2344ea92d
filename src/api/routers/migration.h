#pragma once
// The data-migration import, admin only: the target fields of an import
// type, the analysis of an uploaded CSV export, and the import itself (a
// dry run, or a commit that leaves one audit record). Mounted at
// /api/migration. Nothing is kept between calls: the front end sends the
// file again at every step.
#include <cstddef>

#include "api/json.h"
#include "api/router.h"
#include "integrations/migration/importer.h"

namespace corvance::api::routers::migration {

// The largest upload accepted, in bytes (an upload of exactly this size
// passes). The transport's own body cap must sit above it, with room for
// the form's other fields, so an over-size file gets this router's answer.
inline constexpr std::size_t MAX_CSV_BYTES = 26214400;

Router router();

// An import's result as the route answers it: the counts, with the longer
// lists cut to their first entries.
Json import_answer(const importer::ImportResult& r);

}  // namespace corvance::api::routers::migration
