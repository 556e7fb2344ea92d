#pragma once
// For the database layer's own sources only (the pool, the session, the
// pipeline, the result reader, COPY): a pooled libpq connection and the
// helpers they share. Nothing outside src/db includes it, so libpq's header
// stays out of the rest of the code.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/connect.h"
#include "db/session.h"
#include "db/value_errors.h"

namespace corvance::db {

// A pooled libpq connection.
struct Connection {
  PGconn* pg = nullptr;
  std::chrono::steady_clock::time_point idle_since;
  // Statements prepared on this connection: SQL text -> statement name. A
  // text is prepared the second time the connection sees it (read_once:
  // the first), so one-off statements cost the server nothing to keep.
  std::unordered_map<std::string, std::string> prepared;
  std::unordered_set<std::string> seen;
  unsigned named = 0;
  // Closed instead of pooled when given back: its prepared statements are
  // full or no longer match the schema.
  bool retire = false;
  unsigned generation = 0;  // the pool generation it was opened in
  // Dropped because the database stopped answering on it and could not be
  // reached to say why (await_answer): asking again on another pooled
  // connection would only wait as long again.
  bool stalled = false;
  // The count of connections held by the thread that took this one out of
  // the pool; null while it sits in the pool.
  std::atomic<int>* holder = nullptr;
  // It sent a statement, or read a row, over kLargeStatement, and libpq's
  // buffer kept its size (see note_statement_size).
  bool large_buffer = false;
  // Opened by the pool (not a connection of one's own): its loss is told
  // (pool::connection_lost).
  bool pooled = false;
  void let_go() {
    if (holder) holder->fetch_sub(1, std::memory_order_relaxed);
    holder = nullptr;
  }
  ~Connection();
};

namespace pool {
// A connection from the process's pool, counted as held by the calling
// thread; waits for a free one (PoolTimeout past the wait).
std::unique_ptr<Connection> acquire();
// The same, waiting at most `wait` instead of the pool's own wait.
std::unique_ptr<Connection> acquire(std::chrono::milliseconds wait);
// Returns a connection (or a failed slot when c is null).
void give_back(std::unique_ptr<Connection> c);
// Run on the thread that finds a pooled connection broken (ended by the
// database, or dropped for its silence), as it closes (connection_lost());
// meanwhile no connection is handed out, so that nothing is written on a
// new one before the hook has had its say (the server's hold asks about
// its own session). One check runs at a time: a loss found while one runs
// waits for it. One hook; a later call replaces it.
void on_connection_lost(std::function<void()> hook);
}  // namespace pool

// libpq's message without its trailing newline.
inline std::string trim_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline bool failed(const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
}

// The error of a failed statement, with its SQLSTATE; frees the result.
inline DbError statement_error(PGresult* r, PGconn* pg) {
  std::string msg = trim_message(PQresultErrorMessage(r));
  if (msg.empty()) msg = trim_message(PQerrorMessage(pg));
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // libpq's own report of a broken connection carries no SQLSTATE.
  DbError err(msg, state ? state : PQstatus(pg) == CONNECTION_OK ? "" : "08006");
  if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) err.set_detail(detail);
  if (const char* column = PQresultErrorField(r, PG_DIAG_COLUMN_NAME)) err.set_column(column);
  PQclear(r);
  return err;
}

// A failed statement's error, told which column a value that did not fit
// was meant for.
inline DbError statement_error(PGresult* r, PGconn* pg, std::string_view sql, const Params& params) {
  DbError err = statement_error(r, pg);
  if (err.column().empty()) err.set_column(overflowing_column(sql, params, err));
  return err;
}

// A connection to the database at `conninfo` with our time-outs added
// (connect_params); blocking, or started for PQconnectPoll. The caller
// checks its status.
PGconn* connect(const std::string& conninfo);
PGconn* connect_start(const std::string& conninfo);

// Waits until the next result on `c` can be read without blocking. libpq
// itself would wait for ever on a peer that went silent with its socket
// open, and TCP can't tell when the silent peer is a proxy or tunnel on
// this host. So when nothing comes for a while, the database is asked on a
// connection of its own whether it is still at work for `c`: when it says
// it is not, or can't be reached in time, `c` is shut down (and marked
// stalled), and the reads that follow find it broken.
void await_answer(Connection& c);

// The result of the statement just sent on `c`: its last, or its first
// failure (PQexec's rule), read through await_answer.
PGresult* last_result(Connection& c);

// What the database at `where` says, asked on a connection of its own
// within `within`, of the server process that `sql` picks by its one
// parameter (its first row: state, wait_event), as activity_of() tells it:
// `none` when `sql` finds no row.
Activity activity_asked(const ConnectParams& where, const char* sql, const std::string& param,
                        std::chrono::milliseconds within);

inline void run_simple(Connection& c, const char* sql) {
  PGresult* r = PQsendQuery(c.pg, sql) == 1 ? last_result(c) : PQmakeEmptyPGresult(c.pg, PGRES_FATAL_ERROR);
  if (failed(r)) throw statement_error(r, c.pg);
  PQclear(r);
}

// $1.. values as libpq wants them; NULL for an absent value. Binary ones
// carry their lengths and formats; text ones are C strings.
struct Values {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;  // empty while every value is text
  std::size_t bytes = 0;              // what the values come to
  const char* const* data() const { return values.data(); }
  std::size_t size() const { return values.size(); }
  bool empty() const { return values.empty(); }
  const int* lengths_or_null() const { return formats.empty() ? nullptr : lengths.data(); }
  const int* formats_or_null() const { return formats.empty() ? nullptr : formats.data(); }
};

// libpq keeps its output buffer at the largest statement a connection ever
// sent, for the connection's life. A few pooled connections may keep one
// from a statement over kLargeStatement (a photo going in, one after
// another, reuses the one it finds); past them, a connection that sent one
// is closed when given back rather than pooled.
inline constexpr std::size_t kLargeStatement = 1u << 20;
inline constexpr int kLargeBuffersKept = 2;
// Called as a statement of `bytes` goes out on `c`.
void note_statement_size(Connection& c, std::size_t bytes);
// Called as a result is read on `c`: its input buffer grew to its largest
// row, and kept that size, the same way.
void note_result_size(Connection& c, const PGresult* r);

inline Values param_values(const Params& params) {
  Values v;
  v.values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p && p->size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      throw DbError("A value is too large to send to the database.", "54000");
    if (p && p.binary) {
      if (v.formats.empty()) {
        v.formats.assign(params.size(), 0);
        v.lengths.assign(params.size(), 0);
      }
      v.formats[i] = 1;
      v.lengths[i] = static_cast<int>(p->size());
    } else if (p && p->find('\0') != std::string::npos) {
      // Text goes as a C string: a NUL would end it there, silently.
      throw DbError("Text may not contain a NUL character.", "22021");
    }
    if (p) v.bytes += p->size();
    v.values.push_back(p ? p->c_str() : nullptr);
  }
  return v;
}

// Asked after a statement that may write, until the transaction has an
// id: NULL before its first write. It assigns none itself, so a read-only
// transaction stays as cheap to commit as before.
inline constexpr const char* kAskTransactionId = "SELECT pg_current_xact_id_if_assigned()::text";

// Whether a statement may write (and so give its transaction an id): all
// but reads and savepoint and session bookkeeping.
bool may_write(std::string_view sql);

// What the database did with a transaction whose COMMIT went out on a
// connection that broke before the answer came back. Asked on another
// pooled connection, so the broken one must have been given back first.
// `xid` is the transaction's id ("" when it had none as far as this side
// knows; then `wrote_unasked` says whether a write may still have gone
// with it), `backend` the broken connection's server process. Returns when
// the transaction committed; throws CommitNotRecorded when it did not, and
// CommitOutcomeUnknown when that can't be learned.
void settle_lost_commit(const std::string& xid, bool wrote_unasked, int backend, const std::string& cause);

// What the database says became of transaction `xid` whose COMMIT went out
// on a connection that broke or went silent: "committed" or "aborted"
// (nullopt: too old to tell). `ask` runs one statement with its parameters
// on another connection and gives its one-row text answer (nullopt for
// NULL), throwing DbError. A transaction still in progress is held open by
// the lost connection's server process `backend`, which is ended first: a
// COMMIT it had received runs to its end.
using AskOne = std::function<std::optional<std::string>(const char* sql, const Params& params)>;
std::optional<std::string> transaction_status(const AskOne& ask, const std::string& xid, int backend);

// The rows of a statement's result, read whole; frees the result.
Result take_result(PGresult* r);

// One statement on a connection: prepared where due, one exchange.
PGresult* run_one(Connection& c, const std::string& text, const Values& values, bool eager);

}  // namespace corvance::db
