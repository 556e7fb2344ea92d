// What became of a COMMIT whose answer never came back: the connection
// broke after the COMMIT went out, so the database may have stored the unit
// of work or not. Telling a clerk "failed" for a stored sale makes them ring
// it up twice, so the database is asked, by the transaction's id, on
// another connection.
#include <chrono>
#include <thread>

#include "core/log.h"
#include "db/connection.h"

namespace corvance::db {

namespace {

constexpr const char* kStatus = "SELECT pg_xact_status($1::xid8)";
// The broken connection's server process may not have noticed yet that its
// client is gone (no end of the stream reached it: a cut cable, a proxy),
// and holds the transaction open, locks and all. Ended here, the
// transaction is settled one way or the other once the process has exited
// (a COMMIT it had received runs to its end first): its status is asked
// again until it is no longer in progress, for at most kEndWait. The
// one-argument form, which every supported PostgreSQL has.
constexpr const char* kEndAbandoned =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
    "WHERE pid = $1 AND backend_xid = xid($2::xid8)";
constexpr std::chrono::milliseconds kEndWait{2000};
constexpr std::chrono::milliseconds kEndPoll{50};

// Pooled connections left from before a database restart fail at their
// first use; each is dropped and the next one tried, up to a fresh one.
constexpr int kTries = pool::kMaxIdle + 2;
constexpr std::chrono::seconds kConnectionWait{10};

// The one-row text answer of `sql`; nullopt for NULL. Throws DbError.
std::optional<std::string> ask(Connection& c, const char* sql, const Params& params) {
  const auto values = param_values(params);
  PGresult* r = PQsendQueryParams(c.pg, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                  values.lengths_or_null(), values.formats_or_null(), 0) == 1
                    ? last_result(c)
                    : PQmakeEmptyPGresult(c.pg, PGRES_FATAL_ERROR);
  if (failed(r)) throw statement_error(r, c.pg);
  std::optional<std::string> out;
  if (PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
}

// "committed", "aborted" or "in progress" (nullopt: too old to tell).
std::optional<std::string> look_up(const std::string& xid, int backend) {
  for (int attempt = 1;; ++attempt) {
    // A pool held by requests stuck on a silent database frees up no
    // sooner than their answer checks end: no point waiting longer.
    auto c = pool::acquire(kConnectionWait);
    try {
      auto status = transaction_status(
          [&](const char* sql, const Params& params) { return ask(*c, sql, params); }, xid, backend);
      pool::give_back(std::move(c));
      return status;
    } catch (const DbError&) {
      // Left from before a restart, the connection fails at once; one
      // dropped for silence says the database can't be reached now.
      const bool stale = PQstatus(c->pg) != CONNECTION_OK && !c->stalled;
      pool::give_back(std::move(c));
      if (!stale || attempt == kTries) throw;
    }
  }
}

// libpq's messages run over several lines; a log line is one.
std::string one_line(std::string s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\n' || ch == '\t' || ch == '\r') ch = ' ';
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out += ch;
  }
  return out;
}

}  // namespace

std::optional<std::string> transaction_status(const AskOne& ask, const std::string& xid, int backend) {
  auto status = ask(kStatus, {xid});
  if (status == "in progress") {
    ask(kEndAbandoned, {std::to_string(backend), xid});
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    for (;;) {
      status = ask(kStatus, {xid});
      if (status != "in progress" || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kEndPoll);
    }
  }
  return status;
}

void settle_lost_commit(const std::string& xid, bool wrote_unasked, int backend, const std::string& reason) {
  const std::string cause = one_line(reason);
  if (xid.empty()) {
    // Nothing this transaction did gave it an id: there was nothing to
    // store, and the commit changes nothing whatever became of it.
    if (!wrote_unasked) return;
    log_line("db", "the answer to a COMMIT was lost (" + cause + "); the transaction had no id to look it up by");
    throw CommitOutcomeUnknown("The connection to the database broke during COMMIT (" + cause +
                               "), and whether the transaction was stored can't be told.");
  }
  std::optional<std::string> status;
  std::string why;
  try {
    status = look_up(xid, backend);
  } catch (const std::exception& e) {
    why = one_line(e.what());
  }
  log_line("db", "the answer to the COMMIT of transaction " + xid + " (server process " + std::to_string(backend) +
                     ") was lost (" + cause + "); the database says: " + (status ? *status : why.empty() ? "nothing" : why));
  if (status == "committed") return;
  if (status == "aborted")
    throw CommitNotRecorded("The connection to the database broke during COMMIT (" + cause +
                            "), and the database did not store the transaction.");
  throw CommitOutcomeUnknown("The connection to the database broke during COMMIT (" + cause +
                             "), and whether the transaction was stored can't be told" +
                             (why.empty() ? "." : ": " + why));
}

}  // namespace corvance::db
