// The Session: one unit of work over a pooled connection, its commit,
// rollback and savepoints, and the lone autocommit read.
#include <cctype>

#include "db/connection.h"

namespace corvance::db {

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
  conn_ = pool::acquire().release();
}

void Session::transaction_over() {
  xid_.clear();
  unasked_write_ = false;
}

void Session::release(bool ok) {
  queued_.clear();
  prefetched_.clear();
  const std::string xid = xid_;
  const bool wrote_unasked = unasked_write_;
  transaction_over();
  if (!conn_) return;
  std::unique_ptr<Connection> c(conn_);
  conn_ = nullptr;
  memo_.clear();
  if (autocommit_) {
    // Every statement committed as it ran; nothing is open.
    pool::give_back(std::move(c));
    return;
  }
  std::exception_ptr err;
  std::string cause;
  // Taken while the connection stands: libpq forgets it once it breaks.
  const int backend = PQbackendPID(c->pg);
  try {
    run_simple(*c, ok ? "COMMIT" : "ROLLBACK");
  } catch (const std::exception& e) {
    err = std::current_exception();
    cause = e.what();
    if (PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) != PQTRANS_IDLE) {
      try {
        run_simple(*c, "ROLLBACK");
      } catch (...) {
      }
    }
  }
  const bool lost = err && PQstatus(c->pg) != CONNECTION_OK;
  pool::give_back(std::move(c));  // a broken one is closed: never held while the database is asked
  if (!err || !ok) return;
  // The COMMIT went out and no answer came: the database says what it did.
  if (lost) {
    settle_lost_commit(xid, wrote_unasked, backend, cause);
    return;
  }
  std::rethrow_exception(err);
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
  // A write before the transaction's id is known goes with the question.
  if (!autocommit_ && xid_.empty() && may_write(text)) return *run_queued(&text, &params, false);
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

void ping(std::chrono::milliseconds wait) {
  // Pooled connections left from before a database restart fail once each;
  // they say nothing of the database as it is now.
  for (int attempt = 0;; ++attempt) {
    auto c = pool::acquire(wait);
    PGresult* r = run_one(*c, "SELECT 1", {}, true);
    if (!failed(r)) {
      PQclear(r);
      pool::give_back(std::move(c));
      return;
    }
    DbError err = statement_error(r, c->pg);
    // One dropped for its silence says the database can't be reached now.
    const bool stale = PQstatus(c->pg) != CONNECTION_OK && !c->stalled;
    pool::give_back(std::move(c));
    if (!stale || attempt > pool::kMaxIdle) throw err;
  }
}

Result read_once(std::string_view sql, const Params& params) {
  const auto values = param_values(params);
  auto c = pool::acquire();
  // Hot look-ups are prepared at once: no parse or plan after.
  PGresult* r = run_one(*c, std::string(sql), values, true);
  if (failed(r)) {
    DbError err = statement_error(r, c->pg, sql, params);
    pool::give_back(std::move(c));
    throw err;
  }
  Result out = take_result(r);
  pool::give_back(std::move(c));
  return out;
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

void Session::leave_thread() {
  if (conn_) conn_->let_go();
}

void with_savepoint(Session& s, const std::function<void()>& work) {
  // The savepoint travels with the work's first statement and its release
  // with the session's next exchange: neither costs a round trip of its own.
  const auto begun = s.defer("SAVEPOINT corvance_sp", {});
  try {
    work();
  } catch (...) {
    try {
      // Still queued: sent now, with what the work queued behind it, so that
      // all of it can be undone. Skipped behind a failure, it has nothing to
      // undo (flush refuses in an aborted transaction).
      if (!begun->has_run()) s.flush();
    } catch (const std::exception&) {
    }
    if (begun->has_run() && s.in_transaction()) {
      s.exec("ROLLBACK TO SAVEPOINT corvance_sp");
      s.defer("RELEASE SAVEPOINT corvance_sp", {});
    }
    throw;
  }
  s.defer("RELEASE SAVEPOINT corvance_sp", {});
}

}  // namespace corvance::db
