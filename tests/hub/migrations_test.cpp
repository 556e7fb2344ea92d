// The Hub's schema history on a real database: from empty to the head in
// one run, its own version table, and the append-only audit table.
#include <gtest/gtest.h>

#include "db/session.h"
#include "hub/migrate.h"
#include "hub/rows.h"
#include "hub_fixture.h"
#include "support/db_fixture.h"
#include "support/described.h"

namespace corvance::testing {
namespace {

std::string one(const std::string& url, const std::string& sql) {
  db::pool::configure(url);
  std::string out;
  {
    db::Session s;
    auto r = s.exec(sql);
    out = r.empty() || r[0][0].is_null() ? "" : r[0][0].str();
  }
  db::pool::configure(hub_database_url());
  return out;
}

class HubMigrations : public HubTest {};

TEST_F(HubMigrations, FromEmptyReachesTheHeadWithItsOwnVersionRow) {
  const std::string& url = hub_database_url();
  EXPECT_EQ(migrations::current_revision(hub_migrate::history(), url), "h0003");
  EXPECT_EQ(one(url, "SELECT string_agg(version_num, ',') FROM hub_alembic_version"), "h0003");
  EXPECT_EQ(one(url, "SELECT to_regclass('alembic_version') IS NULL"), "t");
  EXPECT_EQ(one(url, "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                     "WHERE table_schema = 'public' AND table_name <> 'hub_alembic_version'"),
            "daily_rollups,documents,hub_audit,hub_settings,hub_users,invites,nodes,seen_nonces");
  EXPECT_EQ(one(url, "SELECT column_name FROM information_schema.columns WHERE table_name = 'nodes' "
                     "ORDER BY ordinal_position DESC LIMIT 1"),
            "seal_key");
  EXPECT_EQ(one(url, "SELECT start_value FROM pg_sequences WHERE sequencename = 'hub_seq'"), "1");
  // A second run changes nothing.
  hub_migrate::upgrade_head();
  EXPECT_EQ(migrations::current_revision(hub_migrate::history(), url), "h0003");
}

// The feed cuts its pages by each record's data_bytes: the length of the
// text it sends. Records held before the column came get it on upgrade, and
// every later write keeps it, whatever form the data was written in.
TEST_F(HubMigrations, DataBytesAreTheSentTextsLengthForHeldAndLaterRecords) {
  const std::string url = create_empty_database("corvance_t_hubbytes");
  migrations::upgrade_head(hub_migrate::history(), url);
  migrations::downgrade_to(hub_migrate::history(), url, "h0002");
  const std::string big = std::string(R"({"blob":")") + std::string(300000, 'z') + R"("})";
  run_sql(url,
          "INSERT INTO nodes (id, store_id, code, name, public_key, paired_at) VALUES ('n1', "
          "'0b7e9d1a-0000-4000-8000-000000000001', 'S1', 'One', 'none', now());"
          "INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, "
          "received_at) VALUES "
          "('item', 'g1', 'n1', '1', false, '{\"b\":1,\"a\":\"\\u00e9\\n\"}', 1, now(), now()),"
          "('item', 'g2', 'n1', '1', true, '[1e3,  2.50, null]', 2, now(), now()),"
          "('item', 'g3', 'n1', '1', false, '" + big + "', 3, now(), now())");
  migrations::upgrade_head(hub_migrate::history(), url);
  const char* kSent = "SELECT string_agg(global_id || '=' || data_bytes, ',' ORDER BY global_id) FROM documents";
  // {"a": "é\n", "b": 1} and [1000, 2.50, null]: the stored form, not the
  // written one.
  EXPECT_EQ(one(url, kSent), "g1=21,g2=18,g3=" + std::to_string(big.size() + 1));
  run_sql(url, "UPDATE documents SET data = '{\"k\":[true,false]}' WHERE global_id = 'g3'");
  EXPECT_EQ(one(url, "SELECT data_bytes FROM documents WHERE global_id = 'g3'"), "20");
  migrations::downgrade_to(hub_migrate::history(), url, "h0002");
  EXPECT_EQ(one(url, "SELECT count(*) FROM information_schema.columns WHERE column_name = 'data_bytes'"), "0");
}

TEST_F(HubMigrations, EveryColumnIsDescribedAndJsonRoundTrips) {
  db::Session s;
  expect_described<hub::HubSetting>(s);
  expect_described<hub::HubUser>(s);
  expect_described<hub::Node>(s);
  expect_described<hub::Invite>(s);
  expect_described<hub::Document>(s);
  expect_described<hub::DailyRollup>(s);
  expect_described<hub::SeenNonce>(s);
  expect_described<hub::HubAudit>(s);

  // jsonb columns go in and come back as JSON text; unset stamps become now.
  hub::Node node = make_store().node;
  node.loan_book = R"({"open": 2, "principal": "150.00"})";
  node = hub::update(s, node);
  EXPECT_EQ(*node.loan_book, R"({"open": 2, "principal": "150.00"})");
  hub::Document doc = hub::insert(s, hub::Document{.doc_type = "item", .global_id = "g-1", .owner_node = node.id,
                                                   .data = R"({"sku": "A1"})", .hub_seq = 7});
  EXPECT_EQ(doc.data, R"({"sku": "A1"})");
  EXPECT_NE(doc.first_seen_at, Timestamp{});
  EXPECT_THROW(hub::insert(s, hub::Document{.doc_type = "item", .global_id = "g-2", .owner_node = node.id,
                                           .data = "not json", .hub_seq = 8}),
               db::DbError);
}

TEST_F(HubMigrations, ServerDefaultsAreOnlyTheTwoFlags) {
  db::Session s;
  auto u = s.exec("INSERT INTO hub_users (username, display_name, password_hash, role, created_at) "
                  "VALUES ('sqlonly', 'x', 'x', 'owner', now()) RETURNING is_active");
  EXPECT_TRUE(u[0][0].boolean());
  EXPECT_THROW(s.exec("INSERT INTO hub_users (username, display_name, password_hash, created_at) "
                      "VALUES ('norole', 'x', 'x', now())"),
               db::DbError);
}

TEST_F(HubMigrations, AuditIsAppendOnly) {
  {
    db::Session s;
    s.exec("INSERT INTO hub_audit (occurred_at, action) VALUES (now(), 'hub.test')");
    s.commit();
  }
  for (const char* sql : {"UPDATE hub_audit SET detail = 'x'", "DELETE FROM hub_audit", "TRUNCATE hub_audit"}) {
    db::Session s;
    try {
      s.exec(sql);
      ADD_FAILURE() << sql << " was allowed";
    } catch (const db::DbError& e) {
      EXPECT_NE(std::string(e.what()).find("hub_audit is append-only"), std::string::npos) << e.what();
    }
  }
  db::Session s;
  // The row trigger fires only for rows a statement touches.
  EXPECT_NO_THROW(s.exec("DELETE FROM hub_audit WHERE id < 0"));
}

TEST_F(HubMigrations, AFailingRevisionLeavesTheDatabaseWhereItWas) {
  std::string url = create_empty_database("corvance_t_hubmig");
  // Empty database, failing first revision: nothing of it stays.
  run_sql(url, "CREATE TABLE hub_audit (id int)");
  EXPECT_THROW(migrations::upgrade_head(hub_migrate::history(), url), db::DbError);
  EXPECT_EQ(one(url, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), "1");

  // At h0001, a failing h0002 keeps the row at h0001.
  run_sql(url, "DROP TABLE hub_audit");
  migrations::upgrade_head(hub_migrate::history(), url);
  migrations::downgrade_to(hub_migrate::history(), url, "h0001");
  run_sql(url, "ALTER TABLE nodes ADD COLUMN seal_key text");
  EXPECT_THROW(migrations::upgrade_head(hub_migrate::history(), url), db::DbError);
  EXPECT_EQ(migrations::current_revision(hub_migrate::history(), url), "h0001");

  // A revision of another history is refused, naming it.
  run_sql(url, "UPDATE hub_alembic_version SET version_num = 'a1b2c3d4e5f6'");
  try {
    migrations::upgrade_head(hub_migrate::history(), url);
    ADD_FAILURE() << "an unknown revision was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("a1b2c3d4e5f6"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvance::testing
