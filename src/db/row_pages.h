#pragma once
// A statement's rows read a page at a time in the session's own
// transaction, through a cursor: a list that answers every row a filter
// finds holds one page of them at a moment, whatever the shop's size, and
// no count is asked before the read.
//
// A page is sized by the rows' text: small at first, then as many rows as
// the widest row seen so far fits in PAGE_BYTES (at most MAX_PAGE_ROWS),
// so a table of long notes reads short pages and a table of short rows long
// ones. Before each page is fetched, the reader is told the most it
// expects the page to hold, and after it, what the page did hold when that
// was more (a row wider than any before it), so that whoever holds the rows
// can reserve them first.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "db/row.h"
#include "db/snapshot.h"

namespace corvance::db {

// What a page holds: its rows and their text, every column.
struct PageCost {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};
// Told what a page holds or will hold; may throw to stop the read.
using PageHold = std::function<void(const PageCost&)>;

// Rows of text a page aims at, and its least and most rows.
inline constexpr std::uint64_t PAGE_BYTES = 512 * 1024;
inline constexpr int FIRST_PAGE_ROWS = 64;
inline constexpr int MAX_PAGE_ROWS = 2000;

class RowPages {
 public:
  // Declares the cursor over `sql` (one SELECT, its ORDER BY included),
  // planned as the same statement run whole would be, so its rows come in
  // the same order, ties included. The session's transaction is opened
  // when none is; the cursor lasts until it ends.
  RowPages(Session& s, std::string_view sql, const Params& params, PageHold hold = {});
  RowPages(const RowPages&) = delete;
  RowPages& operator=(const RowPages&) = delete;

  // The next page (empty once every row is read); good until the next call.
  const Result& next();

 private:
  Cursor cursor_;
  PageHold hold_;
  Result page_;
  std::uint64_t widest_ = 0;  // the widest row's text seen so far
  bool first_ = true;
};

// The text of one row, every column.
std::uint64_t row_bytes(const Result& page, std::size_t row);

// Calls `each` with every row of `sql`, read into T by its row mapping, a
// page at a time.
template <class T, class Each>
void each_row(Session& s, std::string_view sql, const Params& params, const PageHold& hold, Each&& each) {
  RowPages pages(s, sql, params, hold);
  for (;;) {
    const Result& page = pages.next();
    if (page.empty()) return;
    for (auto r : page) each(read_row<T>(r));
  }
}

// The same a page at a time: `each` gets each page's rows, read into T.
template <class T, class Each>
void each_page(Session& s, std::string_view sql, const Params& params, const PageHold& hold, Each&& each) {
  RowPages pages(s, sql, params, hold);
  for (;;) {
    const Result& page = pages.next();
    if (page.empty()) return;
    each(read_rows<T>(page));
  }
}

// How a repository's list hands its rows out one at a time: `row` for each
// in order, `hold` told each page's size before it is read, and `page`
// (when set) given each page's rows first, with the session they are read
// in: for what the caller looks up for a page's rows at once (names by id)
// rather than one query a row.
template <class T>
struct EachRow {
  std::function<void(const T&)> row;
  PageHold hold = {};
  std::function<void(Session&, const std::vector<T>&)> page = {};
};

// Hands every row of `sql` to `each`, read a page at a time.
template <class T>
void each_row(Session& s, std::string_view sql, const Params& params, const EachRow<T>& each) {
  if (!each.page) return each_row<T>(s, sql, params, each.hold, each.row);
  each_page<T>(s, sql, params, each.hold, [&](const std::vector<T>& rows) {
    each.page(s, rows);
    for (const T& r : rows) each.row(r);
  });
}

}  // namespace corvance::db
