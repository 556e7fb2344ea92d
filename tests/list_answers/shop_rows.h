#pragma once
// A shop's rows made by SQL in one go, every column a list shows in every
// form it takes (nulls, empty and blank text, quotes, backslashes and
// non-ASCII letters, odd decimal places, ties in every sort key), written
// in an order other than their ids so that rows whose keys tie come in the
// order the table holds them. The same `rows` always makes the same shop.
#include <string>

#include "db/session.h"

namespace corvance::testing {

// `rows` customers and transactions, half as many items, a firearms book
// entry for every other item, an eighth as many loans (the first with
// `rows` events of history), a tenth as many layaways; customer 1 has a
// fifth of the transactions. `text` sets how long the notes run (a note
// repeats a short phrase 1 to `text` times).
void seed_shop_rows(db::Session& s, int rows, int text);

}  // namespace corvance::testing
