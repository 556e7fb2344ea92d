/*
 * Moves a database schema along a chain of revisions, or writes the same steps out as an SQL
 * script. Upgrades, downgrades and scripts first rebuild and check the chain, then turn the wanted
 * revision into an index in it. A live run reads the version row, calls the revision functions
 * between that row and the target through LiveOps, and moves the row after each one, so schema and
 * row commit or roll back together. A script calls the same functions through ScriptOps, which
 * collects text. A lost connection has its own exception type, because a COMMIT without an answer
 * leaves the outcome open.
 */
#include "db/migrations/runner.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "core/env.h"
#include "core/log.h"
#include "db/migrations/revisions.h"
#include "db/connection.h"
#include "db/session.h"

namespace corvance::migrations {

namespace {

// The word that downgrade_to takes, like an empty string, to mean the state before the first
// revision.
constexpr std::string_view kBase = "base";

// The table name comes from a History, never from outside input.
std::string create_version_table(const std::string& table) {
  // For "alembic_version" the constraint is named alembic_version_pkc. The primary key rules out
  // duplicates but not a second row; read_stamp checks for that.
  return "CREATE TABLE " + table + " (\n"
         "    version_num VARCHAR(32) NOT NULL,\n"
         "    CONSTRAINT " + table + "_pkc PRIMARY KEY (version_num)\n"
         ")";
}

// The history used by the overloads that take none.
const History& shop() { return shop_history(); }

// ---------------------------------------------------------------- the chain

// The revisions from the first to the head, linked by their parents. Checked
// on every call: one root, every parent known, no branches, nothing orphaned.
std::vector<const Revision*> ordered_chain(const History& history = shop()) {
  const auto& all = history.revisions;
  // Maps a parent's id to the one revision that names it, so the walk below can go from parent to
  // child. The keys are views into the revisions' own text.
  std::map<std::string_view, const Revision*> by_parent;
  std::map<std::string_view, const Revision*> by_id;
  const Revision* root = nullptr;
  for (const Revision* r : all) {
    // emplace leaves an existing entry alone and returns false, which is how a duplicate id shows.
    if (!by_id.emplace(r->revision, r).second)
      throw MigrationError("Revision " + std::string(r->revision) + " is defined twice.");
    if (!r->down_revision) {
      if (root) throw MigrationError("The revision chain has more than one first revision.");
      root = r;
    } else if (!by_parent.emplace(*r->down_revision, r).second) {
      // Two revisions with the same parent would make the order ambiguous, so a fork is refused,
      // not resolved.
      throw MigrationError("The revision chain has more than one head (branch at " +
                           std::string(*r->down_revision) + ").");
    }
  }
  if (!root) throw MigrationError("The revision chain has no first revision.");
  std::vector<const Revision*> chain{root};
  // Starts at the root and keeps asking who names the last revision as parent. With A as root, B
  // after A and C after B, the lookups give B, C and then nothing, so the chain is A, B, C.
  for (auto it = by_parent.find(root->revision); it != by_parent.end();
       it = by_parent.find(it->second->revision))
    chain.push_back(it->second);
  // The walk misses revisions whose parent is unknown, and also a group that only name each other
  // in a loop; either way the count falls short.
  if (chain.size() != all.size())
    throw MigrationError("The revision chain is broken: some revisions name an unknown parent.");
  return chain;
}

// Position of `rev` in the chain, or -1.
int position(const std::vector<const Revision*>& chain, std::string_view rev) {
  // An index in the chain serves as the measure of "older" and "newer" in the rest of the code.
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (chain[i]->revision == rev) return static_cast<int>(i);
  return -1;
}

// For callers that must not go on with -1, which elsewhere also stands for a database before its
// first revision.
int require_position(const std::vector<const Revision*>& chain, const std::string& rev) {
  int i = position(chain, rev);
  if (i < 0) throw MigrationError("Can't locate revision identified by '" + rev + "'.");
  return i;
}

// ------------------------------------------------------------ the database

std::string resolve_url(const std::string& url) {
  // An explicit URL wins over the environment, and a DATABASE_URL set to nothing counts as unset.
  if (!url.empty()) return url;
  const char* v = std::getenv("DATABASE_URL");
  if (!v || !*v) throw MigrationError("DATABASE_URL is not set.");
  return v;
}

// libpq's message without its trailing newline.
std::string trimmed(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// Without a result, as when sending failed, the text comes from the connection and the SQLSTATE is
// empty. Call it before PQclear, since the fields it reads belong to the result.
db::DbError error_of(PGresult* r, PGconn* c) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return db::DbError(trimmed(primary ? primary : PQerrorMessage(c)), state ? state : "");
}

// The database went silent on the run's connection: the whole run stops
// with a sentence of its own, never retried and never wrapped as a
// revision's failure.
class Silent : public db::DbError {
 public:
  // 08006 is PostgreSQL's connection_failure, the code a failed connect carries below too. As a
  // DbError, a Silent must be caught ahead of the base class wherever the two are treated
  // differently.
  explicit Silent(const std::string& message) : db::DbError(message, "08006") {}
};

// One unpooled connection, closed when the run ends, whatever the outcome.
// Its statements are waited on as the pool's are: a long one the database
// is at work on runs to its end, a silent one ends the run.
class Connection {
 public:
  // A constructor that throws gets no destructor call, so the failed handle is closed here by
  // hand, after its message has been read. libpq accepts a null handle in PQstatus and PQfinish.
  explicit Connection(const std::string& url) : c_(db::connect(url)) {
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string msg = db::hide_password(trimmed(c_ ? PQerrorMessage(c_) : "out of memory"), url);
      PQfinish(c_);
      throw db::DbError("cannot connect to the database: " + msg, "08006");
    }
    check_.ask = db::connect_params(url);
    // ADD VALUE IF NOT EXISTS and friends report skips as notices; they are
    // expected and would only clutter the output.
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
  }
  ~Connection() { PQfinish(c_); }
  int backend() const { return PQbackendPID(c_); }
  bool broken() const { return PQstatus(c_) != CONNECTION_OK; }
  std::string address() const { return db::address_of(c_); }
  // Not copyable, because two owners would both call PQfinish on the same handle.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What the connection is used for, as the sentence of a silent database
  // tells it (" during the schema upgrade"), and what that sentence adds.
  void doing(std::string what, std::string then) {
    // Both texts are read only when exec reports silence, so set them before the statement they
    // describe.
    doing_ = std::move(what);
    then_ = std::move(then);
  }

  // A cell is nullopt for SQL NULL; affected is 0 for commands that report no count.
  struct Rows {
    std::vector<std::vector<std::optional<std::string>>> rows;
    long long affected = 0;
  };

  // Sends one statement, waits for its last result and copies it out, so no caller has to free a
  // PGresult. Any status other than a finished command or a row set throws.
  Rows exec(std::string_view sql, const std::vector<std::string>& params = {}) {
    // libpq needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    int sent;
    if (params.empty()) {
      sent = PQsendQuery(c_, text.c_str());
    } else {
      std::vector<const char*> values;
      // The pointers refer to params, which outlives the send. Values travel as text and the
      // server works out their types.
      for (const auto& p : params) values.push_back(p.c_str());
      sent = PQsendQueryParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    }
    std::string silence;
    // A failed send leaves r null and silence empty, so it is reported further down with the
    // connection's own message.
    PGresult* r = sent == 1 ? db::last_result(c_, check_, &silence) : nullptr;
    if (!silence.empty()) {
      PQclear(r);
      throw Silent("The database at " + db::address_of(c_) + " stopped answering" + doing_ + " (" + silence +
                   ")." + then_);
    }
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      // Built before PQclear, which frees the text it is made from.
      auto err = error_of(r, c_);
      PQclear(r);
      throw err;
    }
    Rows out;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::optional<std::string>> row;
      // PQgetvalue returns an empty string for NULL, so PQgetisnull has to be asked to keep the
      // two apart.
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? std::nullopt
                                           : std::optional<std::string>(PQgetvalue(r, i, j)));
      out.rows.push_back(std::move(row));
    }
    // The count comes as text: "1" after an UPDATE of one row, empty after CREATE TABLE or BEGIN.
    const char* n = PQcmdTuples(r);
    out.affected = (n && *n) ? std::atoll(n) : 0;
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
  db::AnswerCheck check_;
  std::string doing_, then_;
};

// Passes a revision's statements to the run's connection, and so into its open transaction. It
// holds a reference and must not outlive the connection.
class LiveOps : public Ops {
 public:
  explicit LiveOps(Connection& c) : c_(c) {}
  void execute(std::string_view sql) override { c_.exec(sql); }
  void execute(std::string_view sql, const std::vector<std::string>& params) override {
    c_.exec(sql, params);
  }
  std::optional<std::string> scalar(std::string_view sql) override {
    auto r = c_.exec(sql);
    // No row gives nullopt here; a NULL cell is already nullopt in the row.
    if (r.rows.empty() || r.rows[0].empty()) return std::nullopt;
    return r.rows[0][0];
  }

 private:
  Connection& c_;
};

// The version row, read inside the run's transaction (or on its own).
struct Stamp {
  // The table can exist without a revision: undoing the first revision deletes the row but keeps
  // the table.
  bool table = false;
  std::optional<std::string> revision;
};

Stamp read_stamp(Connection& c, const std::string& table) {
  Stamp s;
  // to_regclass gives NULL for a missing table, where selecting from it would raise an error and
  // abort the surrounding transaction. A true boolean arrives as the text "t".
  auto t = c.exec("SELECT to_regclass($1) IS NOT NULL", {table});
  s.table = t.rows.at(0).at(0) == std::optional<std::string>("t");
  if (!s.table) return s;
  auto r = c.exec("SELECT version_num FROM " + table);
  if (r.rows.size() > 1)
    throw MigrationError("The version table " + table + " holds more than one row.");
  if (!r.rows.empty()) s.revision = r.rows[0][0];
  return s;
}

// Moves the version row from `from` to `to` (either may be none); exactly one
// row must match the previous revision.
void write_stamp(Connection& c, const std::string& table, const std::optional<std::string>& from,
                 const std::optional<std::string>& to) {
  Connection::Rows r;
  // Going from nothing to A inserts A, from A to B updates the row that holds A, and from A to
  // nothing deletes it.
  if (!from && to) {
    r = c.exec("INSERT INTO " + table + " (version_num) VALUES ($1)", {*to});
  } else if (from && to) {
    r = c.exec("UPDATE " + table + " SET version_num = $1 WHERE version_num = $2", {*to, *from});
  } else if (from) {
    r = c.exec("DELETE FROM " + table + " WHERE version_num = $1", {*from});
  } else {
    return;
  }
  // If another run has moved the row meanwhile, the WHERE matches nothing and the count is 0. The
  // exception makes in_one_transaction roll back the schema changes as well.
  if (r.affected != 1)
    throw MigrationError("The version table no longer holds revision " + from.value_or("(none)") +
                         "; the run was undone.");
}

// Gives, for example, "c9e0a4b37d61 (register_cash_management)".
std::string describe(const Revision& r) {
  return std::string(r.revision) + " (" + std::string(r.slug) + ")";
}

constexpr const char* kCheckAndRetry = "; check the database server and the network to it, then try again.";

// What became of a run whose COMMIT went out and whose answer never came:
// asked on a new connection, by the transaction's id (nullopt: it wrote
// nothing), of the database; a sentence to follow the one on the loss.
std::string commit_outcome(const std::string& url, const std::string& what, const std::optional<std::string>& xid,
                           int backend) {
  if (!xid) return " The " + what + " had written nothing, so nothing of it was lost" + kCheckAndRetry;
  std::optional<std::string> status;
  std::string why;
  try {
    // Needs a connection of its own, as the one that sent the COMMIT is lost.
    Connection look(url);
    look.doing(" while it was asked how the schema " + what + " ended", "");
    status = db::transaction_status(
        [&](const char* sql, const db::Params& params) -> std::optional<std::string> {
          // exec takes plain strings, so a null parameter is passed on as an empty one.
          std::vector<std::string> values;
          for (const auto& p : params) values.push_back(p.value_or(""));
          auto r = look.exec(sql, values);
          if (r.rows.empty() || r.rows[0].empty()) return std::nullopt;
          return r.rows[0][0];
        },
        *xid, backend);
  } catch (const std::exception& e) {
    // A failure to ask becomes part of the sentence and is not thrown, so the caller still reports
    // the original loss.
    why = "the database could not be asked: " + trimmed(e.what());
  }
  // An empty status equals neither word and falls through to the answer that the outcome can't be
  // told.
  if (status == "committed")
    return " The database says the " + what +
           " was committed all the same; check the database server and the network to it, then start again.";
  if (status == "aborted") return " The database says the " + what + " was not committed" + kCheckAndRetry;
  if (why.empty())
    why = status ? "the database says it is still " + *status : "the database no longer knows the transaction";
  return " Whether the " + what + " was committed can't be told (" + why + ")" + kCheckAndRetry;
}

// The run's COMMIT. Its answer lost, the sentence says what the database
// did with the run, never "nothing committed" by default.
void commit(Connection& c, const std::string& url, const std::string& what) {
  // The id has to be fetched before COMMIT: afterwards the transaction is over, and on a lost
  // connection nothing can be asked.
  const std::optional<std::string> xid = c.exec(db::kAskTransactionId).rows.at(0).at(0);
  const int backend = c.backend();
  // Clears the "Nothing was committed" ending that in_one_transaction set, which can't be claimed
  // once COMMIT is sent.
  c.doing(" during the schema " + what, "");
  try {
    c.exec("COMMIT");
  } catch (const Silent& e) {
    throw Silent(e.what() + commit_outcome(url, what, xid, backend));
  } catch (const db::DbError& e) {
    if (!c.broken()) throw;  // refused by the database: rolled back, as its error says
    std::string cause = trimmed(e.what());
    // Keeps the first line only, because libpq may add lines of hints that would not fit inside
    // the parentheses.
    cause = cause.substr(0, cause.find('\n'));
    throw Silent("The connection to the database at " + c.address() + " broke during the schema " + what + " (" +
                 cause + ")." + commit_outcome(url, what, xid, backend));
  }
}

// Runs `body` inside one transaction on a fresh connection; any failure
// rolls everything back and reaches the caller.
template <class F>
void in_one_transaction(const std::string& url, const std::string& what, F&& body) {
  // Resolved once, so that a check after a lost COMMIT asks the same database.
  const std::string target = resolve_url(url);
  Connection c(target);
  c.doing(" during the schema " + what, " Nothing of the " + what + " was committed" + kCheckAndRetry);
  // Stands outside the try block, since there is nothing to roll back if BEGIN itself fails.
  c.exec("BEGIN");
  try {
    body(c);
    commit(c, target, what);
  } catch (...) {
    // The inner try keeps a failing ROLLBACK from replacing the first error, which the throw below
    // passes on.
    try {
      c.exec("ROLLBACK");
    } catch (...) {
      // The connection closes anyway, which rolls back.
    }
    throw;
  }
}

void apply_upgrade(Connection& c, const History& history, const std::vector<const Revision*>& chain,
                   int target) {
  Stamp s = read_stamp(c, history.version_table);
  // -1 can mean no revision yet or one missing from the chain; the next test tells them apart by
  // s.revision.
  int from = s.revision ? position(chain, *s.revision) : -1;
  if (s.revision && from < 0)
    throw MigrationError("The database is at revision " + *s.revision +
                         ", which this build does not know; it was made by a newer version.");
  if (from > target)
    throw MigrationError("The database is at revision " + *s.revision + ", beyond " +
                         std::string(chain[target]->revision) + "; downgrade instead.");
  // Nothing has been written at this point, so a database that is up to date goes through an empty
  // transaction.
  if (from == target) return;
  if (!s.table) c.exec(create_version_table(history.version_table));
  LiveOps ops(c);
  std::optional<std::string> at = s.revision;
  // A database at index 2 with target 5 runs 3, 4 and 5; one without a revision starts from -1 and
  // runs 0 to 5.
  for (int i = from + 1; i <= target; ++i) {
    const Revision& r = *chain[i];
    if (history.log_progress)
      log_line("migrate", "Running upgrade " + at.value_or("") + " -> " + std::string(r.revision) +
                              ", " + std::string(r.message));
    try {
      // Silent comes first among the handlers because it is a DbError too and would otherwise be
      // wrapped as this revision's failure.
      r.upgrade(ops);
    } catch (const Silent&) {
      throw;
    } catch (const db::DbError& e) {
      throw db::DbError("Revision " + describe(r) + " failed: " + e.what(), e.sqlstate());
    }
    std::optional<std::string> next{std::string(r.revision)};
    // at must hold what the row says now, so it moves on only after the row has been written.
    write_stamp(c, history.version_table, at, next);
    at = next;
  }
}

// Writes what a revision would run instead of running it.
class ScriptOps : public Ops {
 public:
  // Appends to the caller's string, into which upgrade_sql also writes its own lines between the
  // statements.
  explicit ScriptOps(std::string& out) : out_(out) {}
  void execute(std::string_view sql) override { emit(std::string(sql)); }
  void execute(std::string_view sql, const std::vector<std::string>& params) override {
    // Substitute $n from the highest index down so $1 doesn't eat $10.
    std::string text(sql);
    // The test is made before the decrement, so the unsigned index stops at 0 without wrapping;
    // two parameters give $2, then $1.
    for (std::size_t i = params.size(); i-- > 0;) {
      std::string marker = "$" + std::to_string(i + 1);
      for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos)) {
        std::string lit = literal(params[i]);
        text.replace(pos, marker.size(), lit);
        // Steps over the inserted text; otherwise a value that contains its own marker would be
        // replaced without end.
        pos += lit.size();
      }
    }
    emit(text);
  }
  // There is no database to answer, and a made-up value could steer the revision wrongly, so the
  // script is given up.
  std::optional<std::string> scalar(std::string_view) override {
    throw MigrationError("Revision " + revision +
                         " reads from the database and cannot be written as an offline script.");
  }
  void emit(const std::string& sql) { out_ += sql + ";\n\n"; }
  // Doubles single quotes: O'Neil becomes 'O''Neil'. Backslashes stay as they are, which fits
  // PostgreSQL's default string syntax.
  static std::string literal(const std::string& v) {
    std::string q = "'";
    for (char ch : v) q += (ch == '\'') ? std::string("''") : std::string(1, ch);
    return q + "'";
  }
  // Set by upgrade_sql before each revision, so that scalar can name the one that failed.
  std::string revision;

 private:
  std::string& out_;
};

}  // namespace

// ------------------------------------------------------------- public API

void upgrade_head(const std::string& url) { upgrade_to(url, head_revision()); }

void upgrade_head(const History& history, const std::string& url) {
  // The chain is checked before a connection is opened, so a faulty one never reaches the
  // database. It holds at least the root, so target is 0 or more.
  auto chain = ordered_chain(history);
  int target = static_cast<int>(chain.size()) - 1;
  in_one_transaction(url, "upgrade", [&](Connection& c) { apply_upgrade(c, history, chain, target); });
}

void upgrade_head() {
  // Comes first because the empty URL below makes resolve_url read DATABASE_URL.
  env::load_default_env_file();
  upgrade_head(std::string());
}

void upgrade_to(const std::string& url, const std::string& revision) { upgrade_to(shop(), url, revision); }

void upgrade_to(const History& history, const std::string& url, const std::string& revision) {
  auto chain = ordered_chain(history);
  // An unknown revision throws here, before any connection.
  int target = require_position(chain, revision);
  in_one_transaction(url, "upgrade", [&](Connection& c) { apply_upgrade(c, history, chain, target); });
}

void downgrade_to(const std::string& url, const std::string& revision) {
  downgrade_to(shop(), url, revision);
}

void downgrade_to(const History& history, const std::string& url, const std::string& revision) {
  auto chain = ordered_chain(history);
  // -1 lies before the root, so the loop below then undoes the root too.
  int target = (revision.empty() || revision == kBase) ? -1 : require_position(chain, revision);
  in_one_transaction(url, "downgrade", [&](Connection& c) {
    Stamp s = read_stamp(c, history.version_table);
    // A database without a revision is already at the base, so only a real target is an error.
    if (!s.revision) {
      if (target >= 0)
        throw MigrationError("The database has no revision; it cannot go down to " + revision +
                             ".");
      return;
    }
    int from = require_position(chain, *s.revision);
    if (target > from)
      throw MigrationError("The database is at revision " + *s.revision + ", below " + revision +
                           "; upgrade instead.");
    LiveOps ops(c);
    // From index 5 to target 2 this undoes 5, 4 and 3 and leaves 2 applied; with equal indexes it
    // does nothing.
    for (int i = from; i > target; --i) {
      const Revision& r = *chain[i];
      if (history.log_progress)
        log_line("migrate", "Running downgrade " + std::string(r.revision) + " -> " +
                                std::string(r.down_revision.value_or("")) + ", " +
                                std::string(r.message));
      try {
        r.downgrade(ops);
      } catch (const Silent&) {
        throw;
      } catch (const db::DbError& e) {
        throw db::DbError("Downgrade of revision " + describe(r) + " failed: " + e.what(),
                          e.sqlstate());
      }
      // Stays empty for the root, which makes write_stamp delete the row.
      std::optional<std::string> prev;
      if (r.down_revision) prev = std::string(*r.down_revision);
      write_stamp(c, history.version_table, std::string(r.revision), prev);
    }
  });
}

std::optional<std::string> current_revision(const std::string& url) {
  return current_revision(shop(), url);
}

// Returns nullopt for a missing version table as well as an empty one. The value is not looked up
// in the chain, so it may be a revision this build does not have.
std::optional<std::string> current_revision(const History& history, const std::string& url) {
  Connection c(resolve_url(url));
  c.doing(" while its schema revision was read", "");
  return read_stamp(c, history.version_table).revision;
}

const History& shop_history() {
  // The name and the version_num column match Alembic's default version table. The object is built
  // once and lives as long as the program, so the references handed out stay valid.
  static const History h{"alembic_version", all_revisions(), true};
  return h;
}

std::string head_revision() { return head_revision(shop()); }

std::string head_revision(const History& history) { return std::string(ordered_chain(history).back()->revision); }

std::vector<const Revision*> revisions_in_order(const History& history) { return ordered_chain(history); }

// A yes-or-no question that does not throw: a broken chain also answers false.
bool known_revision(const std::string& revision) {
  try {
    if (revision.empty()) return false;
    return position(ordered_chain(), revision) >= 0;
  } catch (...) {
    return false;
  }
}

// Oldest first, as copies of the ids.
std::vector<std::string> revision_chain() {
  std::vector<std::string> ids;
  for (const Revision* r : ordered_chain()) ids.emplace_back(r->revision);
  return ids;
}

std::string upgrade_sql(const std::optional<std::string>& from, const std::string& to) {
  return upgrade_sql(shop(), from, to);
}

// from is the revision the target database is taken to be at; without it the script starts from
// nothing and creates the version table. No connection is opened.
std::string upgrade_sql(const History& history, const std::optional<std::string>& from, const std::string& to) {
  const std::string& table = history.version_table;
  auto chain = ordered_chain(history);
  int start = from ? require_position(chain, *from) : -1;
  int target = require_position(chain, to);
  // Equal positions pass and give a script with only BEGIN and COMMIT. from is set whenever this
  // throws, because start would otherwise be -1.
  if (start > target)
    throw MigrationError("Revision " + *from + " is beyond " + to + "; nothing to upgrade.");
  std::string out = "BEGIN;\n\n";
  ScriptOps ops(out);
  if (!from) ops.emit(create_version_table(table));
  std::optional<std::string> at = from;
  for (int i = start + 1; i <= target; ++i) {
    const Revision& r = *chain[i];
    ops.revision = describe(r);
    out += "-- Running upgrade " + at.value_or("") + " -> " + std::string(r.revision) + "\n\n";
    // If the revision throws, the text collected so far is dropped with the local string, so no
    // half script is returned.
    r.upgrade(ops);
    std::string next(r.revision);
    // Without from, the first revision inserts the version row and later ones update it: three
    // revisions give one INSERT and two UPDATEs.
    if (at)
      ops.emit("UPDATE " + table + " SET version_num=" + ScriptOps::literal(next) + " WHERE " + table +
               ".version_num = " + ScriptOps::literal(*at));
    else
      ops.emit("INSERT INTO " + table + " (version_num) VALUES (" + ScriptOps::literal(next) + ")");
    at = next;
  }
  out += "COMMIT;\n";
  return out;
}

}  // namespace corvance::migrations
