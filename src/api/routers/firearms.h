#pragma once
// The firearms acquisition and disposition book over HTTP, mounted at
// /api/firearms: whether the book is switched on (any signed-in employee),
// and for admins while it is on, the listing, recording an entry (which
// also writes the firearm's identity onto its item) and the audited CSV
// download.
#include <optional>
#include <string>

#include "api/router.h"
#include "core/time.h"

namespace corvance::api::routers::firearms {

Router router();

// A day as YYYY-MM-DD (month and day may have one digit); empty or absent
// is no day. Anything else is a 400 that repeats the text.
std::optional<Date> _d(const std::optional<std::string>& s);

}  // namespace corvance::api::routers::firearms
