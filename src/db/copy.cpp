// COPY FROM STDIN in a session's transaction, and the rows of its text
// format.
#include <algorithm>

#include "db/connection.h"

namespace corvance::db {

// A refused COPY leaves the session failed until it is rolled back; on a broken connection the
// session releases it instead.
void Session::copy_in(std::string_view copy_sql, std::string_view rows) {
  if (autocommit_) throw std::logic_error("COPY needs a transaction; this session commits each statement");
  if (failed_)
    throw DbError("An earlier statement of this unit of work failed; roll it back before going on.",
                  "25P02");
  // Opens the transaction and sends what waits in the queue.
  if (!conn_ || !queued_.empty()) run_queued(nullptr, nullptr, false);
  // Read only after run_queued, since conn_ may have been null before it.
  PGconn* pg = conn_->pg;
  const std::string sql(copy_sql);
  PGresult* r = PQsendQuery(pg, sql.c_str()) == 1 ? last_result(*conn_) : PQmakeEmptyPGresult(pg, PGRES_FATAL_ERROR);
  // failed() would count PGRES_COPY_IN as a failure, so the status is tested directly first.
  if (PQresultStatus(r) != PGRES_COPY_IN) {
    std::optional<DbError> err;
    if (failed(r)) {
      err = statement_error(r, pg);
    } else {
      PQclear(r);
      err = DbError("COPY did not start: " + sql);
    }
    if (PQstatus(pg) != CONNECTION_OK) release(false);
    else failed_ = true;
    throw *err;
  }
  PQclear(r);
  // libpq takes the data in pieces of its own choosing; int-sized ones here.
  bool sent = true;
  constexpr std::size_t kPiece = 1u << 20;
  // Rows of 2.5 MiB go out as 1, 1 and 0.5 MiB; a piece may end in mid-row, as COPY joins the
  // stream again. Empty `rows` sends no piece.
  for (std::size_t at = 0; sent && at < rows.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, rows.size() - at);
    sent = PQputCopyData(pg, rows.data() + at, static_cast<int>(n)) == 1;
  }
  // Called even after a failed piece, so the COPY is ended either way; a message in place of null
  // makes the server refuse it rather than keep part of the rows.
  sent = PQputCopyEnd(pg, sent ? nullptr : "the rows could not be sent") == 1 && sent;
  std::optional<DbError> err;
  // The connection takes no new statement until PQgetResult has given null, so reading goes on
  // past a failure.
  while (true) {
    await_answer(*conn_);
    PGresult* res = PQgetResult(pg);
    if (!res) break;
    // statement_error frees the result itself; clearing it again would free it twice.
    if (!err && failed(res)) err = statement_error(res, pg);
    else PQclear(res);
  }
  if (!err && !sent) err = DbError(trim_message(PQerrorMessage(pg)), "08006");
  if (err) {
    if (PQstatus(pg) != CONNECTION_OK) release(false);
    else failed_ = true;
    throw *err;
  }
  // Rows went in without the transaction's id being asked for.
  if (xid_.empty()) unasked_write_ = true;
}

// A null becomes \N, while a text reading \N goes out as \\N, so the two stay apart; an empty text
// adds nothing.
void copy_value(std::string& row, const std::optional<std::string_view>& value) {
  if (!value) {
    row += "\\N";
    return;
  }
  for (char c : *value) {
    switch (c) {
      case '\\': row += "\\\\"; break;
      case '\t': row += "\\t"; break;
      case '\n': row += "\\n"; break;
      case '\r': row += "\\r"; break;
      case '\0': throw DbError("Text may not contain a NUL character.", "22021");
      default: row += c;
    }
  }
}

// The values "7", null and "" give 7, a tab, \N, a tab and the newline.
void copy_row(std::string& rows, std::initializer_list<std::optional<std::string_view>> values) {
  bool first = true;
  for (const auto& v : values) {
    if (!first) rows += '\t';
    first = false;
    copy_value(rows, v);
  }
  rows += '\n';
}

}  // namespace corvance::db
