#pragma once
// The CSV downloads, answered as they are written: one piece at a time into
// one reused buffer, each piece sent before the next is written, so an
// export holds its fetched rows and one piece, never the whole file as text.
// The rows are fetched by the handler; the body only formats them, after the
// handler has returned and its database session is gone.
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
// `pieces` writes.
Response file(StreamBody pieces, std::string disposition);
// The same, named "<prefix><UTC date as YYYYMMDD>.csv" (attachment, the
// name in double quotes).
Response dated_file(StreamBody pieces, std::string_view prefix);

// Lines go into a piece one at a time until it holds this much; the piece
// then goes out. One write per line would cost the socket a call per line
// (three times the time of the whole export at 100,000 rows).
inline constexpr std::size_t kPieceBytes = 64 * 1024;

// A header line, then one line per row as `line(row)` gives it, sent in
// pieces of about kPieceBytes.
template <class Row, class Format>
StreamBody lines(Line header, std::vector<Row> rows, Format line) {
  struct State {
    Line header;
    std::vector<Row> rows;
    Format line;
    std::size_t next = 0;
    bool header_sent = false;
  };
  auto state = std::make_shared<State>(State{std::move(header), std::move(rows), std::move(line)});
  return [state](std::string& piece) {
    State& s = *state;
    if (!s.header_sent) {
      s.header_sent = true;
      text::append_csv_line(piece, s.header);
    }
    while (s.next < s.rows.size() && piece.size() < kPieceBytes)
      text::append_csv_line(piece, s.line(s.rows[s.next++]));
    return s.next < s.rows.size();
  };
}

// A file written whole beforehand (a small one), as its one piece.
StreamBody one_piece(std::string content);

}  // namespace corvance::api::csv_export
