// How statements reach the server: a text is prepared on a connection the
// second time it is seen, and statements whose results can wait (defer,
// prefetch) travel with the next one sent, several to one exchange in
// libpq's pipeline mode, the transaction's BEGIN and COMMIT included.
#include <cctype>
#include <utility>

#include "db/connection.h"

namespace corvance::db {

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

// The first word of a statement, lower-cased (at most 9 letters).
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && word.size() < 9)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++])));
  return word;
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
  Values values;
  Plan plan;  // how it goes; BEGIN and COMMIT go plain
  // Asks the server to send its answers so far before it runs this query
  // (they travel in the same exchange all the same).
  bool flush_before = false;
};

// The first result of each of a pipeline's queries (null where none came),
// read up to its sync; false when the connection could not finish it.
bool read_pipeline(Connection& c, std::vector<PGresult*>& firsts) {
  PGconn* pg = c.pg;
  const auto next = [&] {
    await_answer(c);
    return PQgetResult(pg);
  };
  for (auto& first : firsts) {
    first = next();
    if (!first) return false;
    note_result_size(c, first);
    // Each query's results end with a null.
    while (PGresult* more = next()) {
      PQclear(more);
      if (PQstatus(pg) != CONNECTION_OK) return false;
    }
  }
  PGresult* sync = next();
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
    if (q.flush_before && !(ok = PQsendFlushRequest(pg) == 1)) break;
    if (!p.prepare_as.empty()) {
      ok = PQsendPrepare(pg, p.prepare_as.c_str(), q.text.c_str(), 0, nullptr) == 1 &&
           PQsendQueryPrepared(pg, p.prepare_as.c_str(), n, q.values.data(), q.values.lengths_or_null(),
                               q.values.formats_or_null(), 0) == 1;
      sent.push_back({i, p.prepare_as});
    } else if (p.name) {
      ok = PQsendQueryPrepared(pg, p.name->c_str(), n, q.values.data(), q.values.lengths_or_null(),
                               q.values.formats_or_null(), 0) == 1;
    } else {
      ok = PQsendQueryParams(pg, q.text.c_str(), n, nullptr, q.values.data(), q.values.lengths_or_null(),
                             q.values.formats_or_null(), 0) == 1;
    }
    note_statement_size(c, q.values.bytes);
    sent.push_back({i, {}});
  }
  ok = ok && PQpipelineSync(pg) == 1;
  std::vector<PGresult*> firsts(sent.size(), nullptr);
  const bool finished = ok && read_pipeline(c, firsts);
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

}  // namespace

bool may_write(std::string_view sql) {
  const std::string word = first_word(sql);
  // A cursor is declared over a query that writes nothing (PostgreSQL
  // refuses one that does), and fetching from it or closing it writes nothing.
  return word != "select" && word != "savepoint" && word != "release" && word != "rollback" &&
         word != "set" && word != "show" && word != "declare" && word != "fetch" && word != "close";
}

namespace {
std::atomic<int> g_large_buffers{0};

// One of the few kept with a grown buffer, or closed when given back.
void keep_or_retire(Connection& c) {
  int kept = g_large_buffers.load(std::memory_order_relaxed);
  while (kept < kLargeBuffersKept)
    if (g_large_buffers.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed)) {
      c.large_buffer = true;
      return;
    }
  c.retire = true;
}
}  // namespace

Connection::~Connection() {
  let_go();
  if (large_buffer) g_large_buffers.fetch_sub(1, std::memory_order_relaxed);
  const bool lost = pg && pooled && PQstatus(pg) == CONNECTION_BAD;
  if (pg) PQfinish(pg);
  if (lost) pool::connection_lost();
}

void note_statement_size(Connection& c, std::size_t bytes) {
  if (bytes <= kLargeStatement || c.large_buffer) return;
  keep_or_retire(c);
}

void note_result_size(Connection& c, const PGresult* r) {
  // Cheap to ask for any result; only a large one has its rows measured.
  if (!r || c.large_buffer || PQresultMemorySize(r) <= kLargeStatement) return;
  const int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    std::size_t row = 0;
    for (int k = 0; k < cols; ++k) row += static_cast<std::size_t>(PQgetlength(r, i, k));
    if (row > kLargeStatement) return keep_or_retire(c);
  }
}
// One statement on a connection: prepared where due, one exchange.
PGresult* run_one(Connection& c, const std::string& text, const Values& values, bool eager) {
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
  note_statement_size(c, values.bytes);
  const int sent = p.name ? PQsendQueryPrepared(c.pg, p.name->c_str(), n, values.data(), values.lengths_or_null(),
                                                values.formats_or_null(), 0)
                          : PQsendQueryParams(c.pg, text.c_str(), n, nullptr, values.data(),
                                              values.lengths_or_null(), values.formats_or_null(), 0);
  r = sent == 1 ? last_result(c) : PQmakeEmptyPGresult(c.pg, PGRES_FATAL_ERROR);
  if (r && PQresultStatus(r) == PGRES_FATAL_ERROR) note_failure(c, r);
  return r;
}

const Result& Deferred::result() const {
  if (!result_) throw std::logic_error("a deferred statement was read before it ran");
  return *result_;
}

std::shared_ptr<const Deferred> Session::defer(std::string_view sql, Params params) {
  if (autocommit_) throw std::logic_error("statements can't be deferred in an autocommit session");
  param_values(params);  // a value that can't be sent is refused here, not with the exchange
  auto out = std::make_shared<Deferred>();
  queued_.push_back({std::string(sql), std::move(params), out, false, {}, {}});
  return out;
}

std::shared_ptr<const Deferred> Session::defer(std::string_view sql, Params params, std::string reread,
                                               Params reread_params) {
  auto out = defer(sql, std::move(params));
  queued_.back().reread = std::move(reread);
  queued_.back().reread_params = std::move(reread_params);
  return out;
}

void Session::reread_lost(std::vector<Queued>& queued, bool stored, const std::string& xid,
                          const std::string& cause) {
  const auto unknown = [&] {
    return stored ? CommitOutcomeUnknown("The transaction " + xid + " was stored, but the answers of its statements "
                                         "were lost (" + cause + ").")
                  : CommitOutcomeUnknown("The connection to the database broke during COMMIT (" + cause +
                                         "), and whether the transaction was stored can't be told.");
  };
  // Without the database's word, the rows say it: seen from another
  // connection, the transaction that wrote them is stored.
  bool seen = stored;
  for (auto& q : queued) {
    if (q.out->result_) continue;  // answered before the break
    const bool waited_on = q.out.use_count() > 1;
    if (!waited_on && seen) continue;
    if (q.reread.empty()) {
      if (waited_on) throw unknown();
      continue;
    }
    Result rows;
    try {
      rows = read_once(q.reread, q.reread_params);
    } catch (const std::exception&) {
      throw unknown();
    }
    if (rows.empty()) throw unknown();
    seen = true;
    if (waited_on) q.out->result_ = std::move(rows);
  }
  if (!seen) throw unknown();
}

void Session::prefetch(std::string_view sql, Params params) {
  if (autocommit_) return;  // nothing to travel with
  param_values(params);
  queued_.push_back({std::string(sql), std::move(params), std::make_shared<Deferred>(), true, {}, {}});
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
  std::vector<Values> values;
  if (sql) values.push_back(param_values(*params));
  std::vector<Queued> queued = std::move(queued_);
  queued_.clear();
  for (const auto& q : queued) values.push_back(param_values(q.params));
  bool writes = sql && may_write(*sql);
  for (const auto& q : queued) writes = writes || may_write(q.sql);
  // Until the transaction has an id, it is asked for after what may write:
  // one more statement in the same exchange.
  const bool ask = writes && xid_.empty();
  // A pooled connection the server has closed (a restart, say) shows at the
  // BEGIN; it is dropped and a fresh one taken, once. Nothing ran then.
  for (int attempt = 0;; ++attempt) {
    const bool opening = conn_ == nullptr;
    std::unique_ptr<Connection> fresh;
    if (opening) fresh = pool::acquire();
    Connection& c = opening ? *fresh : *conn_;
    std::vector<Query> qs;
    qs.reserve(queued.size() + 4);
    if (opening) qs.push_back({"BEGIN", {}, {}});
    for (std::size_t i = 0; i < queued.size(); ++i)
      qs.push_back({queued[i].sql, values[i + (sql ? 1 : 0)], plan_for(c, queued[i].sql, false)});
    if (sql) qs.push_back({*sql, values[0], plan_for(c, *sql, false)});
    if (ask) qs.push_back({kAskTransactionId, {}, plan_for(c, kAskTransactionId, true)});
    // The server sends its answers to what came before the COMMIT, the id
    // among them, before it commits: a connection that breaks during the
    // COMMIT leaves the rows and the id to settle it by.
    if (commit) qs.push_back({"COMMIT", {}, {}, true});
    std::vector<PGresult*> results;
    // Taken while the connection stands: libpq forgets it once it breaks.
    const int backend = PQbackendPID(c.pg);
    const bool finished = run_pipeline(c, qs, results);
    const bool dead = PQstatus(c.pg) != CONNECTION_OK;
    std::size_t k = 0;
    if (opening) {
      PGresult* begin = results[k++];
      // With the COMMIT on board, a BEGIN that got no answer at all may
      // still have run with all the rest; only the server's own refusal
      // (its farewell on a connection it closed) says nothing ran.
      const bool begun = begin && !failed(begin);
      if (!begun || (!finished && !commit)) {
        for (std::size_t i = k; i < results.size(); ++i) PQclear(results[i]);
        // The server's own refusal carries its SQLSTATE; libpq's report of
        // a broken connection does not.
        const bool refused = begin && failed(begin) && PQresultErrorField(begin, PG_DIAG_SQLSTATE);
        std::optional<DbError> err;
        if (begin && failed(begin)) {
          err = statement_error(begin, c.pg);  // frees it
        } else {
          PQclear(begin);
          err = DbError(trim_message(PQerrorMessage(c.pg)), dead ? "08006" : "");
        }
        const bool stalled = fresh->stalled;  // not a leftover: the database is silent now
        if (finished && !dead) {
          pool::give_back(std::move(fresh));
        } else {
          fresh.reset();  // half-way through an exchange: never reused
          pool::give_back(nullptr);
        }
        if (dead && attempt == 0 && !stalled && (!commit || refused)) continue;
        // The transaction is new: it has no id to look up, only the rows
        // it wrote.
        if (commit && dead && !refused && writes) {
          if (sql) settle_lost_commit("", true, backend, err->what());  // can't tell
          transaction_over();
          reread_lost(queued, false, "", err->what());
          return std::nullopt;
        }
        throw *err;
      }
      PQclear(begin);
      conn_ = fresh.release();
    }
    // The statements' results in order; the first failure is the one to
    // report, and what came after it was skipped.
    std::optional<DbError> err;
    bool unanswered = false;  // a statement's answer never came
    std::optional<Result> last;
    // On a connection that broke, libpq stands in for the first answer that
    // never came with a failure of its own, which carries no SQLSTATE: the
    // server refused nothing, and may have run it all, COMMIT included.
    const auto lost = [&](PGresult* r) {
      return !r || (dead && failed(r) && !PQresultErrorField(r, PG_DIAG_SQLSTATE));
    };
    const std::size_t statements = queued.size() + (sql ? 1 : 0);
    for (std::size_t i = 0; i < statements; ++i, ++k) {
      PGresult* r = results[k];
      if (err || lost(r)) {
        PQclear(r);
        if (!err) {
          err = DbError(trim_message(PQerrorMessage(conn_->pg)), dead ? "08006" : "");
          unanswered = true;
        }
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
    if (ask) {
      // NULL: nothing written yet after all (an update that matched no row).
      PGresult* r = results[k++];
      if (r && PQresultStatus(r) == PGRES_TUPLES_OK) {
        if (PQntuples(r) == 1 && !PQgetisnull(r, 0, 0)) xid_ = PQgetvalue(r, 0, 0);
        PQclear(r);
      } else if (err) {
        PQclear(r);
      } else if (!lost(r)) {
        err = statement_error(r, conn_->pg);  // it fails as any statement would
      } else {
        PQclear(r);
        err = DbError(trim_message(PQerrorMessage(conn_->pg)), dead ? "08006" : "");
        unanswered = true;  // the id, asked for, never came
      }
    }
    PGresult* committed = commit ? results[k] : nullptr;
    if (!commit) {
      if (!finished && !err) err = DbError(trim_message(PQerrorMessage(conn_->pg)), "08006");
      if (err) {
        if (!finished || dead) release(false);  // the connection is gone, and the transaction with it
        else failed_ = true;  // aborted: only a rollback (to a savepoint) may follow
        throw *err;
      }
      return last;
    }
    // The COMMIT's answer, and what to make of its absence.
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
    const bool broken = !finished || dead;
    if (!broken && PQtransactionStatus(done->pg) != PQTRANS_IDLE) {
      try {
        run_simple(*done, "ROLLBACK");
      } catch (...) {
      }
    }
    if (broken) {
      done.reset();
      pool::give_back(nullptr);
    } else {
      pool::give_back(std::move(done));
    }
    const std::string xid = xid_;
    const bool wrote_unasked = unasked_write_;
    transaction_over();
    // A statement the server refused: the COMMIT after it never ran (it was
    // skipped, and the transaction rolled back above or with the
    // connection).
    if (err && !unanswered) throw *err;
    if (!commit_err && !err) return last;  // the COMMIT's own answer came
    if (!broken) throw *commit_err;
    // The connection broke on the way. Answers that never came may mean
    // the COMMIT ran all the same: the database is asked.
    const std::string cause = (unanswered ? *err : commit_err ? *commit_err : DbError("connection lost")).what();
    if (unanswered) {
      // Nothing to store: neither this exchange nor one before it wrote.
      if (!writes && !wrote_unasked && xid.empty()) throw *err;
      // The id, asked for with the first writes, may have been lost with
      // them: then the rows they wrote tell what became of it.
      if (!xid.empty()) settle_lost_commit(xid, true, backend, cause);
      if (sql && !last)
        throw CommitOutcomeUnknown("The connection to the database broke during COMMIT (" + cause +
                                   "), and the answer of its last statement was lost.");
      // Stored, but the rows its statements answered with are lost with the
      // connection: read back by their keys, as anyone else sees them now.
      reread_lost(queued, !xid.empty(), xid, cause);
      return last;
    }
    settle_lost_commit(xid, wrote_unasked, backend, cause);
    return last;
  }
}

}  // namespace corvance::db
