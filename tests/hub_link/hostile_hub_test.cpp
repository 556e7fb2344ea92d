// The store link when what answers isn't a well-behaved Hub: old replies
// played back, a Hub that holds or trickles its answers, other servers at
// a remembered address, and two pairings at once. The store is the shop's
// app on a socket, the Hub the real server executable, and a proxy stands
// between them.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "db/repository/settings_repo.h"
#include "hub_link/real_hub.h"
#include "integrations/sync/hubclient.h"
#include "integrations/sync/link.h"
#include "integrations/sync/signing.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

using Json = nlohmann::ordered_json;

const std::string kOtherStore = "0b7e9d1a-0000-4000-8000-000000000002";
const std::string kBanned = "5e0f1c9a-1111-4a4a-8a8a-0123456789ab";

class HostileHub : public StoreLinkWithHub {
 protected:
  std::unique_ptr<RealHub> hub_;
  std::unique_ptr<HubProxy> proxy_;
  TestClient admin_;

  void SetUp() override {
    StoreLinkWithHub::SetUp();
    if (IsSkipped()) return;
    hub_ = std::make_unique<RealHub>(hub_dir_);
    ASSERT_TRUE(hub_->up()) << hub_->out();
    proxy_ = std::make_unique<HubProxy>(std::stoi(hub_->port));
    sign_in(admin_, db::EmployeeRole::admin);
    // Another store of the company and a customer it published.
    hub_->sql("INSERT INTO nodes (id, store_id, code, name, public_key, paired_at) VALUES ('other-node', '" +
              kOtherStore + "', 'S2', 'Second Street', 'none', now() at time zone 'utc')");
    publish_customer(false);
  }
  void TearDown() override {
    proxy_.reset();
    hub_.reset();
    StoreLinkWithHub::TearDown();
  }

  // The other store's customer as the Hub holds it now, at a new sequence.
  void publish_customer(bool banned) {
    const std::string data = std::string(R"({"first_name": "Eve", "last_name": "Stone", "is_banned": )") +
                             (banned ? "true" : "false") + "}";
    hub_->sql("INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, "
              "first_seen_at, received_at) VALUES ('customer', '" + kBanned + "', 'other-node', '1', false, '" + data +
              "', nextval('hub_seq'), now(), now()) ON CONFLICT (doc_type, global_id) DO UPDATE SET "
              "data = EXCLUDED.data, hub_seq = EXCLUDED.hub_seq");
  }

  // Links through the proxy (and any other addresses given); the test's
  // passes know only these addresses.
  void link(std::vector<std::string> urls = {}) {
    if (urls.empty()) urls = {proxy_->url()};
    urls_ = urls;
    const auto r = admin_.post("/api/sync/pair", Json{{"link_key", hub_->link_key("S1", urls)}});
    ASSERT_EQ(r.status, 200) << r.body;
    settle_first_cycle();
  }
  std::vector<std::string> urls_;
  // Linking starts a pass of its own; a test's passes come after it.
  static void settle_first_cycle() {
    while (sync::link::run_cycle("test")["reason"] == "a sync is already running")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One pass as a manager starts it, through the route. Every pull brings
  // the Hub's own list of addresses; the test's list replaces it first, so
  // the store can't go round the proxy.
  Json cycle() {
    if (!urls_.empty()) settings_repo::set_setting("sync_hub_urls", Json(urls_).dump());
    const auto r = admin_.post("/api/sync/now");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["result"];
  }
  // Passes until the proxy has seen a call to `path` (rows reach the
  // publishing window once older transactions of the cluster end).
  Json cycle_until_call(const std::string& path) {
    const int before = proxy_->calls(path);
    Json r;
    for (int i = 0; i < 100 && proxy_->calls(path) == before; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = cycle();
    }
    EXPECT_GT(proxy_->calls(path), before) << r.dump();
    return r;
  }
  // Passes until the Hub holds the item (it reaches a publishing window
  // once every older transaction of the cluster has ended, which other
  // tests' transactions can hold up).
  void cycle_until_held(const std::string& description) {
    for (int i = 0; i < 100 && hub_items(description) != "1"; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cycle();
    }
  }
  static void add_item(const std::string& description) {
    db::Session s;
    s.exec("INSERT INTO items (description, category, condition, status, asking_price) "
           "VALUES ($1, 'jewelry', 'good', 'available', 10)",
           description);
    s.commit();
  }
  std::string hub_items(const std::string& description) const {
    return hub_->value("SELECT count(*) FROM documents WHERE doc_type = 'item' AND data->>'description' = '" +
                       description + "'");
  }
  static long long cached_bans() {
    db::Session s;
    return s.exec("SELECT count(*) FROM sync_remote.documents WHERE (data->>'is_banned')::boolean")[0][0].int64();
  }
};

const char* kNotOpened = "The Hub's reply could not be opened -- wrong Hub, or tampered with.";

TEST_F(HostileHub, AnOldChangeFeedPageCannotUndoABan) {
  link();
  // The page that says "not banned" is kept; then the other store bans her.
  {
    db::Session s;
    s.exec("DELETE FROM sync_remote.state WHERE key = 'hub_cursor'");
    s.commit();
  }
  ASSERT_EQ(cycle()["ran"], true);
  EXPECT_EQ(count("SELECT count(*) FROM sync_remote.documents WHERE global_id = '" + kBanned + "'"), 1);
  EXPECT_EQ(cached_bans(), 0);
  proxy_->keep("/api/link/changes");
  publish_customer(true);
  ASSERT_EQ(cycle()["ran"], true);
  ASSERT_EQ(cached_bans(), 1);

  proxy_->replay("/api/link/changes");
  const Json r = cycle();
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["error"], kNotOpened);
  EXPECT_EQ(cached_bans(), 1);
  TestClient clerk;
  sign_in(clerk, db::EmployeeRole::associate);
  EXPECT_EQ(clerk.get("/api/sync/remote/customers?banned_only=true").json()["customers"].size(), 1u);
}

TEST_F(HostileHub, AnOldPushAcknowledgementDoesNotMarkRecordsSent) {
  link();
  add_item("First ring");
  cycle_until_held("First ring");
  ASSERT_EQ(hub_items("First ring"), "1");
  proxy_->keep("/api/link/push");

  // The Hub never sees the next push; the store is handed the last answer.
  proxy_->replay("/api/link/push");
  add_item("Second ring");
  const Json r = cycle_until_call("/api/link/push");
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["error"], kNotOpened);
  EXPECT_EQ(hub_items("Second ring"), "0");

  // Nothing was marked sent: a later pass delivers it.
  proxy_->forward();
  EXPECT_EQ(cycle()["ran"], true);
  cycle_until_held("Second ring");
  EXPECT_EQ(hub_items("Second ring"), "1");
}

// What a restore needs: every table of the store free for an exclusive lock
// at once, and no transaction of the store open at all. The store may be
// reading its next push or writing the last page while the Hub is asked for
// the next one; it ends that work on its own, the Hub answering or not.
void expect_nothing_held(const std::string& during) {
  db::Session s;
  long long open = 0;
  for (int i = 0; i < 250; ++i) {
    open = s.exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend' AND xact_start IS NOT NULL")[0][0].int64();
    s.commit();
    if (open == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open, 0) << during;
  try {
    s.exec("LOCK TABLE items, customers, loans, transactions, settings, sync_tombstones, sync_remote.state, "
           "sync_remote.documents, sync_remote.stores IN ACCESS EXCLUSIVE MODE NOWAIT");
  } catch (const std::exception& e) {
    ADD_FAILURE() << during << ": " << e.what();
  }
  s.rollback();
}

TEST_F(HostileHub, NothingIsHeldInTheDatabaseWhileTheHubIsAsked) {
  link();
  add_item("Held ring");
  {
    // Enough for several pushes, each read while the one before is asked.
    db::Session s;
    s.exec("INSERT INTO items (description, category, condition, status, asking_price) "
           "SELECT 'Ring ' || g, 'jewelry', 'good', 'available', 10 FROM generate_series(1, 1100) g");
    s.commit();
  }
  {
    // Rollups are sent again once the figures change.
    db::Session s;
    s.exec("DELETE FROM sync_remote.state WHERE key = 'rollup_hash'");
    s.commit();
  }
  // Pass after pass until one carries a push, each call held at the proxy
  // while the database is looked at.
  std::set<std::string> seen;
  for (int i = 0; i < 100 && !seen.count("/api/link/push"); ++i) {
    proxy_->hold(true);
    auto pass = std::async(std::launch::async, [&] { return cycle(); });
    while (pass.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      const std::string path = proxy_->wait_held();
      if (path.empty()) break;
      seen.insert(path);
      expect_nothing_held(path);
      proxy_->release();
      if (path == "/api/link/changes") break;  // the last call of a pass
    }
    proxy_->hold(false);
    EXPECT_EQ(pass.get()["ran"], true);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"/api/link/push", "/api/link/rollups", "/api/link/changes"}));
}

TEST_F(HostileHub, AHubThatTricklesItsAnswerMeetsTheDeadline) {
  link();
  ScopedEnv deadline("SYNC_CALL_DEADLINE_SECONDS", "2");
  // A byte every fifth of a second never stalls long enough for the wait
  // bound; only the bound on the whole call ends it.
  proxy_->trickle("/api/link/changes");
  {
    // The figures go first, so the pull's call goes over the connection
    // their call left open: still a read time-out, not a connect one.
    db::Session s;
    s.exec("DELETE FROM sync_remote.state WHERE key = 'rollup_hash'");
    s.commit();
  }
  const Json r = cycle();
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["error"], "Hub unreachable (127.0.0.1:" + std::to_string(proxy_->port()) + ": read timeout)");
  proxy_->forward();
  EXPECT_EQ(cycle()["ran"], true);
}

TEST_F(HostileHub, AnythingButASealedReplyIsAFailingAddress) {
  link({proxy_->url(), hub_->url()});
  struct Case {
    const char* what;
    int status;
    const char* type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"another server's JSON error", 404, "application/json", R"({"detail":"Not Found"})"},
      {"an HTML page", 200, "text/html", "<html><body>Welcome to nginx!</body></html>"},
      {"a bare 404", 404, "text/plain", "nope"},
      {"a refusal nested past any cap", 400, "application/json", std::string(200000, '[') + std::string(200000, ']')},
      {"a JSON object as a reply", 200, "application/json", R"({"docs": [], "more": false})"},
  };
  for (const auto& c : cases) {
    proxy_->impostor(c.status, c.type, c.body);
    settings_repo::set_setting("sync_hub_url", proxy_->url());
    const Json r = cycle();
    EXPECT_EQ(r["ran"], true) << c.what << ": " << r.dump();
    // The address that gave a real reply is the one remembered.
    EXPECT_EQ(settings_repo::get_setting("sync_hub_url"), hub_->url()) << c.what;
  }

  // With no Hub left to try, the pass fails without the answer's body.
  settings_repo::set_setting("sync_hub_url", proxy_->url());
  urls_ = {proxy_->url()};
  proxy_->impostor(404, "text/html", "<html>secret page</html>");
  const Json r = cycle();
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["error"], "Hub unreachable (127.0.0.1:" + std::to_string(proxy_->port()) + ": answered 404)");
  EXPECT_EQ(settings_repo::get_setting("sync_hub_url"), proxy_->url());
}

TEST_F(HostileHub, TwoPairingsAtOnceGiveOneLink) {
  const std::string key = hub_->link_key("S1", {proxy_->url()});
  proxy_->hold(true);
  auto first = std::async(std::launch::async, [&] {
    return admin_.post("/api/sync/pair", Json{{"link_key", key}});
  });
  ASSERT_EQ(proxy_->wait_held(), "/api/link/pair");
  // The second click while the first waits on the Hub.
  TestClient again;
  sign_in(again, db::EmployeeRole::admin);
  const auto second = again.post("/api/sync/pair", Json{{"link_key", key}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.detail(), sync::hubclient::PAIRING_RUNNING);
  proxy_->hold(false);
  const auto linked = first.get();
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(proxy_->calls("/api/link/pair"), 1);
  urls_ = {proxy_->url()};

  // The key files are the ones the Hub holds, so the link works.
  EXPECT_EQ(hub_->value("SELECT count(*) FROM nodes WHERE store_id = '" + sync::hubclient::store_id() + "'"), "1");
  EXPECT_EQ(hub_->value("SELECT public_key FROM nodes WHERE store_id = '" + sync::hubclient::store_id() + "'"),
            sync::signing::public_key_text(sync::hubclient::load_or_create_key()));
  settle_first_cycle();
  EXPECT_EQ(cycle()["ran"], true);
  EXPECT_EQ(again.post("/api/sync/pair", Json{{"link_key", key}}).status, 409);
}

}  // namespace
}  // namespace corvance::testing
