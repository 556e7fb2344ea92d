#pragma once
// One consistent view of the database for an answer that reads its rows
// while it goes out: a read-only, repeatable-read transaction on a pooled
// connection of its own, kept by the answer (not by the thread that opened
// it) until the answer is over. Cursors in it read their query's rows a
// page at a time, all of them as of the snapshot's first statement.
//
// A snapshot holds a connection for as long as its answer is sent, however
// slowly the client reads: whoever opens one bounds how many are open.
#include <string>
#include <string_view>

#include "db/session.h"

namespace corvance::db {

class Snapshot {
 public:
  // Takes the connection and fixes the view (one round trip).
  Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // For reads beside the cursors (a count, a page's names).
  Session& session() { return s_; }

 private:
  Session s_;
};

// The rows of one query, read in order a page at a time, in a snapshot or
// in a session's own transaction.
class Cursor {
 public:
  Cursor(Snapshot& snapshot, std::string_view sql, const Params& params) : Cursor(snapshot.session(), sql, params) {}
  Cursor(Session& s, std::string_view sql, const Params& params);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // The next `rows` rows (fewer at the end; none once read through).
  Result fetch(int rows);
  bool done() const { return done_; }

 private:
  Session& s_;
  std::string name_;
  bool done_ = false;
};

}  // namespace corvance::db
