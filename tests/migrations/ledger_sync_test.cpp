// What the head schema enforces by itself: append-only ledgers, change
// stamps, delete tombstones and the remote cache's defaults.
#include <gtest/gtest.h>

#include "migrations/pg_helpers.h"

namespace corvance::testing {
namespace {

using namespace mig;

// One database serves the whole suite, so rows written by one test stay for the others. Tests
// therefore mark their rows with names of their own, such as "Sam" or "Tomb", or compare counts
// before and after.
class HeadSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    url_ = new std::string(database_at());
    // Each table gets its first row here, and the statements below refer to these rows by the
    // literal id 1.
    auto r = try_sql(*url_, R"(
      INSERT INTO customers (first_name, last_name) VALUES ('Ann', 'Lee');
      INSERT INTO employees (first_name, last_name, pin_hash, role) VALUES ('Cy', 'Ray', 'h', 'admin');
      INSERT INTO items (description) VALUES ('Ring');
      INSERT INTO loans (customer_id, item_id, principal, due_at) VALUES (1, 1, 10, '2026-01-01');
      INSERT INTO cash_drawer_sessions (employee_id, opening_amount) VALUES (1, 0);
    )");
    ASSERT_TRUE(r.ok) << r.message;
  }
  static void TearDownTestSuite() {
    delete url_;
    url_ = nullptr;
  }
  static const std::string& url() { return *url_; }

 private:
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so url() may be called only
  // between the two.
  static std::string* url_;
};
std::string* HeadSchema::url_ = nullptr;

// The table name is pasted into SQL as it stands, so it must be a plain identifier. The insert has
// to succeed more than once, as the tombstone test runs the first one again.
struct Ledger {
  std::string table;
  std::string insert;
};

const std::vector<Ledger> kLedgers = {
    {"loan_events",
     "INSERT INTO loan_events (loan_id, event_type, amount) VALUES (1, 'payment', 5)"},
    {"audit_log", "INSERT INTO audit_log (action) VALUES ('loan.open')"},
    {"store_credit_entries",
     "INSERT INTO store_credit_entries (customer_id, amount) VALUES (1, 5)"},
    {"drawer_events", "INSERT INTO drawer_events (session_id, event_type) VALUES (1, 'no_sale')"},
    {"firearm_ad_events",
     "INSERT INTO firearm_ad_events (item_id, event_type) VALUES (1, 'acquisition')"},
};

// P0001 is the code PostgreSQL gives to an exception raised in PL/pgSQL. Comparing message and
// hint as well makes sure that the refusal came from the ledger's trigger for this table and not
// from some other error.
void expect_refused(const SqlOutcome& r, const std::string& table, const std::string& what) {
  EXPECT_FALSE(r.ok) << what;
  EXPECT_EQ(r.sqlstate, "P0001") << what;
  EXPECT_EQ(r.message, table + " is append-only: rows can be added, never changed or removed")
      << what;
  EXPECT_EQ(r.hint, "Record a correcting entry instead.") << what;
}

TEST_F(HeadSchema, LedgersAcceptInsertsAndRefuseEveryChange) {
  for (const auto& l : kLedgers) {
    SCOPED_TRACE(l.table);
    // The row is needed for what follows: a row trigger does not fire on an empty table, so the
    // update and the delete would then succeed.
    ASSERT_TRUE(try_sql(url(), l.insert).ok);
    std::string count = "SELECT count(*) FROM " + l.table;
    auto before = one(url(), count);

    // Even a no-op update of every column fires the row trigger.
    expect_refused(try_sql(url(), "UPDATE " + l.table + " SET id = id"), l.table, "update");
    expect_refused(try_sql(url(), "DELETE FROM " + l.table), l.table, "delete");
    // TRUNCATE fires no row triggers, so this refusal has to come from a trigger on the statement.
    expect_refused(try_sql(url(), "TRUNCATE " + l.table), l.table, "truncate");
    EXPECT_EQ(one(url(), count), before);

    // Statements that reach no row succeed.
    EXPECT_TRUE(try_sql(url(), "UPDATE " + l.table + " SET id = id WHERE id < 0").ok);
    EXPECT_TRUE(try_sql(url(), "DELETE FROM " + l.table + " WHERE id < 0").ok);

    // Structure changes are no row changes, even when they rewrite the table.
    auto alter = try_sql(url(), "BEGIN; ALTER TABLE " + l.table +
                                    " ADD COLUMN probe uuid DEFAULT gen_random_uuid(); ROLLBACK;");
    EXPECT_TRUE(alter.ok) << alter.message;
  }
  // A cascade that would empty a ledger is refused too, and on empty ones.
  EXPECT_FALSE(try_sql(url(), "TRUNCATE customers CASCADE").ok);
  EXPECT_EQ(try_sql(url(),
                    "BEGIN; CREATE TABLE empty_probe (id int); "
                    "TRUNCATE audit_log, empty_probe; ROLLBACK;")
                .sqlstate,
            "P0001");
}

TEST_F(HeadSchema, WritesToTrackedTablesCarryTheWritingTransactionId) {
  EXPECT_EQ(one(url(), "SELECT count(*) FROM customers WHERE sync_xid IS NULL"), "0");
  // The writer's own value is always replaced.
  EXPECT_EQ(one(url(),
                "WITH w AS (INSERT INTO customers (first_name, last_name, sync_xid) "
                "VALUES ('Sam', 'Stamp', '1'::xid8) RETURNING sync_xid) "
                "SELECT sync_xid = pg_current_xact_id() FROM w"),
            "t");
  // Remembered so that the update below, made in a later transaction, can be seen to change the
  // stamp.
  auto inserted = one(url(), "SELECT sync_xid FROM customers WHERE first_name = 'Sam'");
  EXPECT_EQ(one(url(),
                "WITH w AS (UPDATE customers SET notes = 'vip', sync_xid = '1'::xid8 "
                "WHERE first_name = 'Sam' RETURNING sync_xid) "
                "SELECT sync_xid = pg_current_xact_id() FROM w"),
            "t");
  EXPECT_NE(one(url(), "SELECT sync_xid FROM customers WHERE first_name = 'Sam'"), inserted);

  // Untracked shared tables get a global id but have no stamp.
  EXPECT_EQ(one(url(),
                "WITH w AS (INSERT INTO registers (name) VALUES ('Register 2') "
                "RETURNING global_id, active) SELECT (global_id IS NOT NULL)::text || "
                "active::text FROM w"),
            "truetrue");
  EXPECT_FALSE(try_sql(url(), "SELECT sync_xid FROM registers").ok);
  // Copies the global id of register 1, which the fixture does not insert, so it must come with
  // the schema; without it no row would be inserted and no error raised. 23505 is a unique
  // violation.
  auto dup = try_sql(url(),
                     "INSERT INTO registers (name, global_id) "
                     "SELECT 'Copy', global_id FROM registers WHERE id = 1");
  EXPECT_EQ(dup.sqlstate, "23505");
}

TEST_F(HeadSchema, HardDeletesLeaveTombstonesOfTheDeletingTransaction) {
  ASSERT_TRUE(try_sql(url(),
                      "INSERT INTO items (description) VALUES ('Tomb 1'), ('Tomb 2'), "
                      "('Tomb 3')")
                  .ok);
  // Read before the delete, since afterwards the tombstones are the only place left to find these
  // ids. Both queries sort by global id, so the lists can be compared directly.
  auto ids = rows(url(), "SELECT global_id FROM items WHERE description LIKE 'Tomb%' ORDER BY 1");
  ASSERT_EQ(ids.size(), 3u);
  // The probe table records the id and time of the deleting transaction. now() stays fixed at the
  // start of a transaction, so deleted_at can be compared for equality and not just for nearness.
  auto r = try_sql(url(), R"(
    BEGIN;
    DELETE FROM items WHERE description LIKE 'Tomb%';
    CREATE TABLE tomb_probe AS
      SELECT pg_current_xact_id()::text AS xid, now() AT TIME ZONE 'utc' AS ts;
    COMMIT;
  )");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(rows(url(),
                 "SELECT t.global_id FROM sync_tombstones t, tomb_probe p "
                 "WHERE t.table_name = 'items' AND t.sync_xid::text = p.xid "
                 "AND t.deleted_at = p.ts ORDER BY 1"),
            ids);

  // Ledger deletes fail before any tombstone; TRUNCATE writes none.
  std::string tombs = "SELECT count(*) FROM sync_tombstones";
  auto before = one(url(), tombs);
  // Makes sure there is a row to delete, so that the trigger has something to refuse.
  ASSERT_TRUE(try_sql(url(), kLedgers[0].insert).ok);
  EXPECT_EQ(try_sql(url(), "DELETE FROM loan_events").sqlstate, "P0001");
  // layaway_payments is not one of the ledgers above, so its TRUNCATE goes through. Taking the id
  // from layaways avoids having to know which one the insert got.
  ASSERT_TRUE(try_sql(url(), R"(
    INSERT INTO layaways (customer_id, item_id, employee_id, total_price, deposit, amount_paid)
      VALUES (1, 1, 1, 100, 10, 10);
    INSERT INTO layaway_payments (layaway_id, employee_id, amount)
      SELECT id, 1, 10 FROM layaways;
    TRUNCATE layaway_payments;
  )")
                  .ok);
  EXPECT_EQ(one(url(), tombs), before);
}

TEST_F(HeadSchema, RemoteDocumentsTakeDefaultsAndAreKeyedByTypeAndId) {
  // Leaves out deleted and received_at, so the values read back next are the column defaults.
  std::string insert =
      "INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, data, hub_seq) "
      "VALUES ('item', '00000000-0000-4000-8000-000000000001', "
      "'00000000-0000-4000-8000-0000000000aa', '{}', 7)";
  ASSERT_TRUE(try_sql(url(), insert).ok);
  // received_at is compared with the current UTC time, allowing a minute for the run. A default in
  // local time would miss by the whole offset in any other zone.
  EXPECT_EQ(one(url(),
                "SELECT deleted::text || ' ' || "
                "(abs(extract(epoch FROM received_at - now() AT TIME ZONE 'utc')) < 60)"
                "::text FROM sync_remote.documents"),
            "false true");
  // The same type and id a second time is a unique violation, so a new version of a document
  // cannot come in as a plain insert.
  EXPECT_EQ(try_sql(url(), insert).sqlstate, "23505");
}

}  // namespace
}  // namespace corvance::testing
