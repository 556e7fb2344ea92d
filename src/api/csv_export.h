#pragma once
// The CSV downloads: written one piece at a time into one reused buffer,
// each piece into the export's temporary file (api/spool.h) before the next
// is written; then the file is sent. A large file reads its rows a page at
// a time as the pieces ask for them (from a snapshot the pieces keep, never
// the handler's session), so an export holds one page of rows and one
// piece in memory, never its whole range, and its snapshot only while it is
// written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/heavy_answers.h"
#include "api/http.h"
#include "core/text.h"

namespace corvance::api::csv_export {

using text::CsvCell;
using Line = std::vector<CsvCell>;

// 200, text/csv in UTF-8, with this Content-Disposition and the body
// `pieces` writes, written whole into a file for `turn`'s person first; then
// the pieces (and what they hold: a snapshot) and the producer's turn are
// let go, and the file is sent with its length, keeping only the turn's
// place among the answers being sent. A piece that throws ends the export
// as its handler's error, before anything is sent; so does a reader that
// has gone, looked for before each piece (its turn given back at once). `least_bytes`, the
// least the rows will take (0: not known), is counted against the spool's
// bounds before the first piece, so a file that can't fit is refused
// before it is written.
Response file(StreamBody pieces, std::string disposition, heavy_answers::Turn turn, std::uint64_t least_bytes = 0);
// The same, named "<prefix><UTC date as YYYYMMDD>.csv" (attachment, the
// name in double quotes).
Response dated_file(StreamBody pieces, std::string_view prefix, heavy_answers::Turn turn,
                    std::uint64_t least_bytes = 0);

// For tests: a pause after each piece written, making a small export take
// as long as a large shop's (0: none).
void set_piece_pause_for_testing(std::chrono::milliseconds pause);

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
