#pragma once
// The CSV downloads, answered as they are written: one piece at a time into
// one reused buffer, each piece sent before the next is written. A large
// file reads its rows a page at a time as the pieces ask for them (from a
// snapshot the body keeps, never the handler's session), so an export
// holds one page of rows and one piece, never its whole range.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "core/text.h"

namespace corvance::api::csv_export {

using text::CsvCell;
using Line = std::vector<CsvCell>;

// 200, text/csv in UTF-8, with this Content-Disposition and the body
// `pieces` writes; `hold` (a turn among the heavy answers) is kept until
// the body has gone out, after what the body holds is let go.
Response file(StreamBody pieces, std::string disposition, std::shared_ptr<void> hold = nullptr);
// The same, named "<prefix><UTC date as YYYYMMDD>.csv" (attachment, the
// name in double quotes).
Response dated_file(StreamBody pieces, std::string_view prefix, std::shared_ptr<void> hold = nullptr);

// Rows read from the database a page at a time: a page of a few thousand
// stays well under a megabyte or two.
inline constexpr int kPageRows = 2000;

// Lines go into a piece one at a time until it holds this much; the piece
// then goes out. One write per line would cost the socket a call per line
// (three times the time of the whole export at 100,000 rows).
inline constexpr std::size_t kPieceBytes = 64 * 1024;

// A header line, then one line per row as `line(row)` gives it, the rows
// read as the pieces need them: `next(page)` fills the emptied `page` with
// the next rows and answers whether more may follow.
template <class Row, class NextPage, class Format>
StreamBody paged_lines(Line header, NextPage next, Format line) {
  struct State {
    Line header;
    NextPage next;
    Format line;
    std::vector<Row> page = {};
    std::size_t at = 0;
    bool more = true;
    bool header_sent = false;
  };
  auto state = std::make_shared<State>(State{std::move(header), std::move(next), std::move(line)});
  return [state](std::string& piece) {
    State& s = *state;
    if (!s.header_sent) {
      s.header_sent = true;
      text::append_csv_line(piece, s.header);
    }
    while (piece.size() < kPieceBytes) {
      if (s.at == s.page.size()) {
        if (!s.more) break;
        s.page.clear();
        s.at = 0;
        s.more = s.next(s.page);
        continue;
      }
      text::append_csv_line(piece, s.line(s.page[s.at++]));
    }
    return s.more || s.at < s.page.size();
  };
}

// A file written whole beforehand (a small one), as its one piece.
StreamBody one_piece(std::string content);

}  // namespace corvance::api::csv_export
