// The pool and the session's unit-of-work rules, against the real database.
#include <gtest/gtest.h>

#include <thread>

#include "db/migrations/runner.h"
#include "db/session.h"
#include "support/db_fixture.h"

namespace corvance {
namespace {

using testing::DbTest;

class SessionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    s.exec("CREATE TABLE IF NOT EXISTS session_probe (id serial PRIMARY KEY, note text)");
    s.exec("TRUNCATE session_probe");
    s.commit();
  }
  static long long count(db::Session& s) {
    return s.exec("SELECT count(*) AS n FROM session_probe")[0]["n"].int64();
  }
};

// A repository-style writer: commits on whichever session it works in.
long long add_probe(const std::string& note, db::Session* db = nullptr) {
  return db::with_session(db, [&](db::Session& s) {
    auto id = s.exec("INSERT INTO session_probe (note) VALUES ($1) RETURNING id", note)[0]["id"].int64();
    s.commit();
    return id;
  });
}

TEST_F(SessionTest, UncommittedRowsAreIsolatedUntilCommit) {
  db::Session a, b;
  a.exec("INSERT INTO session_probe (note) VALUES ($1)", "pending");
  EXPECT_EQ(count(b), 0);
  b.commit();
  a.commit();
  EXPECT_EQ(count(b), 1);
}

TEST_F(SessionTest, CloseAndDestructionDiscardUncommittedWork) {
  {
    db::Session a;
    a.exec("INSERT INTO session_probe (note) VALUES ('dropped')");
  }
  db::Session b;
  b.exec("INSERT INTO session_probe (note) VALUES ('closed')");
  b.close();
  EXPECT_EQ(count(b), 0);
}

TEST_F(SessionTest, RepositoryCommitsGivenSessionOrOpensItsOwn) {
  db::Session mine;
  mine.exec("INSERT INTO session_probe (note) VALUES ('earlier pending')");
  add_probe("with caller's session", &mine);
  EXPECT_FALSE(mine.in_transaction());  // committed, connection given back
  db::Session other;
  EXPECT_EQ(count(other), 2);  // the caller's pending row went with it
  other.commit();

  add_probe("own session");
  EXPECT_EQ(count(other), 3);
}

TEST_F(SessionTest, ParametersTravelAsTextAndNullsStayNull) {
  db::Session s;
  auto r = s.exec("SELECT $1::numeric AS d, $2::text AS t, $3::int AS n, $4::bool AS b",
                  Decimal("12.50"), std::optional<std::string>{}, 42, true);
  EXPECT_EQ(r[0]["d"].decimal(), Decimal("12.5"));
  EXPECT_TRUE(r[0]["t"].is_null());
  EXPECT_EQ(r[0]["n"].int64(), 42);
  EXPECT_TRUE(r[0]["b"].boolean());
  // Outside input never changes the statement.
  std::string hostile = "x'); DROP TABLE session_probe; --";
  add_probe(hostile);
  EXPECT_EQ(s.exec("SELECT note FROM session_probe")[0]["note"].text(), hostile);
}

TEST_F(SessionTest, FailedStatementNeedsARollbackAndNeverCommitsSilently) {
  db::Session s;
  s.exec("INSERT INTO session_probe (note) VALUES ('lost')");
  EXPECT_THROW(s.exec("SELECT * FROM no_such_table"), db::DbError);
  // Aborted: further statements and the commit are refused, not ignored.
  EXPECT_THROW(count(s), db::DbError);
  try {
    s.commit();
    FAIL() << "commit of an aborted unit of work must throw";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "25P02");
  }
  EXPECT_EQ(count(s), 0);  // rolled back, and the session works again
  s.commit();

  s.exec("INSERT INTO session_probe (note) VALUES ('x')");
  EXPECT_THROW(s.exec("SELECT 1/0"), db::DbError);
  s.rollback();
  EXPECT_EQ(count(s), 0);
  try {
    s.exec("INSERT INTO session_probe (id, note) VALUES (1, 'a'), (1, 'b')");
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
}

// COPY loads rows in the transaction, after what was queued; values come
// back as written, a NULL stays NULL, and a refused row aborts the unit of
// work like a failed statement.
TEST_F(SessionTest, CopyLoadsRowsInTheTransactionAndItsFailureAbortsIt) {
  db::Session s;
  s.defer("INSERT INTO session_probe (id, note) VALUES (1, 'queued')", {});
  const std::vector<std::optional<std::string>> notes = {"tab\there", "line\nbreak\r", "back\\slash \\N", std::nullopt,
                                                         "\xc3\xa9t\xc3\xa9"};
  std::string rows;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    rows += std::to_string(i + 2) + '\t';
    db::copy_value(rows, notes[i] ? std::optional<std::string_view>(*notes[i]) : std::nullopt);
    rows += '\n';
  }
  s.copy_in("COPY session_probe (id, note) FROM STDIN", rows);
  const auto back = s.exec("SELECT note FROM session_probe ORDER BY id");
  ASSERT_EQ(back.size(), notes.size() + 1);
  EXPECT_EQ(back[0]["note"].text(), "queued");
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(back[i + 1]["note"].opt_str(), notes[i]) << i;
  {
    db::Session other;
    EXPECT_EQ(count(other), 0);  // not before the commit
  }
  s.commit();
  EXPECT_EQ(count(s), 6);
  s.commit();

  std::string nul;
  EXPECT_THROW(db::copy_value(nul, std::string_view("a\0b", 3)), db::DbError);
  s.exec("INSERT INTO session_probe (id, note) VALUES (10, 'lost')");
  EXPECT_THROW(s.copy_in("COPY session_probe (id, note) FROM STDIN", "11\tok\n1\tduplicate\n"), db::DbError);
  EXPECT_THROW(count(s), db::DbError);
  s.rollback();
  EXPECT_EQ(count(s), 6);
}

// Deferred statements go with the next statement sent, or with the commit,
// in the order given.
TEST_F(SessionTest, DeferredStatementsRunInOrderWithTheNextExchange) {
  db::Session s;
  auto first = s.defer("INSERT INTO session_probe (note) VALUES ($1) RETURNING id", {"first"});
  auto second = s.defer("INSERT INTO session_probe (note) VALUES ($1) RETURNING id", {"second"});
  EXPECT_FALSE(first->has_run());
  EXPECT_THROW(first->result(), std::logic_error);
  EXPECT_EQ(count(s), 2);  // carried both, ahead of itself
  EXPECT_LT(first->result()[0]["id"].int64(), second->result()[0]["id"].int64());

  auto third = s.defer("INSERT INTO session_probe (note) VALUES ($1) RETURNING id", {"third"});
  s.commit();  // with the commit, before it
  EXPECT_TRUE(third->has_run());
  db::Session other;
  EXPECT_EQ(count(other), 3);

  // Rolled back before it ran: it never runs.
  auto dropped = other.defer("INSERT INTO session_probe (note) VALUES ('dropped')", {});
  other.rollback();
  other.commit();
  EXPECT_FALSE(dropped->has_run());
  EXPECT_EQ(count(other), 3);
}

// A deferred statement that fails stops the ones after it; its error comes
// out where the exchange ran, and nothing of the unit of work is committed.
TEST_F(SessionTest, FailedDeferredStatementStopsTheRestAndCommitsNothing) {
  const std::string insert_id = "INSERT INTO session_probe (id, note) VALUES ($1, $2)";
  for (bool at_commit : {true, false}) {
    SCOPED_TRACE(at_commit ? "carried by the commit" : "carried by a statement");
    db::Session s;
    s.exec("TRUNCATE session_probe");
    s.commit();
    s.defer(insert_id, {"1", "a"});
    s.defer(insert_id, {"1", "clash"});
    auto after = s.defer(insert_id, {"2", "after"});
    try {
      if (at_commit) s.commit();
      else s.exec("SELECT 1");
      FAIL() << "the clash must throw";
    } catch (const db::DbError& e) {
      EXPECT_TRUE(e.is_unique_violation()) << e.what();
    }
    EXPECT_FALSE(after->has_run());
    if (!at_commit) {
      EXPECT_THROW(s.commit(), db::DbError);  // aborted: never committed silently
    }
    db::Session other;
    EXPECT_EQ(count(other), 0);
    EXPECT_EQ(count(s), 0);  // and the session works again
  }
}

// A value that can't be sent (a NUL in text) is refused before anything
// goes: at defer for a queued statement, and for the statement carrying the
// queue without losing what is queued.
TEST_F(SessionTest, UnsendableValueLosesNothingQueued) {
  db::Session s;
  const std::string insert = "INSERT INTO session_probe (note) VALUES ($1)";
  EXPECT_THROW(s.defer(insert, {std::string("a\0b", 3)}), db::DbError);
  auto queued = s.defer(insert, {"kept"});
  EXPECT_THROW(s.exec(insert, std::string("c\0d", 3)), db::DbError);
  EXPECT_FALSE(queued->has_run());
  s.commit();
  EXPECT_TRUE(queued->has_run());
  db::Session other;
  EXPECT_EQ(count(other), 1);
}

// A prefetched read answers the one identical exec after it; the next asks
// the database again.
TEST_F(SessionTest, PrefetchedReadAnswersOneLaterExec) {
  db::Session s;
  const std::string next = "SELECT nextval($1::regclass) AS v";
  s.prefetch(next, {"session_probe_id_seq"});
  EXPECT_EQ(count(s), 0);  // the exchange that carried it
  const long long fetched = s.exec(next, "session_probe_id_seq")[0]["v"].int64();
  EXPECT_EQ(s.exec(next, "session_probe_id_seq")[0]["v"].int64(), fetched + 1);
  // Other parameters are another read.
  s.prefetch(next, {"session_probe_id_seq"});
  s.flush();
  EXPECT_THROW(s.exec(next, "no_such_seq"), db::DbError);
  s.rollback();
}

// Statements are prepared per connection once seen again; a schema change
// made by someone else that changes a prepared statement's result leaves
// the connection to start afresh, so the change is seen.
TEST_F(SessionTest, PreparedStatementsFollowSchemaChanges) {
  db::pool::dispose();
  {
    db::Session s;
    s.exec("DROP TABLE IF EXISTS prepared_probe");
    s.exec("CREATE TABLE prepared_probe (id int PRIMARY KEY)");
    s.exec("INSERT INTO prepared_probe VALUES (1)");
    s.commit();
  }
  const std::string read = "SELECT * FROM prepared_probe WHERE id = $1";
  for (int i = 0; i < 3; ++i) {
    db::Session s;
    EXPECT_EQ(s.exec(read, 1)[0].size(), 1u);
  }
  {
    db::Session other;
    other.exec("ALTER TABLE prepared_probe ADD COLUMN extra int");
    other.commit();
  }
  bool seen = false;
  for (int i = 0; i < 2 * db::pool::kMaxConnections && !seen; ++i) {
    db::Session s;
    try {
      seen = s.exec(read, 1)[0].size() == 2u;
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlstate(), "0A000") << e.what();
    }
  }
  EXPECT_TRUE(seen);
  db::Session s;
  EXPECT_EQ(s.exec(read, 1)[0].size(), 2u);
  s.exec("DROP TABLE prepared_probe");
  s.commit();
}

TEST_F(SessionTest, AutocommitSessionCommitsEachStatementAsItRuns) {
  db::Session a(db::Session::Autocommit{});
  a.exec("INSERT INTO session_probe (note) VALUES ('at once')");
  EXPECT_FALSE(a.in_transaction());
  db::Session other;
  EXPECT_EQ(count(other), 1);
  other.commit();
  a.rollback();  // nothing is open to undo
  EXPECT_EQ(count(other), 1);
}

// A transaction's first statement travels with its BEGIN; on a pooled
// connection the server has closed, neither ran, so both go again on a
// fresh connection.
TEST_F(SessionTest, FirstStatementOnAConnectionTheServerClosedRunsOnAFreshOne) {
  db::pool::dispose();
  { db::Session warm; warm.exec("SELECT 1"); }  // one idle pooled connection
  db::Session killer(db::Session::Autocommit{});
  killer.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  for (int i = 0; i < 50; ++i) {
    if (killer.exec("SELECT count(*) AS n FROM pg_stat_activity "
                    "WHERE datname = current_database()")[0]["n"].int64() == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  db::Session s;
  s.exec("INSERT INTO session_probe (note) VALUES ('once')");
  s.commit();
  EXPECT_EQ(count(s), 1);
}

TEST_F(SessionTest, SixteenthWaiterTimesOutAndDisposeRecovers) {
  db::pool::set_wait_timeout(std::chrono::milliseconds(300));
  {
    std::vector<std::unique_ptr<db::Session>> busy;
    for (int i = 0; i < db::pool::kMaxConnections; ++i) {
      busy.push_back(db::get_session());
      busy.back()->exec("SELECT 1");
    }
    db::Session sixteenth;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(sixteenth.exec("SELECT 1"), db::PoolTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

    // One of the fifteen ending its transaction frees a connection.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      busy[0]->commit();
    });
    EXPECT_NO_THROW(sixteenth.exec("SELECT 1"));
    t.join();
  }
  db::pool::dispose();
  db::Session after;
  EXPECT_EQ(after.exec("SELECT 1 AS one")[0]["one"].int64(), 1);
  db::pool::set_wait_timeout(std::chrono::seconds(30));
}

TEST_F(SessionTest, SavepointUndoesOnlyItsOwnWork) {
  db::Session s;
  s.exec("INSERT INTO session_probe (note) VALUES ('kept')");
  EXPECT_THROW(db::with_savepoint(s, [&] {
                 s.exec("INSERT INTO session_probe (note) VALUES ('undone')");
                 s.exec("SELECT * FROM no_such_table");
               }),
               db::DbError);
  db::with_savepoint(s, [&] { s.exec("INSERT INTO session_probe (note) VALUES ('also kept')"); });
  s.commit();
  db::Session other;
  EXPECT_EQ(count(other), 2);
}

// The savepoint rides with the work's first statement and its release with
// the next exchange: the caller's statements queued before it stay outside
// it, and the work's own, sent or still queued, are undone with it.
TEST_F(SessionTest, SavepointTravellingWithOtherStatementsUndoesOnlyItsOwnWork) {
  db::Session s;
  s.defer("INSERT INTO session_probe (note) VALUES ('queued before, kept')", {});
  EXPECT_THROW(db::with_savepoint(s, [&] { s.exec("SELECT * FROM no_such_table"); }), db::DbError);
  EXPECT_THROW(db::with_savepoint(s, [&] {
                 s.defer("INSERT INTO session_probe (note) VALUES ('queued inside, never sent')", {});
                 throw std::runtime_error("given up before anything was sent");
               }),
               std::runtime_error);
  db::with_savepoint(s, [&] {
    s.exec("INSERT INTO session_probe (note) VALUES ('outer, kept')");
    EXPECT_THROW(db::with_savepoint(s, [&] {
                   s.exec("INSERT INTO session_probe (note) VALUES ('inner, undone')");
                   throw std::runtime_error("inner failed");
                 }),
                 std::runtime_error);
  });
  db::with_savepoint(s, [] {});  // nothing to undo
  s.commit();
  db::Session other;
  std::vector<std::string> notes;
  for (db::Row r : other.exec("SELECT note FROM session_probe ORDER BY id")) notes.push_back(r["note"].text());
  EXPECT_EQ(notes, (std::vector<std::string>{"queued before, kept", "outer, kept"}));
}

TEST_F(SessionTest, FiveConnectionsStayOpenBetweenUses) {
  db::pool::set_overflow_idle(std::chrono::milliseconds(0));
  db::pool::dispose();
  {
    std::vector<std::unique_ptr<db::Session>> busy;
    for (int i = 0; i < 10; ++i) {
      busy.push_back(db::get_session());
      busy.back()->exec("SELECT 1");
    }
  }
  // Closed backends leave pg_stat_activity a moment after the client hangs up.
  long long n = 0;
  for (int i = 0; i < 50; ++i) {
    n = db::read_once("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()")[0]["n"].int64();
    if (n == db::pool::kMaxIdle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(n, db::pool::kMaxIdle);
  db::pool::set_overflow_idle(std::chrono::seconds(10));
}

// The database's own count of this database's sessions, once it has
// settled at `want` (closed backends leave a moment after the hang-up), or
// what it still is after a few seconds.
long long sessions_settled_at(long long want) {
  long long n = 0;
  for (int i = 0; i < 100; ++i) {
    n = db::read_once("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()")[0]["n"].int64();
    if (n == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return n;
}

// Overflow connections close after their quiet spell though nothing is
// given back after them; a connection that read a row over a megabyte
// (libpq's buffer keeps its size) is closed when given back once two such
// are pooled, and one that read many small rows is not.
TEST_F(SessionTest, IdleOverflowClosesByItselfAndLargeReadsAreNotAllKept) {
  db::pool::set_overflow_idle(std::chrono::milliseconds(200));
  db::pool::dispose();
  {
    std::vector<std::unique_ptr<db::Session>> busy;
    for (int i = 0; i < 12; ++i) {
      busy.push_back(db::get_session());
      busy.back()->exec("SELECT 1");
    }
  }  // all given back at once, none after them
  EXPECT_EQ(sessions_settled_at(db::pool::kMaxIdle), db::pool::kMaxIdle);

  db::pool::set_overflow_idle(std::chrono::seconds(60));
  db::pool::dispose();
  {
    std::vector<std::unique_ptr<db::Session>> busy;
    for (int i = 0; i < 4; ++i) {
      busy.push_back(db::get_session());
      EXPECT_EQ(busy.back()->exec("SELECT repeat('x', 2 * 1024 * 1024) AS big")[0]["big"].text().size(), 2u << 20);
    }
    busy.push_back(db::get_session());
    EXPECT_EQ(busy.back()->exec("SELECT repeat('x', 1000) FROM generate_series(1, 3000)").size(), 3000u);
  }
  // Two large ones kept and the small one: the count's own reuses one.
  EXPECT_EQ(sessions_settled_at(3), 3);
  db::pool::set_overflow_idle(std::chrono::seconds(10));
}

TEST_F(SessionTest, ByteaRoundTrip) {
  db::Session s;
  std::string bin("\x00\x01\xff\x80zz", 6);
  auto r = s.exec("SELECT $1::bytea AS b", db::Bytes{bin});
  EXPECT_EQ(r[0]["b"].bytes(), bin);
}

// libpq quotes the part of an address it can't read, and its messages go to
// the log and the terminal: the password in them is hidden, in every form an
// address can carry it, and nothing else is touched.
TEST(HidePassword, EveryFormAnAddressCarriesItIn) {
  struct Case {
    std::string conninfo, message, hidden;
  };
  const Case cases[] = {
      {"postgresql://shop:s3cr%zzet@127.0.0.1:5432/shop", R"(invalid percent-encoded token: "s3cr%zzet")",
       R"(invalid percent-encoded token: "***")"},
      {"postgres://shop:p%40ss@db/shop", "saw p%40ss and p@ss", "saw *** and ***"},
      {"postgresql://shop@db/shop?sslmode=bogus&password=s3cr%zz", R"(invalid percent-encoded token: "s3cr%zz")",
       R"(invalid percent-encoded token: "***")"},
      {"host=db password = 's3 cr' dbname=shop", "quoted: s3 cr", "quoted: ***"},
      {"host=db password=s3cr dbname=shop", "bare: s3cr, s3cr", "bare: ***, ***"},
      // No password: nothing to hide, and no look-alike key is taken for one.
      {"postgresql://shop@db:5432/shop", "shop on db: refused", "shop on db: refused"},
      {"host=db nopassword=x", "x is fine", "x is fine"},
  };
  for (const Case& c : cases) EXPECT_EQ(db::hide_password(c.message, c.conninfo), c.hidden) << c.conninfo;
}

TEST(HidePassword, AnAddressLibpqCantReadNeverShowsItsPasswordWhenConnecting) {
  try {
    migrations::current_revision("postgresql://shop:hunter2%zz@127.0.0.1:1/shop");
    FAIL() << "connected";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid percent-encoded token"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvance
