// The relay's shared record and settings, and the addresses stores are
// given: their order, scheme and port, and which relay address counts in
// each mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "hub/keys.h"
#include "hub/relay.h"
#include "hub_fixture.h"
#include "support/scoped_env.h"

namespace corvance::testing {
namespace {

class RelayState : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    hub_relay::RELAY.mode.set("off");
    hub_relay::RELAY.url.set("");
  }
  void TearDown() override {
    hub_relay::RELAY.mode.set("off");
    hub_relay::RELAY.url.set("");
  }
  static void store_setting(const std::string& key, const std::optional<std::string>& value) {
    db::Session s;
    s.exec("DELETE FROM hub_settings WHERE key = $1", key);
    s.exec("INSERT INTO hub_settings (key, value) VALUES ($1, $2)", key, value);
    s.commit();
  }
  // The LAN entry when this machine has one, then `middle`, then localhost.
  static std::vector<std::string> expected(const std::string& scheme, const std::string& port,
                                           const std::vector<std::string>& middle) {
    std::vector<std::string> out;
    if (auto ip = hub_keys::lan_ip()) out.push_back(scheme + "://" + *ip + ":" + port);
    out.insert(out.end(), middle.begin(), middle.end());
    out.push_back(scheme + "://localhost:" + port);
    return out;
  }
};

TEST_F(RelayState, TlsSwitchWords) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"yes", true}, {"1", true},     {" OFF ", false},
               {"No", false},   {"0", false}, {"false", false}, {"off", false}};
  for (const Case& c : cases) {
    ScopedEnv tls("HUB_TLS", c.value);
    EXPECT_EQ(hub_relay::tls_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(RelayState, SettingsReadDefaultsAndMerge) {
  db::Session s;
  EXPECT_EQ(hub_relay::_get(s, "relay_nothing", "dflt"), "dflt");
  store_setting("relay_nullish", std::nullopt);
  EXPECT_EQ(hub_relay::_get(s, "relay_nullish", "dflt"), "dflt");
  hub_relay::_set(s, "relay_mode", "quick");
  hub_relay::_set(s, "relay_mode", "managed");
  EXPECT_EQ(hub_relay::_get(s, "relay_mode"), "managed");
  EXPECT_EQ(count("SELECT count(*) FROM hub_settings WHERE key = 'relay_mode'"), 0) << "not committed";
}

TEST_F(RelayState, AddressesByMode) {
  ScopedEnv port("HUB_PORT", nullptr);
  ScopedEnv tls("HUB_TLS", nullptr);
  store_setting("relay_url", "https://stored.example");

  // Before any run the stored address is not consulted.
  EXPECT_EQ(hub_relay::link_urls(), expected("https", "9443", {}));

  // Quick mode counts only the address the client has shown.
  hub_relay::RELAY.mode.set("quick");
  EXPECT_EQ(hub_relay::current_url(), "");
  EXPECT_EQ(hub_relay::link_urls(), expected("https", "9443", {}));
  hub_relay::RELAY.url.set("https://quick-words.trycloudflare.com");
  EXPECT_EQ(hub_relay::link_urls(), expected("https", "9443", {"https://quick-words.trycloudflare.com"}));

  // Managed mode reads the stored address; none stored gives none.
  hub_relay::RELAY.mode.set("managed");
  EXPECT_EQ(hub_relay::current_url(), "https://stored.example");
  {
    db::Session s;
    s.exec("DELETE FROM hub_settings WHERE key = 'relay_url'");
    s.commit();
  }
  EXPECT_EQ(hub_relay::current_url(), "");

  // _remember_url commits on its own.
  hub_relay::_remember_url("https://remembered.example");
  EXPECT_EQ(hub_relay::current_url(), "https://remembered.example");

  ScopedEnv plain("HUB_TLS", "off");
  ScopedEnv other("HUB_PORT", "8080");
  EXPECT_EQ(hub_relay::link_urls(), expected("http", "8080", {"https://remembered.example"}));
  ScopedEnv bad("HUB_PORT", "eighty");
  EXPECT_THROW(hub_relay::link_urls(), std::invalid_argument);
}

TEST_F(RelayState, FilesLiveInTheDataFolder) {
  EXPECT_EQ(std::filesystem::path(hub_relay::_token_path()),
            std::filesystem::path(hub_db::data_dir()) / "relay_token");
  EXPECT_EQ(std::filesystem::path(hub_relay::_pid_path()), std::filesystem::path(hub_db::data_dir()) / "relay.pid");
}

}  // namespace
}  // namespace corvance::testing
