// Turning on managed remote access: the provisioning service's answers and
// refusals against a fake on loopback, what is kept (a private token file,
// the address), and the mode control's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.h"
#include "fakes.h"
#include "hub/hub_fixture.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

class Provision : public HubTest {
 protected:
  LoopbackServer service;
  int status = 200;
  std::string body, content_type = "application/json", seen_body;
  std::unique_ptr<ScopedEnv> url_env;

  void SetUp() override {
    HubTest::SetUp();
    service.http.Post("/relay/provision", [this](const httplib::Request& req, httplib::Response& res) {
      seen_body = req.body;
      res.status = status;
      res.set_content(body, content_type);
    });
    service.start();
    url_env = std::make_unique<ScopedEnv>("HUB_RELAY_PROVISION_URL", service.url("/relay/provision").c_str());
    set("relay_url", "https://old.example");
    set("relay_mode", "off");
    fs::remove(hub_relay::_token_path());
  }
  void TearDown() override { hub_relay::stop(); }
  static void set(const std::string& key, const std::string& value) {
    db::Session s;
    hub_relay::_set(s, key, value);
    s.commit();
  }
  static std::string get(const std::string& key) {
    db::Session s;
    return hub_relay::_get(s, key, "<none>");
  }
  std::string refusal() {
    try {
      hub_relay::provision();
    } catch (const DomainError& e) {
      return e.what();
    }
    return "<no refusal>";
  }
};

TEST_F(Provision, RefusalsCarryTheServicesWordsAndChangeNothing) {
  struct Case {
    int status;
    std::string body, content_type, message;
  };
  std::string page = "<html>" + std::string(300, 'x') + "</html>";
  const Case cases[] = {
      {503, "", "text/plain", "The relay service refused (503)."},
      {403, R"({"error":"This Hub's subscription has lapsed."})", "application/json",
       "This Hub's subscription has lapsed."},
      {500, page, "text/html", page.substr(0, 200)},
      {400, R"({"detail":"nope"})", "application/json", "The relay service refused (400)."},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    content_type = c.content_type;
    EXPECT_EQ(refusal(), c.message) << c.status;
    EXPECT_FALSE(fs::exists(hub_relay::_token_path()));
    EXPECT_EQ(get("relay_url"), "https://old.example");
  }
}

TEST_F(Provision, SuccessKeepsAPrivateTokenAndTheAddressAndSendsTheHubName) {
  set("hub_name", "Acme Pawn");
  body = R"({"token":"secret-1","hostname":"acme.relay.example","extra":1})";
  hub_relay::provision();
  EXPECT_EQ(nlohmann::json::parse(seen_body), nlohmann::json({{"hub_name", "Acme Pawn"}}));
  EXPECT_EQ(read_text(hub_relay::_token_path()), "secret-1");
  struct stat st{};
  ASSERT_EQ(::stat(hub_relay::_token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(get("relay_url"), "https://acme.relay.example");

  body = R"({"token":"secret-2","hostname":"acme2.relay.example"})";
  hub_relay::provision();
  EXPECT_EQ(read_text(hub_relay::_token_path()), "secret-2");
  EXPECT_EQ(get("relay_url"), "https://acme2.relay.example");
}

TEST_F(Provision, MalformedSuccessReplies) {
  body = "not json";
  EXPECT_THROW(hub_relay::provision(), DomainError);
  body = R"({"hostname":"h.example"})";
  try {
    hub_relay::provision();
    ADD_FAILURE() << "accepted a reply without a token";
  } catch (const DomainError&) {
    ADD_FAILURE() << "a server error, not a refusal for the owner";
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(hub_relay::_token_path()));
  body = R"({"token":"t"})";
  EXPECT_THROW(hub_relay::provision(), std::runtime_error);
  EXPECT_EQ(read_text(hub_relay::_token_path()), "t");  // saved before the address
  EXPECT_EQ(get("relay_url"), "https://old.example");
}

TEST_F(Provision, UnreachableServiceNamesTheFailureKind) {
  ScopedEnv nowhere("HUB_RELAY_PROVISION_URL", "http://127.0.0.1:1/relay/provision");
  EXPECT_EQ(refusal(), "Couldn't reach the Corvance relay service (connect failure).");
}

TEST_F(Provision, SetModeRefusesBadModesAndKeepsTheStoredOneWhenProvisioningFails) {
  for (const char* bad : {"Quick", " quick", "", "on"}) {
    try {
      hub_relay::set_mode(bad);
      ADD_FAILURE() << bad;
    } catch (const DomainError& e) {
      EXPECT_STREQ(e.what(), "mode must be off, quick or managed");
    }
  }
  status = 503;
  EXPECT_THROW(hub_relay::set_mode("managed"), DomainError);
  EXPECT_EQ(get("relay_mode"), "off");
  EXPECT_EQ(hub_relay::RELAY.mode.get(), "off");

  set("relay_mode", "quick");
  hub_relay::set_mode("off");
  EXPECT_EQ(get("relay_mode"), "off");
  EXPECT_EQ(get("relay_url"), "");
}

TEST_F(Provision, StatusOfAStoppedRelay) {
  hub_relay::stop();
  auto s = hub_relay::status();
  EXPECT_EQ(s.mode, "off");
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.running, false);
  EXPECT_EQ(s.connected, false);
  EXPECT_EQ(s.preparing, "");
}

}  // namespace
}  // namespace corvance::testing
