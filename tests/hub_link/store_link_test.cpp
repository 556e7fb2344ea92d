// The shop's store link against the real Hub: the server executable run
// with --hub on loopback, paired with a link key, then full sync cycles
// (push, daily figures, pull).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <fstream>

#include "core/doc_crypto.h"
#include "hub/linkapi.h"
#include "integrations/sync/bans.h"
#include "integrations/sync/hubclient.h"
#include "integrations/sync/link.h"
#include "integrations/sync/linkkey.h"
#include "integrations/sync/seal.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/shop_db.h"
#include "support/taken_port.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The first value `sql` gives on the Hub's database ("" for none).
std::string hub_value(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return out;
}

// The real Hub on plain HTTP at `port`, on its own database and folder.
std::unique_ptr<Process> start_hub(const std::string& hub_db, const fs::path& hub_dir, const std::string& port) {
  const std::string local = std::to_string(free_port()), origin = std::to_string(free_port());
  return std::make_unique<Process>(std::vector<std::string>{"--hub"},
                                   std::map<std::string, const char*>{{"HUB_DATABASE_URL", hub_db.c_str()},
                                                                      {"HUB_DATA_DIR", hub_dir.c_str()},
                                                                      {"HUB_ENV_FILE", nullptr},
                                                                      {"ENV_FILE", nullptr},
                                                                      {"HUB_BACKUP_AUTO", "0"},
                                                                      {"BACKUP_DIR", nullptr},
                                                                      {"HUB_TLS", "0"},
                                                                      {"HUB_PORT", port.c_str()},
                                                                      {"HUB_LOCAL_PORT", local.c_str()},
                                                                      {"HUB_RELAY_ORIGIN_PORT", origin.c_str()}});
}

class StoreLinkWithHub : public ShopDbTest {
 protected:
  fs::path store_dir_ = fresh_scratch_dir("hub-link-store"), hub_dir_ = fresh_scratch_dir("hub-link-hub");
  ScopedEnv sync_dir_{"SYNC_DIR", store_dir_.c_str()};
  ScopedEnv loop_{"SYNC_LOOP", "0"};
  ScopedEnv doc_key_{"DOC_ENCRYPTION_KEY", "store link test passphrase"};
  ScopedEnv key_file_{"DOC_KEY_FILE", nullptr};

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    doc_crypto::reset();
    db::Session s;
    s.exec("DELETE FROM settings WHERE key LIKE 'sync\\_%' OR key = $1", std::string(bans::KEY_SETTING));
    s.commit();
  }
  void TearDown() override { doc_crypto::reset(); }
};

TEST_F(StoreLinkWithHub, PairsPushesUploadsAndPullsThroughTheRealHub) {
  const std::string hub_db = create_empty_database("corvance_t_hublink");
  // The Hub's sealing key, made up front so the link key can carry it.
  const sync::Key hub_seal = sync::seal::new_private_key();
  fs::create_directories(hub_dir_);
  {
    std::ofstream pem(hub_dir_ / "seal_x25519.pem");
    pem << sync::seal::private_pem(hub_seal);
  }
  fs::permissions(hub_dir_ / "seal_x25519.pem", fs::perms::owner_read | fs::perms::owner_write);
  const std::string port = std::to_string(free_port());
  auto hub = start_hub(hub_db, hub_dir_, port);
  ASSERT_TRUE(hub->wait_for("(HUB_TLS=0 -- dev only)\n")) << hub->out;
  httplib::Client probe("127.0.0.1", std::stoi(port));
  ASSERT_TRUE(get_when_up(probe, "/api/health")) << hub->out;

  // An invite as the Hub console stores it, and another store's record.
  const std::string code = "WXYZ-2345-6789", other_item = "6f1c2a3b-0000-4000-8000-00000000abcd";
  run_sql(hub_db,
          "INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at) VALUES ('" +
              hub_linkapi::hash_code(code) +
              "', 'S1', 'Main Street', now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour');"
              "INSERT INTO nodes (id, store_id, code, name, public_key, paired_at) VALUES ('other-node', "
              "'0b7e9d1a-0000-4000-8000-000000000002', 'S2', 'Second Street', 'none', now() at time zone 'utc');"
              "INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, "
              "received_at) VALUES ('item', '" +
              other_item +
              "', 'other-node', '7', false, '{\"description\": \"Gold ring\"}', nextval('hub_seq'), now(), now())");

  const std::string key = sync::linkkey::encode({"http://127.0.0.1:" + port}, code,
                                                sync::seal::public_text(hub_seal), "", "Acme Hub");
  Json reply = sync::hubclient::pair(key, "Main Street");
  EXPECT_EQ(reply["store_code"], "S1");
  const std::string node = reply["node_id"];
  EXPECT_EQ(hub_value(hub_db, "SELECT count(*) FROM invites WHERE used_by_node = '" + node + "'"), "1");
  const std::string company = hub_value(hub_db, "SELECT value FROM hub_settings WHERE key = 'company_key'");
  EXPECT_EQ(company.size(), 43u);

  {
    db::Session s;
    s.exec("INSERT INTO items (description, category, condition, status, asking_price) "
           "SELECT 'Item ' || g, 'jewelry', 'good', 'available', 10 FROM generate_series(1, 3) g");
    s.commit();
  }
  // Rows commit below the publishing bound once older transactions of the
  // shared cluster have ended: cycle until the Hub holds them.
  Json result;
  for (int i = 0; i < 100; ++i) {
    result = sync::link::run_cycle("test");
    ASSERT_TRUE(result["ran"].get<bool>()) << result.dump() << "\n" << hub->out;
    if (hub_value(hub_db, "SELECT count(*) FROM documents WHERE owner_node = '" + node + "' AND doc_type = 'item'") ==
        "3")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(hub_value(hub_db, "SELECT count(*) FROM documents WHERE owner_node = '" + node + "' AND doc_type = 'item'"),
            "3");
  EXPECT_EQ(hub_value(hub_db, "SELECT count(*) > 0 FROM daily_rollups WHERE node_id = '" + node + "'"), "t");
  EXPECT_EQ(hub_value(hub_db, "SELECT last_pull_at IS NOT NULL AND last_push_at IS NOT NULL FROM nodes WHERE id = '" +
                                  node + "'"),
            "t");

  // The pull brought the other store's record, the store list and the key.
  db::Session s;
  auto pulled = s.exec("SELECT owner_store, data->>'description' AS d FROM sync_remote.documents WHERE global_id = $1",
                       other_item);
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0]["owner_store"].text(), "0b7e9d1a-0000-4000-8000-000000000002");
  EXPECT_EQ(pulled[0]["d"].text(), "Gold ring");
  EXPECT_EQ(s.exec("SELECT name FROM sync_remote.stores WHERE code = 'S2'")[0]["name"].text(), "Second Street");
  EXPECT_EQ(bans::_key(&s), company);
  // Its own records never come back.
  EXPECT_EQ(s.exec("SELECT count(*) AS n FROM sync_remote.documents WHERE owner_store = $1",
                   sync::hubclient::store_id())[0]["n"].int64(),
            0);

  // A second cycle finds the Hub in step: nothing new is stored there.
  const std::string seq = hub_value(hub_db, "SELECT max(hub_seq) FROM documents");
  ASSERT_TRUE(sync::link::run_cycle("test")["ran"].get<bool>());
  EXPECT_EQ(hub_value(hub_db, "SELECT max(hub_seq) FROM documents"), seq);

  // The used link key is refused with the Hub's own sentence.
  try {
    sync::hubclient::pair(key, "Main Street");
    ADD_FAILURE() << "a used link key paired";
  } catch (const sync::hubclient::HubError& e) {
    EXPECT_NE(std::string(e.what()).find("already been used"), std::string::npos) << e.what();
  }
}

// A store without an at-rest key could not keep the company key or the bans
// the Hub sends: pairing is refused before anything reaches the Hub, and
// the invite stays usable.
TEST_F(StoreLinkWithHub, WithoutAnAtRestKeyPairingIsRefusedAndNoInviteIsSpent) {
  ScopedEnv no_pass("DOC_ENCRYPTION_KEY", nullptr);
  doc_crypto::reset();
  const std::string hub_db = create_empty_database("corvance_t_hublink");
  const sync::Key hub_seal = sync::seal::new_private_key();
  fs::create_directories(hub_dir_);
  {
    std::ofstream pem(hub_dir_ / "seal_x25519.pem");
    pem << sync::seal::private_pem(hub_seal);
  }
  fs::permissions(hub_dir_ / "seal_x25519.pem", fs::perms::owner_read | fs::perms::owner_write);
  const std::string port = std::to_string(free_port());
  auto hub = start_hub(hub_db, hub_dir_, port);
  ASSERT_TRUE(hub->wait_for("(HUB_TLS=0 -- dev only)\n")) << hub->out;
  httplib::Client probe("127.0.0.1", std::stoi(port));
  ASSERT_TRUE(get_when_up(probe, "/api/health")) << hub->out;
  const std::string code = "KLMN-2345-6789";
  run_sql(hub_db, "INSERT INTO invites (code_hash, store_code, store_name, created_at, expires_at) VALUES ('" +
                      hub_linkapi::hash_code(code) +
                      "', 'S1', 'Main Street', now() at time zone 'utc', now() at time zone 'utc' + interval '1 hour')");
  const std::string key = sync::linkkey::encode({"http://127.0.0.1:" + port}, code,
                                                sync::seal::public_text(hub_seal), "", "Acme Hub");

  TestClient api;
  sign_in(api, db::EmployeeRole::admin);
  const TestResponse r = api.post("/api/sync/pair", Json{{"link_key", key}, {"store_name", "Main Street"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.detail(), sync::hubclient::NO_KEY_FOR_LINK);
  EXPECT_EQ(hub_value(hub_db, "SELECT count(*) FROM invites WHERE used_by_node IS NULL"), "1");
  EXPECT_EQ(hub_value(hub_db, "SELECT count(*) FROM nodes"), "0");
  EXPECT_FALSE(sync::hubclient::is_paired());
  EXPECT_FALSE(fs::exists(store_dir_ / "node_key.pem"));

  // With a key the same invite still links the store.
  ScopedEnv pass("DOC_ENCRYPTION_KEY", "store link test passphrase");
  doc_crypto::reset();
  EXPECT_EQ(sync::hubclient::pair(key, "Main Street")["store_code"], "S1");
  EXPECT_EQ(hub_value(hub_db, "SELECT count(*) FROM invites WHERE used_by_node IS NOT NULL"), "1");
}

}  // namespace
}  // namespace corvance::testing
