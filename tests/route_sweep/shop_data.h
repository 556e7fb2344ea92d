#pragma once
// The shop's data the sweep floods over: one row of each kind every route
// can name by id, and, where a shard's routes read them, the large stored
// data (a year of a busy shop's rows, an item's ten 10 MiB photos, a
// customer's ten 10 MiB documents), made once per shard.
#include <map>
#include <string>

#include "api/validation.h"
#include "support/test_client.h"

namespace corvance::testing::sweep {

// The free texts the data holds (notes, descriptions, names, reasons):
// each text with a width at its width; one without, on the rows the routes
// name by id and the first kCapRows copies of a year, at the most a write
// gives it (the longest text a JSON body may carry), and on the other rows
// of a year kYearTextChars.
inline constexpr long long kTextCapChars = static_cast<long long>(api::kBodyLimits.max_string_bytes);
inline constexpr long long kYearTextChars = 2000;
inline constexpr int kCapRows = 2;

// The ids the table's paths and bodies name (${customer_id}, ...).
using Ids = std::map<std::string, std::string>;

// One row of each kind; `clerk` is the employee the rows name.
Ids seed_base(const SignedIn& clerk);
// A year of rows: tickets, loans with their history, layaways, the audit
// trail, drawer events, the time clock, texts, the firearms book (20,000
// entries) and the LeadsOnline reports, spread over the year before today.
void seed_year(const Ids& ids);
// Ten photos of 10 MiB of the base item; the first one's id.
long long seed_photos(const Ids& ids);

}  // namespace corvance::testing::sweep
