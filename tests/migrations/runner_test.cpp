// The runner: chain facts, reading a database's revision, one-transaction
// upgrades (including data carried through the chain), refusals, downgrades
// and the offline script.
#include "db/migrations/runner.h"

#include <gtest/gtest.h>

#include "db/repository/employee_cache.h"
#include "db/session.h"
#include "migrations/pg_helpers.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"

namespace corvance::testing {
namespace {

using namespace mig;
namespace m = migrations;

// Pins the chain by literal ids. A revision added at the end changes the size, the last entry and
// the head here, and the head id in the tests below.
TEST(MigrationChain, IsLinearFromTheInitialSchemaToTheHead) {
  auto chain = m::revision_chain();
  ASSERT_EQ(chain.size(), 41u);
  EXPECT_EQ(chain.front(), "0328afe77c4c");
  // Positions count from zero, so with 41 revisions the last is chain[40]; the entries in between
  // catch an insertion or a swap that leaves both ends alone.
  EXPECT_EQ(chain[9], "b8d9f3a26c50");
  EXPECT_EQ(chain[17], "d7e8f9a0b1c2");
  EXPECT_EQ(chain[37], "9f8e7d6c5b4a");
  EXPECT_EQ(chain.back(), "c5d6e7f8a9b0");
  EXPECT_EQ(m::head_revision(), "c5d6e7f8a9b0");

  struct Case {
    std::string rev;
    bool known;
  };
  // Ids match whole and case-sensitively: the first id in capitals, or short of its last
  // character, is unknown.
  for (const auto& c : std::vector<Case>{{"0328afe77c4c", true},
                                         {"c5d6e7f8a9b0", true},
                                         {"e5f6a7b8c9d0", true},
                                         {"", false},
                                         {"ffffffffffff", false},
                                         {"0328AFE77C4C", false},
                                         {"0328afe77c4", false}})
    EXPECT_EQ(m::known_revision(c.rev), c.known) << c.rev;
}

TEST(MigrationRunner, EmptyDatabaseUpgradesToHeadOnceAndAgainChangesNothing) {
  std::string url = create_empty_database("corvance_t_mig");
  // A database without a version table reads as "no revision", not as an error.
  EXPECT_EQ(m::current_revision(url), std::nullopt);

  m::upgrade_head(url);
  EXPECT_EQ(m::current_revision(url), "c5d6e7f8a9b0");
  EXPECT_EQ(rows(url, "SELECT id, name, active FROM registers"),
            std::vector<std::string>{"1|Register 1|t"});
  // Taken after the first upgrade as the baseline for the second. It holds schema only, so the row
  // counts below are needed to show that the register is not seeded twice and the version table
  // keeps a single row.
  std::string before = schema_snapshot(url);

  m::upgrade_head(url);
  EXPECT_EQ(m::current_revision(url), "c5d6e7f8a9b0");
  EXPECT_EQ(schema_snapshot(url), before);
  EXPECT_EQ(one(url, "SELECT count(*) FROM registers"), "1");
  EXPECT_EQ(one(url, "SELECT count(*) FROM alembic_version"), "1");
}

TEST(MigrationRunner, CurrentRevisionReadsTheGivenUrlOrDatabaseUrl) {
  std::string initial = database_at("0328afe77c4c");
  std::string empty = create_empty_database("corvance_t_mig");

  // Points the fallback at the migrated database while the other one stays empty, so each answer
  // below tells which of the two was read.
  ScopedEnv url("DATABASE_URL", initial.c_str());
  EXPECT_EQ(m::current_revision(), "0328afe77c4c");
  // An empty URL falls back to DATABASE_URL just as a missing one does; a URL that is given wins
  // over it.
  EXPECT_EQ(m::current_revision(""), "0328afe77c4c");
  EXPECT_EQ(m::current_revision(empty), std::nullopt);

  // An empty version table is no revision either.
  run_sql(empty, "CREATE TABLE alembic_version (version_num VARCHAR(32) PRIMARY KEY)");
  EXPECT_EQ(m::current_revision(empty), std::nullopt);
  // Two version rows name no single revision, so the read is refused instead of picking one.
  run_sql(empty, "INSERT INTO alembic_version VALUES ('0328afe77c4c'), ('fbfb09eeb1af')");
  EXPECT_THROW(m::current_revision(empty), m::MigrationError);

  // Hides the value set above for the rest of the test; destructors run in reverse order, so this
  // one is undone first.
  ScopedEnv unset("DATABASE_URL", nullptr);
  try {
    m::current_revision("");
    // FAIL() records the failure and returns from the test; the catch below sees only what
    // current_revision throws.
    FAIL() << "expected an error";
  } catch (const m::MigrationError& e) {
    EXPECT_NE(std::string(e.what()).find("DATABASE_URL"), std::string::npos);
  }
  EXPECT_THROW(m::upgrade_head(""), m::MigrationError);
  // A server that cannot be reached is a DbError, not a MigrationError, so callers can tell the
  // two apart. The connect_timeout bounds the wait.
  EXPECT_THROW(m::current_revision("postgresql://127.0.0.1:1/nothing?connect_timeout=2"),
               db::DbError);
}

// A database built to the initial schema, holding a bit of everything, then
// carried to the head: every data step of the chain shows on these rows.
TEST(MigrationRunner, DataSurvivesAndIsTransformedOnTheWayToHead) {
  std::string url = database_at("0328afe77c4c");
  // Ids are left to the sequences, which start at 1 in a new database; the foreign keys 1 and 2
  // below count on that and on the order of the inserts.
  run_sql(url, R"(
    INSERT INTO customers (first_name, last_name, phone) VALUES ('Ann', 'Lee', '5550100'),
                                                                ('Bo', 'Kim', NULL);
    INSERT INTO employees (first_name, last_name, pin_hash, role) VALUES ('Cy', 'Ray', 'h', 'admin');
    INSERT INTO items (description, status) VALUES ('Ring', 'in_loan'), ('Drill', 'available');
    INSERT INTO loans (customer_id, item_id, principal, due_at, status)
      VALUES (1, 1, 100.00, '2026-08-01', 'open');
    INSERT INTO transactions (type, customer_id, item_id, employee_id, amount)
      VALUES ('pawn', 1, 1, 1, 100.00), ('buy', 2, 2, 1, 20.00);
    INSERT INTO cash_drawer_sessions (employee_id, opened_at, closed_at, opening_amount)
      VALUES (1, '2026-07-01 09:00', '2026-07-01 17:00', 50.00),
             (1, '2026-07-02 09:00', NULL, 60.00);
    INSERT INTO loan_events (loan_id, event_type, notes) VALUES
      (1, 'payment', 'Interest + storage payment $12.50'),
      (1, 'payment', 'Principal payment $40.00'),
      (1, 'payment', 'interest paid in lower case'),
      (1, 'payment', 'Partial payment'),
      (1, 'payment', NULL),
      (1, 'renewed', 'Interest carried into renewal'),
      (1, 'opened', 'Principal advanced');
  )");

  m::upgrade_head(url);
  EXPECT_EQ(m::current_revision(url), "c5d6e7f8a9b0");

  EXPECT_EQ(rows(url,
                 "SELECT is_system, sms_opt_out, is_vip, sms_consent_at, import_ref, "
                 "origin_store FROM customers ORDER BY id"),
            (std::vector<std::string>{"f|f|f|NULL|NULL|NULL", "f|f|f|NULL|NULL|NULL"}));
  // Existing loans get a definite false for is_vehicle, while amount_paid stays NULL: what was
  // paid earlier is not worked out from the events.
  EXPECT_EQ(rows(url, "SELECT amount_paid, is_vehicle, vehicle_vin FROM loans"),
            std::vector<std::string>{"NULL|f|NULL"});
  // Old transactions become cash with quantity 1. They are not tied to a drawer session, although
  // two sessions exist by then.
  EXPECT_EQ(rows(url,
                 "SELECT tender_type, drawer_session_id, tax_eaten, tax_exempt, quantity, "
                 "ticket_id, original_transaction_id FROM transactions ORDER BY id"),
            (std::vector<std::string>{"cash|NULL|f|f|1|NULL|NULL", "cash|NULL|f|f|1|NULL|NULL"}));
  EXPECT_EQ(rows(url, "SELECT quantity, is_stackable, hold_until, resale_hold_until FROM items"),
            (std::vector<std::string>{"1|f|NULL|NULL", "1|f|NULL|NULL"}));
  EXPECT_EQ(rows(url, "SELECT pin_salt FROM employees"), std::vector<std::string>{"NULL"});

  // Open and closed sessions alike hang on the seeded register.
  EXPECT_EQ(rows(url,
                 "SELECT s.register_id, r.name FROM cash_drawer_sessions s "
                 "JOIN registers r ON r.id = s.register_id ORDER BY s.id"),
            (std::vector<std::string>{"1|Register 1", "1|Register 1"}));

  // Payment subtypes come from the note prefixes only: case-sensitive, only
  // payment events, NULL where nothing matches.
  EXPECT_EQ(
      rows(url, "SELECT event_type, payment_type FROM loan_events ORDER BY id"),
      (std::vector<std::string>{"payment|interest", "payment|principal", "payment|NULL",
                                "payment|NULL", "payment|NULL", "renewed|NULL", "opened|NULL"}));

  // Every existing row got its own global id; nobody wrote them since, so
  // no change stamps yet.
  for (const char* table : {"customers", "employees", "items", "loans", "loan_events",
                            "transactions", "cash_drawer_sessions", "registers"}) {
    std::string t = table;
    // One query checks both rules. Of three rows, two sharing an id give 3 = 2 and so "f"; a NULL
    // is left out of both counts on global_id, which then fall short of count(*).
    EXPECT_EQ(one(url,
                  "SELECT count(*) = count(DISTINCT global_id) AND count(global_id) = "
                  "count(*) FROM " +
                      t),
              "t")
        << t;
  }
  EXPECT_EQ(one(url, "SELECT count(*) FROM customers WHERE sync_xid IS NOT NULL"), "0");
  // The upgrade itself filled payment_type on some of these rows, and that write must not leave a
  // stamp either.
  EXPECT_EQ(one(url, "SELECT count(*) FROM loan_events WHERE sync_xid IS NOT NULL"), "0");
}

TEST(MigrationRunner, AFailingUpgradeLeavesVersionAndSchemaAsTheyWere) {
  // Stops at e5a6c9d20f47, after c3e4a7b92d56 and d4f5b8c1e623 ran in the
  // same transaction: none of their work may stay.
  std::string url = database_at("b2d3f6a71c34");
  // Planted so that a later revision's own CREATE TABLE audit_log collides with it.
  run_sql(url, "CREATE TABLE audit_log (id integer)");
  // Taken after the planted table, which is therefore part of both snapshots.
  std::string before = schema_snapshot(url);

  try {
    m::upgrade_head(url);
    FAIL() << "expected the upgrade to fail";
  } catch (const db::DbError& e) {
    // 42P07 is PostgreSQL's duplicate_table. The message must also name the revision that failed,
    // so that a reader knows where the chain stopped.
    EXPECT_EQ(e.sqlstate(), "42P07");
    EXPECT_NE(std::string(e.what()).find("e5a6c9d20f47"), std::string::npos) << e.what();
  }
  EXPECT_EQ(m::current_revision(url), "b2d3f6a71c34");
  EXPECT_EQ(schema_snapshot(url), before);
  // to_regclass gives NULL for a missing relation where a plain cast would raise an error, so
  // absence can be asked for directly.
  EXPECT_EQ(one(url, "SELECT to_regclass('settings') IS NULL"), "t");
  EXPECT_EQ(rows(url,
                 "SELECT enumlabel FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid "
                 "WHERE t.typname = 'layawaystatus' ORDER BY enumsortorder"),
            (std::vector<std::string>{"active", "completed", "cancelled", "defaulted"}));

  // From an empty database, a failure leaves not even the version table.
  std::string fresh = create_empty_database("corvance_t_mig");
  // The seeded register table belongs to a later revision than the first, so earlier ones have
  // already run when this name collides.
  run_sql(fresh, "CREATE TABLE registers (id integer)");
  EXPECT_THROW(m::upgrade_head(fresh), db::DbError);
  EXPECT_EQ(m::current_revision(fresh), std::nullopt);
  // The one table left is the planted registers; a version table would make it 2.
  EXPECT_EQ(one(fresh, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "1");
  // typtype 'e' picks the enum types. None may remain, since a leftover type would stop the next
  // upgrade at its CREATE TYPE.
  EXPECT_EQ(one(fresh,
                "SELECT count(*) FROM pg_type t JOIN pg_namespace n ON "
                "n.oid = t.typnamespace WHERE n.nspname = 'public' AND t.typtype = 'e'"),
            "0");
}

TEST(MigrationRunner, RefusesADatabaseMadeByANewerVersion) {
  std::string url = database_at("a1c2e3f40512");
  // Stands for a database whose recorded id this chain does not hold.
  run_sql(url, "UPDATE alembic_version SET version_num = 'ffffffffffff'");
  std::string before = schema_snapshot(url);
  EXPECT_THROW(m::upgrade_head(url), m::MigrationError);
  // The stored id is reported as it is, known or not; it is the upgrade that refuses it.
  EXPECT_EQ(m::current_revision(url), "ffffffffffff");
  EXPECT_EQ(schema_snapshot(url), before);
}

TEST(MigrationRunner, UpgradeToStopsAtTheTargetAndRefusesToGoBack) {
  std::string url = create_empty_database("corvance_t_mig");
  m::upgrade_to(url, "b8d9f3a26c50");
  EXPECT_EQ(m::current_revision(url), "b8d9f3a26c50");
  // One table that must be there and one that must not show that the run reached the target and
  // went no further.
  EXPECT_EQ(one(url, "SELECT to_regclass('ebay_listings') IS NOT NULL"), "t");
  EXPECT_EQ(one(url, "SELECT to_regclass('drawer_events') IS NULL"), "t");
  EXPECT_THROW(m::upgrade_to(url, "a7c8e2f45b91"), m::MigrationError);
  EXPECT_THROW(m::upgrade_to(url, "ffffffffffff"), m::MigrationError);
  // Neither refusal may move the recorded revision.
  EXPECT_EQ(m::current_revision(url), "b8d9f3a26c50");
}

// Every downgrade above the second revision, then every upgrade again, must
// land on exactly the head schema: enum values the downgrades leave behind
// are skipped, the types c9e0a4b37d61 drops come back whole.
TEST(MigrationRunner, DowngradesUndoTheirUpgrades) {
  std::string url = database_at();
  // The straight upgrade is the yardstick for the round trip below.
  std::string head = schema_snapshot(url);

  m::downgrade_to(url, "fbfb09eeb1af");
  EXPECT_EQ(m::current_revision(url), "fbfb09eeb1af");
  EXPECT_EQ(
      rows(url, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"),
      (std::vector<std::string>{"alembic_version", "cash_drawer_sessions", "customers", "employees",
                                "items", "layaway_payments", "layaways", "leads_reports",
                                "loan_events", "loans", "spot_prices", "transactions"}));
  // The table list does not show types and functions, so one of each is asked for by name;
  // to_regtype and to_regprocedure give NULL when nothing is found.
  EXPECT_EQ(one(url, "SELECT to_regtype('tendertype') IS NULL"), "t");
  EXPECT_EQ(one(url, "SELECT to_regprocedure('ledger_append_only()') IS NULL"), "t");

  m::upgrade_head(url);
  EXPECT_EQ(schema_snapshot(url), head);
  // The list above has no registers table, so this row comes from the seed running again, and id 1
  // shows that its sequence started afresh.
  EXPECT_EQ(rows(url, "SELECT id, name FROM registers"), std::vector<std::string>{"1|Register 1"});
}

// The server adds the employee cache's trigger outside the revisions:
// downgrades and upgrades keep working with it in place, and keep it.
TEST(MigrationRunner, TheEmployeeNotifyTriggerRidesThroughDowngradesAndUpgrades) {
  std::string url = database_at();
  run_sql(url, employee_cache::trigger_sql());
  std::string head = schema_snapshot(url);
  // Stops the test if the snapshot lacks the trigger, since the comparison after the round trip
  // would then say nothing about it.
  ASSERT_NE(head.find("employees_notify_truncate"), std::string::npos);

  m::downgrade_to(url, "fbfb09eeb1af");
  m::upgrade_head(url);
  EXPECT_EQ(schema_snapshot(url), head);

  // "base" lies below the first revision: the tables go, while the version table stays without a
  // row, which reads as no revision.
  m::downgrade_to(url, "base");
  EXPECT_EQ(m::current_revision(url), std::nullopt);
  EXPECT_EQ(rows(url, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"alembic_version"});
}

TEST(MigrationRunner, InitialSchemaDowngradeKeepsTheEnumTypes) {
  std::string url = database_at("fbfb09eeb1af");
  m::downgrade_to(url, "base");
  EXPECT_EQ(m::current_revision(url), std::nullopt);
  EXPECT_EQ(rows(url, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"),
            std::vector<std::string>{"alembic_version"});
  // The enum types outlive the tables that used them, which the table list above cannot show.
  EXPECT_EQ(one(url,
                "SELECT count(*) FROM pg_type t JOIN pg_namespace n ON "
                "n.oid = t.typnamespace WHERE n.nspname = 'public' AND t.typtype = 'e'"),
            "11");
  // So the next upgrade stops at the first CREATE TYPE and changes nothing.
  EXPECT_THROW(m::upgrade_head(url), db::DbError);
  // Still no revision: the failed upgrade must not record the steps it began.
  EXPECT_EQ(m::current_revision(url), std::nullopt);
}

TEST(MigrationRunner, OfflineScriptMatchesTheOnlineUpgrade) {
  // The whole chain, the registers seed included, renders without a database.
  std::string script = m::upgrade_sql(std::nullopt);
  // A "$1" would be a bound parameter, and a plain script has nobody to supply its value.
  EXPECT_EQ(script.find("$1"), std::string::npos);
  // rfind with position 0 tries only the start of the text, so 0 means that the script opens with
  // BEGIN.
  EXPECT_EQ(script.rfind("BEGIN;", 0), 0u);
  std::string offline = create_empty_database("corvance_t_mig");
  run_sql(offline, script);
  EXPECT_EQ(m::current_revision(offline), "c5d6e7f8a9b0");
  EXPECT_EQ(schema_snapshot(offline), schema_snapshot(database_at()));
  // Snapshots carry no rows, so the seed is checked apart; seeded twice, it would read "Register
  // 1,Register 1".
  EXPECT_EQ(one(offline, "SELECT string_agg(name, ',') FROM registers"), "Register 1");

  // From a revision on, the rest of the chain.
  std::string url = database_at("e5f6a7b8c9d0");
  // The script must begin after the given revision, because this database already holds everything
  // up to it.
  run_sql(url, m::upgrade_sql("e5f6a7b8c9d0"));
  EXPECT_EQ(m::current_revision(url), "c5d6e7f8a9b0");
  EXPECT_EQ(schema_snapshot(url), schema_snapshot(database_at()));
}

}  // namespace
}  // namespace corvance::testing
