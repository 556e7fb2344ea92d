#include "db/row_pages.h"

#include <algorithm>

namespace corvance::db {

namespace {

// A cursor is planned for its first tenth of rows unless told otherwise,
// which may pick another plan than the statement run whole (an index walk
// in place of a sort) and so another order of rows whose sort keys tie.
// Told that every row will be read, it plans as the statement does. It
// travels with the DECLARE; it lasts until the transaction ends, for this
// session's other cursors too, which read every row as well.
constexpr std::string_view kWholeRead = "SET LOCAL cursor_tuple_fraction = 1.0";

// The session, once the setting is queued to go with the cursor's DECLARE.
Session& planned_whole(Session& s) {
  s.defer(kWholeRead, {});
  return s;
}

}  // namespace

std::uint64_t row_bytes(const Result& page, std::size_t row) {
  std::uint64_t n = 0;
  for (const auto& v : page.rows_[row])
    if (v) n += v->size();
  return n;
}

RowPages::RowPages(Session& s, std::string_view sql, const Params& params, PageHold hold)
    : cursor_(planned_whole(s), sql, params), hold_(std::move(hold)) {}

const Result& RowPages::next() {
  page_ = Result{};
  if (cursor_.done()) return page_;
  std::uint64_t rows = FIRST_PAGE_ROWS;
  if (!first_) rows = std::clamp<std::uint64_t>(PAGE_BYTES / std::max<std::uint64_t>(widest_, 1), 1, MAX_PAGE_ROWS);
  first_ = false;
  if (hold_) hold_({.rows = rows, .bytes = rows * widest_});
  page_ = cursor_.fetch(static_cast<int>(rows));
  PageCost read{.rows = page_.size(), .bytes = 0};
  std::uint64_t widest = widest_;
  for (std::size_t i = 0; i < page_.size(); ++i) {
    const std::uint64_t n = row_bytes(page_, i);
    read.bytes += n;
    widest = std::max(widest, n);
  }
  // A row wider than any before it made the page larger than was told.
  if (hold_ && widest > widest_) hold_(read);
  widest_ = widest;
  return page_;
}

}  // namespace corvance::db
