#pragma once
// The shop database: one connection pool per process and the Session, one
// unit of work over a pooled connection.
//
// A Session takes a connection at its first statement and opens a
// transaction there; commit() ends it and gives the connection back, and the
// next statement starts a new transaction. Destruction rolls back whatever
// was not committed. A Session is used from one thread.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/enum.h"
#include "core/time.h"


namespace corvance::db {

// A statement parameter in PostgreSQL text form; nullopt is NULL. A
// binary one (Bytes) holds the value's own bytes, sent as they are: a
// picture goes to the database once its size, not as hex text twice that.
struct Param : std::optional<std::string> {
  using std::optional<std::string>::optional;
  using std::optional<std::string>::operator=;
  Param() = default;
  Param(std::optional<std::string> v) : std::optional<std::string>(std::move(v)) {}
  bool binary = false;
  friend bool operator==(const Param& a, const Param& b) {
    using Text = std::optional<std::string>;
    return a.binary == b.binary && static_cast<const Text&>(a) == static_cast<const Text&>(b);
  }
};
using Params = std::vector<Param>;

inline Param to_param(std::nullopt_t) { return std::nullopt; }
inline Param to_param(const std::string& v) { return v; }
inline Param to_param(std::string_view v) { return std::string(v); }
inline Param to_param(const char* v) { return v ? Param(std::string(v)) : std::nullopt; }
inline Param to_param(bool v) { return std::string(v ? "true" : "false"); }
inline Param to_param(int v) { return std::to_string(v); }
inline Param to_param(long v) { return std::to_string(v); }
inline Param to_param(long long v) { return std::to_string(v); }
inline Param to_param(unsigned v) { return std::to_string(v); }
inline Param to_param(unsigned long v) { return std::to_string(v); }
inline Param to_param(double v) = delete;  // money and rates are Decimals
inline Param to_param(const Decimal& v) { return v.to_plain(); }
inline Param to_param(Timestamp v) { return to_db_text(v); }
inline Param to_param(Date v) { return to_iso(v); }
template <class E>
  requires std::is_enum_v<E>
Param to_param(E e) { return std::string(to_string(e)); }
// Binary data (bytea) goes in binary; wrap it in Bytes.
struct Bytes {
  std::string data;
};
Param to_param(const Bytes& b);
Param to_param(Bytes&& b);
template <class T>
Param to_param(const std::optional<T>& v) {
  return v ? to_param(*v) : std::nullopt;
}

// Raised by the database (or the driver); carries SQLSTATE when known.
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& msg, std::string sqlstate = {})
      : std::runtime_error(msg), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  bool is_unique_violation() const { return sqlstate_ == "23505"; }
  // The server's DETAIL line, when it sent one.
  const std::string& detail() const { return detail_; }
  // The column a refused value was meant for, when it can be told.
  const std::string& column() const { return column_; }
  void set_detail(std::string d) { detail_ = std::move(d); }
  void set_column(std::string c) { column_ = std::move(c); }

  // The database could not be reached or the connection to it broke
  // (08xxx), or the server was stopping or starting (57P01-57P03).
  bool connection_lost() const {
    return sqlstate_.rfind("08", 0) == 0 || sqlstate_ == "57P01" || sqlstate_ == "57P02" ||
           sqlstate_ == "57P03";
  }
  // The disk the database writes to is full (53100).
  bool disk_full() const { return sqlstate_ == "53100"; }
  // The database ran short of something else it needs (53xxx: connections,
  // memory, locks).
  bool short_of_resources() const { return sqlstate_.rfind("53", 0) == 0 && !disk_full(); }

 private:
  std::string sqlstate_;
  std::string detail_;
  std::string column_;
};

// The connection broke after COMMIT was sent and before its answer came
// back, and the database, asked on another connection, had not committed
// the transaction: nothing of that unit of work was stored.
class CommitNotRecorded : public DbError {
 public:
  explicit CommitNotRecorded(const std::string& why) : DbError(why, "08006") {}
};

// The same break, but what the database did could not be learned (it
// could not be asked, or the transaction had no id to ask by): the unit of
// work may or may not be stored.
class CommitOutcomeUnknown : public DbError {
 public:
  explicit CommitOutcomeUnknown(const std::string& why) : DbError(why, "08007") {}
};

// `message` with each password the connection string `conninfo` carries
// (URL or key=value form; as written and decoded) put as "***". libpq
// quotes the part of a string it can't read, a password included, and its
// messages reach logs and the terminal.
std::string hide_password(std::string message, std::string_view conninfo);

// All connections busy past the pool's wait.
class PoolTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Result;

// One field of a result row.
class Field {
 public:
  Field(const std::optional<std::string>* v, std::string_view name) : v_(v), name_(name) {}
  bool is_null() const { return !v_->has_value(); }
  const std::string& text() const;  // throws on NULL
  std::string str() const { return text(); }
  long long int64() const;
  int int32() const { return static_cast<int>(int64()); }
  bool boolean() const;
  Decimal decimal() const;
  Timestamp timestamp() const;
  Date date() const;
  // A bytea column's bytes (decoded from PostgreSQL's hex text).
  std::string bytes() const;
  std::optional<std::string> opt_bytes() const;
  template <class E>
    requires std::is_enum_v<E>
  E as_enum() const { return enum_parse<E>(text()); }

  std::optional<std::string> opt_str() const { return *v_; }
  std::optional<long long> opt_int64() const;
  std::optional<bool> opt_bool() const;
  std::optional<Decimal> opt_decimal() const;
  std::optional<Timestamp> opt_timestamp() const;
  std::optional<Date> opt_date() const;
  template <class E>
    requires std::is_enum_v<E>
  std::optional<E> opt_enum() const {
    if (is_null()) return std::nullopt;
    return as_enum<E>();
  }

 private:
  const std::optional<std::string>* v_;
  std::string_view name_;
};

class Row {
 public:
  Row(const Result* r, std::size_t i) : r_(r), i_(i) {}
  Field operator[](std::string_view column) const;
  Field operator[](std::size_t index) const;
  std::size_t size() const;

 private:
  const Result* r_;
  std::size_t i_;
};

// A fully read result set (values as PostgreSQL text).
class Result {
 public:
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  Row operator[](std::size_t i) const { return Row(this, i); }
  Row at(std::size_t i) const;
  const std::vector<std::string>& columns() const { return columns_; }
  long long affected_rows() const { return affected_; }
  int column_index(std::string_view name) const;  // -1 when absent

  struct iterator {
    const Result* r;
    std::size_t i;
    Row operator*() const { return Row(r, i); }
    iterator& operator++() { ++i; return *this; }
    bool operator!=(const iterator& o) const { return i != o.i; }
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, rows_.size()}; }

  // Filled by the session.
  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  long long affected_ = 0;
};

struct Connection;  // a pooled libpq connection

// A statement queued with Session::defer: its result, once the exchange that
// carried it is over.
class Deferred {
 public:
  bool has_run() const { return result_.has_value(); }
  // Throws std::logic_error when the statement has not run (yet).
  const Result& result() const;

 private:
  friend class Session;
  std::optional<Result> result_;
};

class Session {
 public:
  // Each statement commits on its own: no BEGIN or COMMIT round trips. For a
  // lone write that needs no transaction around it (an audit line).
  struct Autocommit {};

  Session();
  explicit Session(Autocommit);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one statement with $1.. parameters, opening the transaction first
  // when none is open. After a statement fails the transaction is aborted:
  // until rollback() (or a rollback to a savepoint) every statement and
  // commit() throw, so earlier work is never lost silently.
  Result exec(std::string_view sql, const Params& params);
  template <class... A>
  Result exec(std::string_view sql, const A&... args) {
    return exec(sql, Params{to_param(args)...});
  }

  // Queues a statement to travel with the next one this session sends (or
  // with the commit, or flush()): statements whose results can wait share
  // one exchange with the database. They run in the order given, before the
  // statement that carries them; when one fails, the error is thrown where
  // it ran and nothing after it in that exchange runs. Not in autocommit.
  std::shared_ptr<const Deferred> defer(std::string_view sql, Params params);
  // The same for a write that returns the rows it wrote (INSERT ...
  // RETURNING), with `reread`: a read of those rows by their keys. When the
  // connection breaks during the COMMIT that carried it, taking its answer,
  // and the database says the unit of work was stored, its rows are read
  // back with it.
  std::shared_ptr<const Deferred> defer(std::string_view sql, Params params, std::string reread,
                                        Params reread_params);
  // A read sent with the next exchange whose result a later exec of the
  // same text and parameters in this transaction takes instead of asking
  // again (once). For a look-up known to come, so it costs no round trip of
  // its own.
  void prefetch(std::string_view sql, Params params);

  // Loads `rows`, in COPY's text format (one line per row, each ending in
  // "\n"; values written with copy_value), with `copy_sql` ("COPY t (a, b)
  // FROM STDIN") in this transaction, after the queued statements. The
  // database parses the rows itself: far cheaper per row than a statement
  // parameter it has to take apart. A failure aborts the transaction, as a
  // failed statement does. Not in autocommit.
  void copy_in(std::string_view copy_sql, std::string_view rows);

  void commit();
  void rollback();
  // Sends the queued statements now.
  void flush();
  // Rolls back and gives the connection back; the session stays usable.
  void close();
  bool in_transaction() const { return conn_ != nullptr && !autocommit_; }
  // The connection held now stops counting as the calling thread's: for a
  // session an answer keeps while it is sent (its next piece may be written
  // on another thread, and this one goes on to other requests).
  void leave_thread();

  // Values a repository has read in the current transaction and may reuse
  // until it ends (emptied at commit and rollback). The owner of a key
  // keeps it true to what its own writes in this transaction did.
  std::unordered_map<std::string, std::optional<std::string>>& memo() { return memo_; }

 private:
  void acquire();  // autocommit only
  void release(bool ok);
  // Forgets what belonged to the transaction that just ended.
  void transaction_over();
  // Runs the queued statements and then `sql` (when given) or the COMMIT
  // (commit), opening the transaction first when none is open: one exchange.
  std::optional<Result> run_queued(const std::string* sql, const Params* params, bool commit);
  struct Queued {
    std::string sql;
    Params params;
    std::shared_ptr<Deferred> out;
    bool prefetch = false;
    std::string reread;  // see defer
    Params reread_params;
  };
  // After a COMMIT whose exchange lost its answers: fills in, from the
  // stored rows read back by their keys, the results someone still waits
  // on. `stored`: the database said the transaction `xid` committed;
  // otherwise the rows found say so. Throws CommitOutcomeUnknown when that
  // can't be told or a result can't be filled.
  static void reread_lost(std::vector<Queued>& queued, bool stored, const std::string& xid,
                          const std::string& cause);
  std::vector<Queued> queued_;
  // Prefetched reads that have run, waiting for the exec that takes them.
  std::vector<Queued> prefetched_;
  Connection* conn_ = nullptr;
  bool failed_ = false;  // a statement failed; the transaction is aborted
  bool autocommit_ = false;
  // The transaction's id once it has one (its first write), as text: what
  // a COMMIT whose answer was lost is looked up by.
  std::string xid_;
  // A statement that may have written went without the id being asked
  // after it (COPY): without an id, a lost COMMIT can't be settled.
  bool unasked_write_ = false;
  std::unordered_map<std::string, std::optional<std::string>> memo_;
};

// Runs `work` inside a savepoint of the session's transaction: when it
// throws, only its own statements are undone and the caller's earlier work
// stays. The error is passed on.
void with_savepoint(Session& s, const std::function<void()>& work);

// Whether the database answers: one trivial statement on a pooled
// connection, waiting at most `wait` for one. Throws as a statement does
// (DbError, or PoolTimeout when every connection stays busy).
void ping(std::chrono::milliseconds wait);

// One read-only statement on a pooled connection in autocommit: a single
// round trip where a fresh session would add BEGIN and ROLLBACK. For lone
// look-ups made on every request (the signed-in employee).
Result read_once(std::string_view sql, const Params& params);
template <class... A>
Result read_once(std::string_view sql, const A&... args) {
  return read_once(sql, Params{to_param(args)...});
}

// A new independent session.
inline std::unique_ptr<Session> get_session() { return std::make_unique<Session>(); }

// The open-or-borrow rule of every repository function: work in the given
// session, or in one of our own that is closed (rolled back if not
// committed) before returning, also on error.
template <class F>
decltype(auto) with_session(Session* db, F&& f) {
  if (db) return f(*db);
  Session own;
  return f(own);
}

// The pool, shared by the process.
namespace pool {
// The database URL: DATABASE_URL read once (after the environment file).
std::string database_url();
// Points the pool at another URL (tests, the restore); disposes first.
void configure(const std::string& url);
// Closes every idle connection; connections in use close when returned.
void dispose();
// Run after every dispose() and configure() (the restore, tests), once the
// new URL is in place: lets a process-wide cache of rows forget what it read
// and reconnect what it holds open. One hook; a later call replaces it.
void on_dispose(std::function<void()> hook);
// For tests: the wait for a free connection (default 30 s).
void set_wait_timeout(std::chrono::milliseconds wait);
// How long a connection beyond the five kept open may sit unused before it
// is closed (default 10 s).
void set_overflow_idle(std::chrono::milliseconds idle);
// At most 15 connections at once, of which 5 stay open between uses.
constexpr int kMaxConnections = 15;
constexpr int kMaxIdle = 5;
}  // namespace pool

// Quotes an identifier from a fixed list (never from outside input).
std::string quote_ident(std::string_view name);

// Ids as a PostgreSQL array literal, e.g. "{3,7}", for "= ANY($1::bigint[])".
std::string id_array(const std::set<long long>& ids);
// Texts as a PostgreSQL array literal, each element quoted, nullopt as NULL,
// for "= ANY($1::text[])" and unnest($1::text[]).
std::string text_array(const std::vector<std::optional<std::string>>& texts);

// Appends one value of a COPY text-format row: backslash, tab, newline and
// carriage return escaped; none is NULL ("\N"). A NUL character can't be
// sent: DbError 22021, as for a parameter.
void copy_value(std::string& row, const std::optional<std::string_view>& value);
// One whole row of COPY's text format: the values tab-separated, then "\n".
void copy_row(std::string& rows, std::initializer_list<std::optional<std::string_view>> values);

}  // namespace corvance::db
