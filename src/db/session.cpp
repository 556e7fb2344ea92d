#include "db/session.h"
#include "db/nested_acquire.h"

#include <execinfo.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "db/value_errors.h"

namespace corvance::db {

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
  // The count of connections held by the thread that took this one out of
  // the pool; null while it sits in the pool.
  std::atomic<int>* holder = nullptr;
  void let_go() {
    if (holder) holder->fetch_sub(1, std::memory_order_relaxed);
    holder = nullptr;
  }
  ~Connection() {
    let_go();
    if (pg) PQfinish(pg);
  }
};

namespace {

// The passwords a connection string carries, as written: a URL's
// user:password@ and password= parameter, a key=value string's password.
std::vector<std::string> written_passwords(std::string_view c) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view p) {
    if (!p.empty()) out.emplace_back(p);
  };
  if (c.starts_with("postgresql://") || c.starts_with("postgres://")) {
    const std::string_view rest = c.substr(c.find("://") + 3);
    // libpq ends the user part at the first '@' before any '/'.
    const std::size_t at = rest.find_first_of("@/");
    if (at != std::string_view::npos && rest[at] == '@') {
      const std::string_view userinfo = rest.substr(0, at);
      if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos)
        keep(userinfo.substr(colon + 1));
    }
    std::size_t q = rest.find('?');
    while (q != std::string_view::npos) {
      const std::size_t end = rest.find('&', q + 1);
      const std::string_view param = rest.substr(q + 1, end == std::string_view::npos ? end : end - q - 1);
      if (param.starts_with("password=")) keep(param.substr(9));
      q = end;
    }
    return out;
  }
  for (std::size_t i = c.find("password"); i != std::string_view::npos; i = c.find("password", i + 1)) {
    if (i > 0 && !std::isspace(static_cast<unsigned char>(c[i - 1]))) continue;
    std::size_t j = i + 8;
    while (j < c.size() && std::isspace(static_cast<unsigned char>(c[j]))) ++j;
    if (j >= c.size() || c[j] != '=') continue;
    ++j;
    while (j < c.size() && std::isspace(static_cast<unsigned char>(c[j]))) ++j;
    std::size_t end = j;
    if (j < c.size() && c[j] == '\'') {
      end = c.find('\'', j + 1);
      keep(c.substr(j + 1, end == std::string_view::npos ? end : end - j - 1));
    } else {
      while (end < c.size() && !std::isspace(static_cast<unsigned char>(c[end]))) ++end;
      keep(c.substr(j, end - j));
    }
  }
  return out;
}

// libpq's message without its trailing newline.
std::string trim_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string hide_password(std::string message, std::string_view conninfo) {
  for (const std::string& written : written_passwords(conninfo)) {
    for (const std::string& p : {written, text::percent_decode(written)}) {
      for (std::size_t i = message.find(p); i != std::string::npos; i = message.find(p, i + 3))
        message.replace(i, p.size(), "***");
    }
  }
  return message;
}

namespace {

// Connections the calling thread holds now. A thread that holds one and
// waits for another can wait for ever once every connection is held the
// same way, so asking twice is a fault wherever it happens.
thread_local std::atomic<int> tl_held{0};
// Live pool::NestedAllowed guards of the calling thread.
thread_local int tl_nested_allowed = 0;

enum class NestedPolicy { log, abort };

// CORVANCE_NESTED_ACQUIRE=abort (set for every test) stops the process at
// the first nested acquire, with a backtrace: a thrown error could be
// swallowed by a best-effort step and the fault go unseen. Otherwise one
// line is logged (at most once a minute) and the request goes on; it may
// still be served.
NestedPolicy nested_policy() {
  static const NestedPolicy p = [] {
    const char* v = std::getenv("CORVANCE_NESTED_ACQUIRE");
    return v && std::string_view(v) == "abort" ? NestedPolicy::abort : NestedPolicy::log;
  }();
  return p;
}

void report_nested_acquire(int held) {
  const std::string msg = "a connection was asked for by a thread that holds " +
                          std::to_string(held) + " already";
  if (nested_policy() == NestedPolicy::abort) {
    log_line("db", msg + "; stopping (CORVANCE_NESTED_ACQUIRE=abort)");
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::abort();
  }
  static std::atomic<long long> last_logged{0};
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long last = last_logged.load();
  if ((last == 0 || now - last >= 60) && last_logged.compare_exchange_strong(last, now))
    log_line("db", msg);
}

class Pool {
 public:
  // A copy: configure() may replace the URL while a caller still uses it.
  std::string url() {
    std::lock_guard lock(mu_);
    if (!url_) {
      env::load_default_env_file();
      url_ = env::require("DATABASE_URL");
    }
    return *url_;
  }

  void configure(const std::string& url) {
    dispose();
    std::lock_guard lock(mu_);
    url_ = url;
  }

  void set_overflow_idle(std::chrono::milliseconds idle) {
    std::lock_guard lock(mu_);
    overflow_idle_ = idle;
  }

  void set_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    wait_ = wait;
  }

  std::unique_ptr<Connection> acquire() {
    if (const int held = tl_held.load(std::memory_order_relaxed); held > 0 && tl_nested_allowed == 0)
      report_nested_acquire(held);
    auto c = take();
    c->holder = &tl_held;
    tl_held.fetch_add(1, std::memory_order_relaxed);
    return c;
  }

  // Returns a connection (or a failed slot when c is null).
  void give_back(std::unique_ptr<Connection> c) {
    if (c) c->let_go();
    put_back(std::move(c));
  }

  void dispose() {
    std::deque<std::unique_ptr<Connection>> drop;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      drop.swap(idle_);
    }
  }

 private:
  // Waiters are served first come, first served: a returned connection (or
  // a free slot) goes straight to the oldest waiter, so a busy server can't
  // starve one request while newer ones barge in.
  std::unique_ptr<Connection> take() {
    std::string url = this->url();
    std::unique_lock lock(mu_);
    std::unique_ptr<Connection> got;
    if (waiters_.empty() && !idle_.empty()) {
      got = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      return got;
    }
    if (waiters_.empty() && in_use_ < pool::kMaxConnections) {
      ++in_use_;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      bool served = me.cv.wait_for(lock, wait_, [&] { return me.served; });
      if (!served) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        throw PoolTimeout("Timed out waiting for a free database connection.");
      }
      if (me.conn) return std::move(me.conn);
      // Handed a free slot: open a new connection below.
    }
    unsigned gen = generation_;
    lock.unlock();
    // Connect outside the lock: a slow server must not block other callers.
    auto c = std::make_unique<Connection>();
    c->generation = gen;
    c->pg = PQconnectdb(url.c_str());
    if (PQstatus(c->pg) != CONNECTION_OK) {
      std::string msg = hide_password(trim_message(PQerrorMessage(c->pg)), url);
      put_back(nullptr);
      throw DbError("Could not connect to the database: " + msg, "08001");
    }
    return c;
  }

  void put_back(std::unique_ptr<Connection> c) {
    std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is released
    std::lock_guard lock(mu_);
    if (c) {
      bool healthy = PQstatus(c->pg) == CONNECTION_OK && !c->retire &&
                     PQtransactionStatus(c->pg) == PQTRANS_IDLE && c->generation == generation_;
      if (!healthy) closing.push_back(std::move(c));
    }
    if (!waiters_.empty()) {
      // Hand over the connection, or the slot when there is none to reuse.
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(c);
      w->served = true;
      w->cv.notify_one();
      return;
    }
    --in_use_;
    if (c) {
      c->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(std::move(c));
    }
    // Five stay open between uses. The overflow connections close once they
    // have sat unused for a while, so a busy spell doesn't pay a new
    // connection per request. Idle ones are reused newest first, so the
    // oldest at the front are the ones that go.
    auto cutoff = std::chrono::steady_clock::now() - overflow_idle_;
    while (idle_.size() > static_cast<std::size_t>(pool::kMaxIdle) &&
           idle_.front()->idle_since <= cutoff) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  struct Waiter {
    std::condition_variable cv;
    bool served = false;
    std::unique_ptr<Connection> conn;
  };

  std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::optional<std::string> url_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int in_use_ = 0;
  unsigned generation_ = 0;
  std::chrono::milliseconds wait_{30000};
  std::chrono::milliseconds overflow_idle_{10000};
};

Pool& the_pool() {
  static Pool p;
  return p;
}

bool failed(const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
}

// The error of a failed statement, with its SQLSTATE; frees the result.
DbError statement_error(PGresult* r, PGconn* pg) {
  std::string msg = trim_message(PQresultErrorMessage(r));
  if (msg.empty()) msg = trim_message(PQerrorMessage(pg));
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  DbError err(msg, state ? state : "");
  if (const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) err.set_detail(detail);
  if (const char* column = PQresultErrorField(r, PG_DIAG_COLUMN_NAME)) err.set_column(column);
  PQclear(r);
  return err;
}

// A failed statement's error, told which column a value that did not fit
// was meant for.
DbError statement_error(PGresult* r, PGconn* pg, std::string_view sql, const Params& params) {
  DbError err = statement_error(r, pg);
  if (err.column().empty()) err.set_column(overflowing_column(sql, params, err));
  return err;
}

void run_simple(PGconn* pg, const char* sql) {
  PGresult* r = PQexec(pg, sql);
  if (failed(r)) throw statement_error(r, pg);
  PQclear(r);
}

// $1.. values as libpq wants them; NULL for an absent value.
std::vector<const char*> param_values(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    // Values go as C strings: a NUL would end the text there, silently.
    if (p && p->find('\0') != std::string::npos)
      throw DbError("Text may not contain a NUL character.", "22021");
    values.push_back(p ? p->c_str() : nullptr);
  }
  return values;
}

}  // namespace

// ---- Field / Row / Result ----

const std::string& Field::text() const {
  if (!v_->has_value())
    throw std::logic_error("column " + std::string(name_) + " is NULL");
  return **v_;
}

long long Field::int64() const { return std::stoll(text()); }

bool Field::boolean() const {
  const auto& t = text();
  return t == "t" || t == "true";
}

Decimal Field::decimal() const { return Decimal(text()); }

Timestamp Field::timestamp() const {
  auto t = parse_timestamp(text());
  if (!t) throw std::logic_error("column " + std::string(name_) + " holds no timestamp");
  return *t;
}

Date Field::date() const {
  auto d = parse_date(text());
  if (!d) throw std::logic_error("column " + std::string(name_) + " holds no date");
  return *d;
}

std::string Field::bytes() const {
  const auto& t = text();
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x')
    throw std::logic_error("column " + std::string(name_) + " is not hex bytea text");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve((t.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < t.size(); i += 2)
    out.push_back(static_cast<char>(nib(t[i]) << 4 | nib(t[i + 1])));
  return out;
}

std::optional<std::string> Field::opt_bytes() const {
  if (is_null()) return std::nullopt;
  return bytes();
}

Param to_param(const Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + b.data.size() * 2);
  for (unsigned char c : b.data) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::optional<long long> Field::opt_int64() const {
  if (is_null()) return std::nullopt;
  return int64();
}
std::optional<bool> Field::opt_bool() const {
  if (is_null()) return std::nullopt;
  return boolean();
}
std::optional<Decimal> Field::opt_decimal() const {
  if (is_null()) return std::nullopt;
  return decimal();
}
std::optional<Timestamp> Field::opt_timestamp() const {
  if (is_null()) return std::nullopt;
  return timestamp();
}
std::optional<Date> Field::opt_date() const {
  if (is_null()) return std::nullopt;
  return date();
}

int Result::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return static_cast<int>(i);
  return -1;
}

Row Result::at(std::size_t i) const {
  if (i >= rows_.size()) throw std::out_of_range("result row out of range");
  return Row(this, i);
}

Field Row::operator[](std::string_view column) const {
  int idx = r_->column_index(column);
  if (idx < 0) throw std::out_of_range("no column " + std::string(column) + " in result");
  return Field(&r_->rows_[i_][idx], r_->columns_[idx]);
}

Field Row::operator[](std::size_t index) const {
  return Field(&r_->rows_[i_].at(index), r_->columns_.at(index));
}

std::size_t Row::size() const { return r_->columns_.size(); }

Result take_result(PGresult* r);

// ---- Session ----

Session::Session() = default;
Session::Session(Autocommit) : autocommit_(true) {}

Session::~Session() {
  try {
    release(false);
  } catch (...) {
  }
}

// A connection for an autocommit session (a transaction's first statement
// goes through run_queued).
void Session::acquire() {
  if (conn_) return;
  conn_ = the_pool().acquire().release();
}

void Session::release(bool ok) {
  queued_.clear();
  prefetched_.clear();
  if (!conn_) return;
  std::unique_ptr<Connection> c(conn_);
  conn_ = nullptr;
  memo_.clear();
  if (autocommit_) {
    // Every statement committed as it ran; nothing is open.
    the_pool().give_back(std::move(c));
    return;
  }
  std::exception_ptr err;
  try {
    run_simple(c->pg, ok ? "COMMIT" : "ROLLBACK");
  } catch (...) {
    err = std::current_exception();
    if (PQtransactionStatus(c->pg) != PQTRANS_IDLE) {
      try {
        run_simple(c->pg, "ROLLBACK");
      } catch (...) {
      }
    }
  }
  the_pool().give_back(std::move(c));
  if (err && ok) std::rethrow_exception(err);
}

namespace {

// "ROLLBACK TO [SAVEPOINT] x" is the one statement an aborted transaction takes.
bool rolls_back_to_savepoint(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
  constexpr std::string_view kPrefix = "rollback to";
  if (sql.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(sql[i])) != kPrefix[i]) return false;
  return true;
}

}  // namespace

namespace {

// Prepared statements kept per connection, and SQL texts remembered as seen
// once, before the connection starts afresh.
constexpr std::size_t kMaxPrepared = 256;
constexpr std::size_t kMaxSeen = 1024;

// Only plannable statements gain from being prepared.
bool preparable(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && word.size() < 8)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++])));
  return word == "select" || word == "insert" || word == "update" || word == "delete" ||
         word == "with";
}

// How a statement goes to the server on a connection.
struct Plan {
  const std::string* name = nullptr;  // prepared already under this name
  std::string prepare_as;             // to be prepared now under this name
};

Plan plan_for(Connection& c, const std::string& text, bool eager) {
  Plan p;
  if (auto it = c.prepared.find(text); it != c.prepared.end()) {
    p.name = &it->second;
    return p;
  }
  if (!preparable(text)) return p;
  if (!eager && !c.seen.count(text)) {
    if (c.seen.size() >= kMaxSeen) c.seen.clear();
    c.seen.insert(text);
    return p;
  }
  if (c.prepared.size() >= kMaxPrepared) {
    c.retire = true;  // start afresh rather than keep an ever longer list
    return p;
  }
  c.seen.erase(text);
  p.prepare_as = "s" + std::to_string(++c.named);
  return p;
}

// A statement whose plan no longer fits the schema (a migration ran beside
// this process) or whose name is gone: the connection's prepared list can't
// be trusted any more.
void note_failure(Connection& c, const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state && (std::string_view(state) == "0A000" || std::string_view(state) == "26000")) c.retire = true;
}

struct Query {
  std::string text;
  std::vector<const char*> values;
  Plan plan;  // how it goes; BEGIN and COMMIT go plain
};

// The first result of each of a pipeline's queries (null where none came),
// read up to its sync; false when the connection could not finish it.
bool read_pipeline(PGconn* pg, std::vector<PGresult*>& firsts) {
  for (auto& first : firsts) {
    first = PQgetResult(pg);
    if (!first) return false;
    // Each query's results end with a null.
    while (PGresult* more = PQgetResult(pg)) {
      PQclear(more);
      if (PQstatus(pg) != CONNECTION_OK) return false;
    }
  }
  PGresult* sync = PQgetResult(pg);
  const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  return synced && PQexitPipelineMode(pg) == 1;
}

// Sends the queries in one exchange (a pipeline, with statements prepared
// on the way where due) and gives each one's result in `out` (null where
// none came). After the first failure PostgreSQL skips the rest: their
// results say so. False when the connection could not finish the exchange.
bool run_pipeline(Connection& c, std::vector<Query>& qs, std::vector<PGresult*>& out) {
  PGconn* pg = c.pg;
  struct Sent {
    std::size_t query;
    std::string prepared;  // a prepare of this name, not the query itself
  };
  std::vector<Sent> sent;
  bool ok = PQenterPipelineMode(pg) == 1;
  for (std::size_t i = 0; ok && i < qs.size(); ++i) {
    Query& q = qs[i];
    const int n = static_cast<int>(q.values.size());
    const Plan& p = q.plan;
    if (!p.prepare_as.empty()) {
      ok = PQsendPrepare(pg, p.prepare_as.c_str(), q.text.c_str(), 0, nullptr) == 1 &&
           PQsendQueryPrepared(pg, p.prepare_as.c_str(), n, q.values.data(), nullptr, nullptr, 0) == 1;
      sent.push_back({i, p.prepare_as});
    } else if (p.name) {
      ok = PQsendQueryPrepared(pg, p.name->c_str(), n, q.values.data(), nullptr, nullptr, 0) == 1;
    } else {
      ok = PQsendQueryParams(pg, q.text.c_str(), n, nullptr, q.values.data(), nullptr, nullptr, 0) == 1;
    }
    sent.push_back({i, {}});
  }
  ok = ok && PQpipelineSync(pg) == 1;
  std::vector<PGresult*> firsts(sent.size(), nullptr);
  const bool finished = ok && read_pipeline(pg, firsts);
  if (!finished) c.retire = true;  // whatever is left of the exchange is unread
  out.assign(qs.size(), nullptr);
  PGresult* prepare_error = nullptr;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    PGresult* r = firsts[k];
    if (!sent[k].prepared.empty()) {
      if (r && PQresultStatus(r) == PGRES_COMMAND_OK) {
        c.prepared.emplace(qs[sent[k].query].text, sent[k].prepared);
        PQclear(r);
      } else if (r && PQresultStatus(r) != PGRES_PIPELINE_ABORTED) {
        prepare_error = r;  // its statement never ran: this is its error
      } else {
        PQclear(r);
      }
      continue;
    }
    if (prepare_error) {
      PQclear(r);
      r = std::exchange(prepare_error, nullptr);
    }
    if (r && PQresultStatus(r) == PGRES_FATAL_ERROR) note_failure(c, r);
    out[sent[k].query] = r;
  }
  PQclear(prepare_error);
  return finished;
}

// One statement on a connection: prepared where due, one exchange.
PGresult* run_one(Connection& c, const std::string& text, const std::vector<const char*>& values,
                  bool eager) {
  Plan p = plan_for(c, text, eager);
  const int n = static_cast<int>(values.size());
  PGresult* r = nullptr;
  if (!p.prepare_as.empty()) {
    std::vector<Query> qs{{text, values, std::move(p)}};
    std::vector<PGresult*> out;
    run_pipeline(c, qs, out);
    r = out[0];
    if (!r) r = PQmakeEmptyPGresult(c.pg, PGRES_FATAL_ERROR);
    return r;
  }
  r = p.name ? PQexecPrepared(c.pg, p.name->c_str(), n, values.data(), nullptr, nullptr, 0)
             : PQexecParams(c.pg, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  if (r && PQresultStatus(r) == PGRES_FATAL_ERROR) note_failure(c, r);
  return r;
}

}  // namespace

const Result& Deferred::result() const {
  if (!result_) throw std::logic_error("a deferred statement was read before it ran");
  return *result_;
}

std::shared_ptr<const Deferred> Session::defer(std::string_view sql, Params params) {
  if (autocommit_) throw std::logic_error("statements can't be deferred in an autocommit session");
  param_values(params);  // a value that can't be sent is refused here, not with the exchange
  auto out = std::make_shared<Deferred>();
  queued_.push_back({std::string(sql), std::move(params), out, false});
  return out;
}

void Session::prefetch(std::string_view sql, Params params) {
  if (autocommit_) return;  // nothing to travel with
  param_values(params);
  queued_.push_back({std::string(sql), std::move(params), std::make_shared<Deferred>(), true});
}

void Session::flush() {
  if (queued_.empty()) return;
  if (failed_)
    throw DbError("An earlier statement of this unit of work failed; roll it back before going on.",
                  "25P02");
  run_queued(nullptr, nullptr, false);
}

std::optional<Result> Session::run_queued(const std::string* sql, const Params* params, bool commit) {
  // The values first: a statement refused before it is sent leaves the
  // queue and the connection as they were.
  std::vector<std::vector<const char*>> values;
  if (sql) values.push_back(param_values(*params));
  std::vector<Queued> queued = std::move(queued_);
  queued_.clear();
  for (const auto& q : queued) values.push_back(param_values(q.params));
  // A pooled connection the server has closed (a restart, say) shows at the
  // BEGIN; it is dropped and a fresh one taken, once. Nothing ran then.
  for (int attempt = 0;; ++attempt) {
    const bool opening = conn_ == nullptr;
    std::unique_ptr<Connection> fresh;
    if (opening) fresh = the_pool().acquire();
    Connection& c = opening ? *fresh : *conn_;
    std::vector<Query> qs;
    qs.reserve(queued.size() + 3);
    if (opening) qs.push_back({"BEGIN", {}, {}});
    for (std::size_t i = 0; i < queued.size(); ++i)
      qs.push_back({queued[i].sql, values[i + (sql ? 1 : 0)], plan_for(c, queued[i].sql, false)});
    if (sql) qs.push_back({*sql, values[0], plan_for(c, *sql, false)});
    if (commit) qs.push_back({"COMMIT", {}, {}});
    std::vector<PGresult*> results;
    const bool finished = run_pipeline(c, qs, results);
    const bool dead = PQstatus(c.pg) != CONNECTION_OK;
    std::size_t k = 0;
    if (opening) {
      PGresult* begin = results[k++];
      if (!finished || !begin || failed(begin)) {
        for (std::size_t i = k; i < results.size(); ++i) PQclear(results[i]);
        std::optional<DbError> err;
        if (begin && failed(begin)) {
          err = statement_error(begin, c.pg);  // frees it
        } else {
          PQclear(begin);
          err = DbError(trim_message(PQerrorMessage(c.pg)), dead ? "08006" : "");
        }
        if (finished && !dead) {
          the_pool().give_back(std::move(fresh));
        } else {
          fresh.reset();  // half-way through an exchange: never reused
          the_pool().give_back(nullptr);
        }
        if (!dead || attempt > 0) throw *err;
        continue;
      }
      PQclear(begin);
      conn_ = fresh.release();
    }
    // The statements' results in order; the first failure is the one to
    // report, and what came after it was skipped.
    std::optional<DbError> err;
    std::optional<Result> last;
    const std::size_t statements = queued.size() + (sql ? 1 : 0);
    for (std::size_t i = 0; i < statements; ++i, ++k) {
      PGresult* r = results[k];
      if (err || !r) {
        PQclear(r);
        if (!err) err = DbError(trim_message(PQerrorMessage(conn_->pg)), dead ? "08006" : "");
        continue;
      }
      const bool mine = i == queued.size();
      if (failed(r)) {
        err = mine ? statement_error(r, conn_->pg, *sql, *params)
                   : statement_error(r, conn_->pg, queued[i].sql, queued[i].params);
        continue;
      }
      if (mine) {
        last = take_result(r);
      } else {
        queued[i].out->result_ = take_result(r);
        if (queued[i].prefetch) prefetched_.push_back(std::move(queued[i]));
      }
    }
    PGresult* committed = commit ? results[k] : nullptr;
    if (!finished && !err) err = DbError(trim_message(PQerrorMessage(conn_->pg)), "08006");
    if (err) {
      PQclear(committed);
      if (!finished || dead) release(false);  // the connection is gone, and the transaction with it
      else if (commit) rollback();
      else failed_ = true;  // aborted: only a rollback (to a savepoint) may follow
      throw *err;
    }
    if (commit) {
      std::optional<DbError> commit_err;
      if (!committed || failed(committed))
        commit_err = committed ? statement_error(committed, conn_->pg)
                               : DbError(trim_message(PQerrorMessage(conn_->pg)), "08006");
      else
        PQclear(committed);
      std::unique_ptr<Connection> done(conn_);
      conn_ = nullptr;
      memo_.clear();
      prefetched_.clear();
      if (commit_err && PQtransactionStatus(done->pg) != PQTRANS_IDLE) {
        try {
          run_simple(done->pg, "ROLLBACK");
        } catch (...) {
        }
      }
      if (!finished || dead) {
        done.reset();
        the_pool().give_back(nullptr);
      } else {
        the_pool().give_back(std::move(done));
      }
      if (commit_err) throw *commit_err;
    }
    return last;
  }
}

Result Session::exec(std::string_view sql, const Params& params) {
  if (failed_ && !rolls_back_to_savepoint(sql))
    throw DbError("An earlier statement of this unit of work failed; roll it back before going on.",
                  "25P02");
  std::string text(sql);
  // A read sent ahead: its answer is here already.
  for (auto it = prefetched_.begin(); it != prefetched_.end(); ++it) {
    if (it->sql == text && it->params == params) {
      Result r = std::move(*it->out->result_);
      prefetched_.erase(it);
      return r;
    }
  }
  // The first statement of a transaction goes with its BEGIN, and queued
  // statements with the next one sent: one round trip.
  if (!queued_.empty() || (!conn_ && !autocommit_)) return *run_queued(&text, &params, false);
  const auto values = param_values(params);
  acquire();
  PGresult* r = run_one(*conn_, text, values, false);
  if (failed(r)) {
    DbError err = statement_error(r, conn_->pg, sql, params);
    if (PQstatus(conn_->pg) != CONNECTION_OK)
      release(false);  // the connection is gone, and the transaction with it
    else
      failed_ = true;  // aborted: only a rollback (to a savepoint) may follow
    throw err;
  }
  failed_ = false;
  return take_result(r);
}

Result take_result(PGresult* r) {
  Result out;
  int ncols = PQnfields(r);
  int nrows = PQntuples(r);
  out.columns_.reserve(ncols);
  for (int c = 0; c < ncols; ++c) out.columns_.emplace_back(PQfname(r, c));
  out.rows_.resize(nrows);
  for (int i = 0; i < nrows; ++i) {
    auto& row = out.rows_[i];
    row.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(r, i, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
    }
  }
  const char* tuples = PQcmdTuples(r);
  out.affected_ = (tuples && *tuples) ? std::atoll(tuples) : 0;
  PQclear(r);
  return out;
}

Result read_once(std::string_view sql, const Params& params) {
  const auto values = param_values(params);
  auto c = the_pool().acquire();
  // Hot look-ups are prepared at once: no parse or plan after.
  PGresult* r = run_one(*c, std::string(sql), values, true);
  if (failed(r)) {
    DbError err = statement_error(r, c->pg, sql, params);
    the_pool().give_back(std::move(c));
    throw err;
  }
  Result out = take_result(r);
  the_pool().give_back(std::move(c));
  return out;
}

void Session::copy_in(std::string_view copy_sql, std::string_view rows) {
  if (autocommit_) throw std::logic_error("COPY needs a transaction; this session commits each statement");
  if (failed_)
    throw DbError("An earlier statement of this unit of work failed; roll it back before going on.",
                  "25P02");
  // Opens the transaction and sends what waits in the queue.
  if (!conn_ || !queued_.empty()) run_queued(nullptr, nullptr, false);
  PGconn* pg = conn_->pg;
  const std::string sql(copy_sql);
  PGresult* r = PQexec(pg, sql.c_str());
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
  for (std::size_t at = 0; sent && at < rows.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, rows.size() - at);
    sent = PQputCopyData(pg, rows.data() + at, static_cast<int>(n)) == 1;
  }
  sent = PQputCopyEnd(pg, sent ? nullptr : "the rows could not be sent") == 1 && sent;
  std::optional<DbError> err;
  while (PGresult* res = PQgetResult(pg)) {
    if (!err && failed(res)) err = statement_error(res, pg);
    else PQclear(res);
  }
  if (!err && !sent) err = DbError(trim_message(PQerrorMessage(pg)), "08006");
  if (err) {
    if (PQstatus(pg) != CONNECTION_OK) release(false);
    else failed_ = true;
    throw *err;
  }
}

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

void copy_row(std::string& rows, std::initializer_list<std::optional<std::string_view>> values) {
  bool first = true;
  for (const auto& v : values) {
    if (!first) rows += '\t';
    first = false;
    copy_value(rows, v);
  }
  rows += '\n';
}

void Session::commit() {
  if (!failed_ && !queued_.empty()) {
    run_queued(nullptr, nullptr, true);
    return;
  }
  if (failed_) {
    // PostgreSQL would answer COMMIT of an aborted transaction with a
    // rollback; never let that pass for success.
    failed_ = false;
    release(false);
    throw DbError("An earlier statement of this unit of work failed; nothing was committed.",
                  "25P02");
  }
  release(true);
}

void Session::rollback() {
  failed_ = false;
  release(false);
}

void Session::close() { rollback(); }

void with_savepoint(Session& s, const std::function<void()>& work) {
  s.exec("SAVEPOINT corvance_sp");
  try {
    work();
  } catch (...) {
    s.exec("ROLLBACK TO SAVEPOINT corvance_sp");
    s.exec("RELEASE SAVEPOINT corvance_sp");
    throw;
  }
  s.exec("RELEASE SAVEPOINT corvance_sp");
}

namespace pool {
namespace {
std::mutex g_dispose_hook_mu;
std::function<void()> g_dispose_hook;

void after_dispose() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_dispose_hook_mu);
    hook = g_dispose_hook;
  }
  if (hook) hook();
}
}  // namespace

std::string database_url() { return the_pool().url(); }
void configure(const std::string& url) {
  the_pool().configure(url);
  after_dispose();
}
void dispose() {
  the_pool().dispose();
  after_dispose();
}
void on_dispose(std::function<void()> hook) {
  std::lock_guard lock(g_dispose_hook_mu);
  g_dispose_hook = std::move(hook);
}
void set_wait_timeout(std::chrono::milliseconds wait) { the_pool().set_wait(wait); }
NestedAllowed::NestedAllowed() { ++tl_nested_allowed; }
NestedAllowed::~NestedAllowed() { --tl_nested_allowed; }
void set_overflow_idle(std::chrono::milliseconds idle) { the_pool().set_overflow_idle(idle); }
}  // namespace pool

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string id_array(const std::set<long long>& ids) {
  std::string out = "{";
  for (long long id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "}";
}

}  // namespace corvance::db
