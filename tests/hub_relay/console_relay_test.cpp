// The console's remote-access routes: who may call them, the status they
// answer, the refusals of a mode change and what is audited.
#include "hub/console_relay.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "hub/app.h"
#include "hub/auth.h"
#include "hub/hub_fixture.h"
#include "hub/keys.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "support/answer_check.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

// Built on first use and then shared by the tests here, so anything a test changes lives in the
// database or the relay and not in this object.
const api::App& console() {
  static const api::App app = hub_app::build_app({.relay_admin = hub_console_relay::router()});
  return app;
}

class ConsoleRelay : public HubTest {
 protected:
  // A path with no file behind it: the client counts as supplied by the system, so no test here
  // downloads or starts a real tunnel.
  ScopedEnv no_client{"HUB_CLOUDFLARED", "/nonexistent/cloudflared"};
  // Some tests leave the mode at quick. The relay is stopped while no_client is still in force,
  // since members are destroyed only after TearDown.
  void TearDown() override { hub_relay::stop(); }
  // Tests compare this count before and after a call and don't assume that it starts at zero.
  static long long audits(const std::string& action) {
    return count("SELECT count(*) FROM hub_audit WHERE action = '" + action + "'");
  }
};

TEST_F(ConsoleRelay, StatusNeedsASignedInUserAndAddsTheHubsAddresses) {
  EXPECT_EQ(TestClient(console()).get("/api/hub/relay").status, 401);
  auto clerk = make_user("staff");
  TestClient c(console());
  c.with_token(hub_auth::make_token(clerk));
  {
    ScopedEnv tls("HUB_TLS", "1");
    // With no port set, the trust address falls back to 9441, the number expected below.
    ScopedEnv port("HUB_TRUST_PORT", nullptr);
    auto r = c.get("/api/hub/relay");
    ASSERT_EQ(r.status, 200);
    auto j = r.json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The keys are compared as a list, so their order in the answer matters as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "url", "running", "connected", "preparing", "last_error",
                                              "cloudflared", "started_at", "link_urls", "tls", "ca_sha256",
                                              "trust_url"}));
    EXPECT_EQ(j["tls"], true);
    // The name "this-pc" takes the place of the address when the machine has no LAN address, so
    // the test also passes without a network.
    EXPECT_EQ(j["trust_url"], "http://" + hub_keys::lan_ip().value_or("this-pc") + ":9441/trust");
    EXPECT_EQ(j["link_urls"].back(), "https://localhost:9443");
    EXPECT_EQ(j["cloudflared"]["available"], false);
  }
  ScopedEnv plain("HUB_TLS", "off");
  auto j = c.get("/api/hub/relay").json();
  EXPECT_EQ(j["tls"], false);
  // Without TLS there is no trust page to point to, yet the fingerprint of the Hub's certificate
  // authority is still given.
  EXPECT_TRUE(j["trust_url"].is_null());
  EXPECT_TRUE(j["ca_sha256"].is_string());
}

TEST_F(ConsoleRelay, ModeChangeIsForTheOwnerAndAuditedOnlyWhenItTookEffect) {
  TestClient staff(console());
  staff.with_token(hub_auth::make_token(make_user("staff")));
  EXPECT_EQ(staff.post("/api/hub/relay", {{"mode", "off"}}).status, 403);
  EXPECT_EQ(staff.post("/api/hub/relay/check-cloudflared").status, 403);

  TestClient owner(console());
  owner.with_token(hub_auth::make_token(make_user("owner")));
  long long before = audits("hub.relay");
  // Modes are compared with case. A wrong value gives 400 with a message, while the unknown field
  // further down gives 422 even though its mode is valid.
  auto bad = owner.post("/api/hub/relay", {{"mode", "Quick"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "mode must be off, quick or managed");
  EXPECT_EQ(owner.post("/api/hub/relay", {{"mode", "off"}, {"extra", 1}}).status, 422);
  EXPECT_EQ(audits("hub.relay"), before);

  auto ok = owner.post("/api/hub/relay", {{"mode", "quick"}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["mode"], "quick");
  // The 200 above only says that the mode was taken. The missing client shows up later, from the
  // background, so it has to be waited for.
  EXPECT_TRUE(eventually([] { return hub_relay::RELAY.last_error.get() == hub_relay::RELAY_ERROR_NO_CLIENT; }));
  EXPECT_EQ(audits("hub.relay"), before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM hub_audit WHERE detail = 'Remote access set to quick'"), 1);
  {
    db::Session s;
    // The chosen mode is stored although no client could be started.
    EXPECT_EQ(hub_relay::_get(s, "relay_mode"), "quick");
  }

  long long checks = audits("hub.cloudflared_check");
  auto started = owner.post("/api/hub/relay/check-cloudflared");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.json(), nlohmann::ordered_json({{"started", true}}));
  EXPECT_EQ(audits("hub.cloudflared_check"), checks + 1);
}

// The remote-access answers match the description the Hub serves, with TLS
// on and off, stopped and after a mode change.
TEST_F(ConsoleRelay, AnswersMatchTheirDescription) {
  TestClient owner(console());
  owner.with_token(hub_auth::make_token(make_user("owner")));
  AnswerCheck check(owner);
  {
    // Limited to its own block so that the same route is asked again with TLS off, where trust_url
    // is null and not a string.
    ScopedEnv tls("HUB_TLS", "1");
    check.add("GET", "/api/hub/relay", owner.get("/api/hub/relay"));
  }
  ScopedEnv plain("HUB_TLS", "off");
  check.add("GET", "/api/hub/relay", owner.get("/api/hub/relay"));
  check.add("POST", "/api/hub/relay", owner.post("/api/hub/relay", {{"mode", "quick"}}));
  // Turning the relay off again also covers the answer to a change back from quick.
  check.add("POST", "/api/hub/relay", owner.post("/api/hub/relay", {{"mode", "off"}}));
  check.add("POST", "/api/hub/relay/check-cloudflared",
            owner.post("/api/hub/relay/check-cloudflared"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance::testing
