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
#include "hub_link/real_hub.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST_F(StoreLinkWithHub, PairsPushesUploadsAndPullsThroughTheRealHub) {
  RealHub hub(hub_dir_);
  ASSERT_TRUE(hub.up()) << hub.out();
  const std::string& hub_db = hub.db;
  auto hub_value = [](const std::string& url, const std::string& sql) { return first_value(url, sql); };
  const sync::Key& hub_seal = hub.seal;
  const std::string& port = hub.port;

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
    ASSERT_TRUE(result["ran"].get<bool>()) << result.dump() << "\n" << hub.out();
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

  // Unlinked, the used link key is refused with the Hub's status and its
  // own sentence.
  sync::hubclient::unpair();
  try {
    sync::hubclient::pair(key, "Main Street");
    ADD_FAILURE() << "a used link key paired";
  } catch (const sync::hubclient::HubError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Hub refused the link (400): That link key has already been used", 0), 0u)
        << e.what();
  }
}

// A store without an at-rest key could not keep the company key or the bans
// the Hub sends: pairing is refused before anything reaches the Hub, and
// the invite stays usable.
TEST_F(StoreLinkWithHub, WithoutAnAtRestKeyPairingIsRefusedAndNoInviteIsSpent) {
  ScopedEnv no_pass("DOC_ENCRYPTION_KEY", nullptr);
  doc_crypto::reset();
  RealHub hub(hub_dir_);
  ASSERT_TRUE(hub.up()) << hub.out();
  const std::string key = hub.link_key("S1");

  TestClient api;
  sign_in(api, db::EmployeeRole::admin);
  const TestResponse r = api.post("/api/sync/pair", Json{{"link_key", key}, {"store_name", "Main Street"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.detail(), sync::hubclient::NO_KEY_FOR_LINK);
  EXPECT_EQ(hub.value("SELECT count(*) FROM invites WHERE used_by_node IS NULL"), "1");
  EXPECT_EQ(hub.value("SELECT count(*) FROM nodes"), "0");
  EXPECT_FALSE(sync::hubclient::is_paired());
  EXPECT_FALSE(fs::exists(store_dir_ / "node_key.pem"));

  // With a key the same invite still links the store.
  ScopedEnv pass("DOC_ENCRYPTION_KEY", "store link test passphrase");
  doc_crypto::reset();
  EXPECT_EQ(sync::hubclient::pair(key, "Main Street")["store_code"], "S1");
  EXPECT_EQ(hub.value("SELECT count(*) FROM invites WHERE used_by_node IS NOT NULL"), "1");
}

}  // namespace
}  // namespace corvance::testing
