#pragma once
// The rows of a console list of published records (the searches, the
// activity feed), read a page at a time with each page sized by the
// records' stored size: a record may hold a megabyte, so a page of a fixed
// count of rows could hold hundreds of megabytes, and the size of the rows
// seen so far tells nothing of the next one's.
//
// The list is found first, as its keys in its order with each record's
// size (documents.data_bytes, or what of it a list reads), in one small
// statement: the list's own
// ORDER BY and LIMIT, so its rows and their order are the statement's.
// Then each page's rows are read by their keys, as many as fit
// db::PAGE_BYTES (one at least), and handed on in the list's order. All of
// it reads one snapshot, so the pages hold what the list found.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "api/list_answer.h"
#include "db/session.h"

namespace corvance::hub_console {

// Each page's rows aim at the same text as a page of the shop's lists;
// the keys of a page go in one array parameter.
inline constexpr std::size_t kMostPageRows = 1000;

// `list_sql` selects d.hub_seq and the size its record will take (in that
// order) of the list, ORDER BY and LIMIT included, with `params`;
// `page_sql` selects the rows to hand on, a hub_seq column among them, of
// the records whose hub_seq is in $1 (bigint[]), in any order. `answer` is
// told the list's whole size before the first page is read, and each
// page's rows and size before it is. The session must have no transaction
// open: its next one is the snapshot (read only).
void each_document(db::Session& s, std::string_view list_sql, const db::Params& params, std::string_view page_sql,
                   api::ListAnswer& answer, const std::function<void(const db::Row&)>& each);

}  // namespace corvance::hub_console
