#pragma once
// The shop's data the sweep floods over: one row of each kind every route
// can name by id, and, where a shard's routes read them, the large stored
// data (a year of a busy shop's rows, an item's ten 10 MiB photos, a
// customer's ten 10 MiB documents), made once per shard.
#include <map>
#include <string>

#include "support/test_client.h"

namespace corvance::testing::sweep {

// The ids the table's paths and bodies name (${customer_id}, ...).
using Ids = std::map<std::string, std::string>;

// One row of each kind; `clerk` is the employee the rows name.
Ids seed_base(const SignedIn& clerk);
// A year of rows: tickets, loans with their history, layaways, the audit
// trail, drawer events, the time clock, texts, the firearms book and the
// LeadsOnline reports, spread over the year before today.
void seed_year(const Ids& ids);
// Ten photos of 10 MiB of the base item; the first one's id.
long long seed_photos(const Ids& ids);

}  // namespace corvance::testing::sweep
