// The settings store: resolution order, stored text forms, typed readers,
// the session rule of writes and the sealed GoldAPI key.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "db/repository/settings_repo.h"
#include "helpers.h"

namespace corvance {
namespace {

namespace sr = settings_repo;
using testing::SettingsDbTest;

class SettingsRepoTest : public SettingsDbTest {};

TEST_F(SettingsRepoTest, ResolvesSavedThenEnvironmentThenDefault) {
  // Built-in default, and the caller's default only for keys without one.
  EXPECT_EQ(sr::get_setting("leads_hold_days"), "15");
  EXPECT_EQ(sr::get_setting("shop_name", std::string("mine")), "");
  EXPECT_EQ(sr::get_setting("no_such_key", std::string("mine")), "mine");
  EXPECT_EQ(sr::get_setting("no_such_key"), std::nullopt);

  // Environment beats the default; empty environment values are ignored.
  env_.set("SHOP_NAME", "Env Pawn");
  EXPECT_EQ(sr::get_setting("shop_name"), "Env Pawn");
  env_.set("LEADS_HOLD_DAYS", "");
  EXPECT_EQ(sr::get_setting("leads_hold_days"), "15");
  // A key without an environment entry never reads one named after it.
  env_.set("STORAGE_FEE_DEFAULT", "9.99");
  EXPECT_EQ(sr::get_setting("storage_fee_default"), "3.00");

  // Saved beats environment; saved empty or null falls back again.
  sr::set_setting("shop_name", "Saved Pawn");
  EXPECT_EQ(sr::get_setting("shop_name"), "Saved Pawn");
  sr::set_setting("shop_name", "");
  EXPECT_EQ(sr::get_setting("shop_name"), "Env Pawn");
  sr::set_setting("shop_name", std::nullopt);
  EXPECT_TRUE(has_row("shop_name"));
  EXPECT_EQ(raw_setting("shop_name"), std::nullopt);
  EXPECT_EQ(sr::get_setting("shop_name"), "Env Pawn");

  // Blanks count as saved and come back untrimmed.
  sr::set_setting("leads_hold_days", "   ");
  EXPECT_EQ(sr::get_setting("leads_hold_days"), "   ");
}

// Values taken in for one transaction answer its reads (a key with no row
// included) without a statement, and end with it: the next transaction
// sees a change made meanwhile.
TEST_F(SettingsRepoTest, ValuesTakenInEndWithTheTransaction) {
  sr::set_setting("leads_hold_days", "20");
  db::Session s;
  sr::remember_all(s, s.exec("SELECT " + std::string(sr::kAllStoredJson) + " AS v")[0]["v"].opt_str());
  sr::set_setting("leads_hold_days", "25");  // another writer, committed
  EXPECT_EQ(sr::leads_hold_days(&s), 20);
  EXPECT_EQ(sr::storage_fee_default(&s), Decimal("3.00"));
  EXPECT_EQ(sr::get_setting("no_such_key", std::string("mine"), &s), "mine");
  s.commit();
  EXPECT_EQ(sr::leads_hold_days(&s), 25);
}

TEST_F(SettingsRepoTest, StoresEachValueKindInItsTextForm) {
  struct Case {
    sr::SettingValue value;
    std::string stored;
  };
  const Case cases[] = {
      {true, "True"},          {false, "False"},
      {5.0, "5.0"},            {0.06, "0.06"},
      {42LL, "42"},            {Decimal("3.00"), "3.00"},
      {std::string("x y"), "x y"},
  };
  for (const auto& c : cases) {
    sr::set_setting("probe", c.value);
    EXPECT_EQ(raw_setting("probe"), c.stored);
  }
}

TEST_F(SettingsRepoTest, TypedAccessorsFallBackOnUnreadableText) {
  EXPECT_EQ(sr::leads_hold_days(), 15);
  EXPECT_EQ(sr::storage_fee_default(), Decimal("3.00"));
  EXPECT_EQ(sr::storage_fee_default().to_string(), "3.00");
  EXPECT_TRUE(sr::require_open_drawer());
  EXPECT_EQ(sr::loan_storage_fee(true), Decimal("5.00"));
  EXPECT_EQ(sr::loan_storage_fee(false), Decimal("3.00"));
  EXPECT_EQ(sr::id_retention_days(), 0);

  struct IntCase {
    const char* text;
    long long hold;
    long long retention;
  };
  for (const auto& c : {IntCase{" 7 ", 7, 7}, IntCase{"-3", -3, 0}, IntCase{"7.5", 15, 0},
                        IntCase{"abc", 15, 0}, IntCase{"   ", 15, 0}, IntCase{"0", 0, 0}}) {
    sr::set_setting("leads_hold_days", c.text);
    sr::set_setting("id_retention_days", c.text);
    EXPECT_EQ(sr::leads_hold_days(), c.hold) << c.text;
    EXPECT_EQ(sr::id_retention_days(), c.retention) << c.text;
  }

  sr::set_setting("sales_tax_rate", 0);
  EXPECT_EQ(sr::sales_tax_rate(), Decimal(0));
  sr::set_setting("sales_tax_rate", "abc");
  EXPECT_EQ(sr::sales_tax_rate(), Decimal("0.06"));
  sr::set_setting("storage_fee_default", "   ");
  EXPECT_EQ(sr::storage_fee_default(), Decimal("3.00"));

  // Booleans: lower-cased "true", nothing trimmed.
  const std::pair<const char*, bool> bools[] = {{"True", true}, {"TRUE", true}, {"1", false},
                                                {"yes", false}, {" true", false}, {"   ", false}};
  for (auto [text, on] : bools) {
    sr::set_setting("require_open_drawer", text);
    EXPECT_EQ(sr::require_open_drawer(), on) << text;
  }
  sr::set_setting("sms_enabled", true);
  EXPECT_TRUE(sr::sms_enabled());

  sr::set_setting("printer_ip", "  10.0.0.5 ");
  EXPECT_EQ(sr::printer_ip(), "10.0.0.5");
}

TEST_F(SettingsRepoTest, SetupFlagReadsExactlyTrue) {
  EXPECT_FALSE(sr::is_configured());
  sr::set_setting("setup_complete", "TRUE");
  EXPECT_FALSE(sr::is_configured());
  sr::mark_configured();
  EXPECT_TRUE(sr::is_configured());
}

TEST_F(SettingsRepoTest, SetManyWritesOnlyEditableKeysAndGetAllListsThemInOrder) {
  sr::set_many({{"shop_name", "Main Street Pawn"}, {"setup_complete", "true"}});
  EXPECT_EQ(raw_setting("shop_name"), "Main Street Pawn");
  EXPECT_FALSE(has_row("setup_complete"));

  env_.set("PRINTER_PORT", "9200");
  auto all = sr::get_all();
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all.front().first, "shop_name");
  EXPECT_EQ(all.front().second, "Main Street Pawn");
  EXPECT_EQ(all.back().first, "firearm_ad_enabled");
  EXPECT_EQ(all.back().second, "false");
  for (const auto& [k, v] : all) {
    if (k == "printer_port") {
      EXPECT_EQ(v, "9200");
    }
  }
}

TEST_F(SettingsRepoTest, WriteCommitsTheCallersPendingWork) {
  {
    db::Session s;
    s.exec("INSERT INTO settings (key, value) VALUES ('pending_probe', 'x')");
    sr::set_setting("shop_phone", "555", &s);
  }  // the session's destructor would roll back anything uncommitted
  EXPECT_EQ(raw_setting("pending_probe"), "x");
  EXPECT_EQ(raw_setting("shop_phone"), "555");
}

TEST_F(SettingsRepoTest, GoldApiKeyIsSealedAtRest) {
  // No at-rest key: a non-empty key is refused and nothing is written, an
  // empty one is fine.
  {
    db::Session s;
    s.exec("INSERT INTO settings (key, value) VALUES ('goldapi_key', 'legacy-plain')");
    s.commit();
  }
  EXPECT_EQ(sr::goldapi_key(), "legacy-plain");  // older rows read unchanged
  EXPECT_THROW(sr::set_setting("goldapi_key", "new-key"), DomainError);
  EXPECT_THROW(sr::set_many({{"shop_name", "Should Not Save"}, {"goldapi_key", "k"}}), DomainError);
  EXPECT_EQ(raw_setting("goldapi_key"), "legacy-plain");
  EXPECT_FALSE(has_row("shop_name"));
  sr::set_setting("goldapi_key", "");
  EXPECT_EQ(sr::goldapi_key(), "");

  with_key();
  sr::set_setting("goldapi_key", "gold-secret-123");
  auto stored = raw_setting("goldapi_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("enc:", 0), 0u);
  EXPECT_EQ(stored->find("gold-secret-123"), std::string::npos);
  EXPECT_EQ(sr::goldapi_key(), "gold-secret-123");

  // Under another key the saved value is unreadable: the environment serves.
  with_key("another passphrase");
  env_.set("GOLDAPI_KEY", "env-gold");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sr::goldapi_key(), "env-gold");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[secrets] failed to decrypt goldapi_key: "),
            std::string::npos);
}

}  // namespace
}  // namespace corvance
