// Per-shop credentials: sealed at rest, environment fallback, masked status.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "db/repository/secrets_repo.h"
#include "helpers.h"

namespace corvance {
namespace {

using testing::SettingsDbTest;
namespace sec = secrets_repo;

class SecretsRepoTest : public SettingsDbTest {
 protected:
  static void put_raw(const std::string& name, const std::string& value) {
    db::Session s;
    s.exec("INSERT INTO settings (key, value) VALUES ($1, $2)", "secret::" + name, value);
    s.commit();
  }
};

TEST_F(SecretsRepoTest, MaskShowsAtMostTheLastFourCharacters) {
  const std::string dots = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  EXPECT_EQ(sec::mask(std::nullopt), "");
  EXPECT_EQ(sec::mask(""), "");
  EXPECT_EQ(sec::mask("abcd"), dots);
  EXPECT_EQ(sec::mask("abcde"), dots + "bcde");
  EXPECT_EQ(sec::mask("x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), dots + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST_F(SecretsRepoTest, SavedValueIsSealedAndNeverReturnedInTheClear) {
  with_key();
  sec::set_secret("twilio_auth_token", "  tok-12345  ");
  auto stored = raw_setting("secret::twilio_auth_token");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("enc:", 0), 0u);
  EXPECT_EQ(stored->find("tok-12345"), std::string::npos);
  EXPECT_EQ(sec::get_secret("twilio_auth_token"), "tok-12345");

  env_.set("TWILIO_AUTH_TOKEN", "env-token");  // saved wins
  auto st = sec::status("twilio_auth_token");
  EXPECT_TRUE(st.set);
  EXPECT_EQ(st.masked, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "2345");
  EXPECT_EQ(st.source, "saved");

  // A blank save clears to NULL and the environment serves again.
  sec::set_secret("twilio_auth_token", "   ");
  EXPECT_TRUE(has_row("secret::twilio_auth_token"));
  EXPECT_EQ(raw_setting("secret::twilio_auth_token"), std::nullopt);
  EXPECT_EQ(sec::source("twilio_auth_token"), "env");
  EXPECT_EQ(sec::get_secret("twilio_auth_token"), "env-token");
}

TEST_F(SecretsRepoTest, RefusalsWriteNothing) {
  put_raw("anthropic_api_key", "old");
  EXPECT_THROW(sec::set_secret("anthropic_api_key", "new"), DomainError);  // no at-rest key
  EXPECT_EQ(raw_setting("secret::anthropic_api_key"), "old");
  sec::set_secret("anthropic_api_key", std::nullopt);  // clearing needs no key
  EXPECT_EQ(raw_setting("secret::anthropic_api_key"), std::nullopt);

  with_key();
  try {
    sec::set_secret("nope", "x");
    FAIL();
  } catch (const DomainError& e) {
    EXPECT_STREQ(e.what(), "Unknown secret key: nope");
  }
  EXPECT_FALSE(has_row("secret::nope"));
}

TEST_F(SecretsRepoTest, ResolvesStoredFormsAndEnvironment) {
  env_.set("TEXTBEE_API_KEY", "  spaced  ");
  EXPECT_EQ(sec::get_secret("textbee_api_key"), "spaced");
  env_.set("TEXTBEE_DEVICE_ID", "   ");
  EXPECT_EQ(sec::get_secret("textbee_device_id"), "");
  EXPECT_EQ(sec::source("textbee_device_id"), "none");
  auto none = sec::status("twilio_account_sid");
  EXPECT_FALSE(none.set);
  EXPECT_EQ(none.masked, "");
  EXPECT_EQ(none.source, "none");

  put_raw("twilio_account_sid", "plain: AC 1 ");
  EXPECT_EQ(sec::get_secret("twilio_account_sid"), " AC 1 ");
  env_.set("TWILIO_FROM_NUMBER", "+15550000");
  put_raw("twilio_from_number", "plain:");
  EXPECT_EQ(sec::get_secret("twilio_from_number"), "");  // saved, though empty
  put_raw("leads_api_password", "legacy");
  EXPECT_EQ(sec::get_secret("leads_api_password"), "legacy");
  env_.set("EBAY_OAUTH_TOKEN", "never-read");
  EXPECT_EQ(sec::get_secret("ebay_oauth_token"), "");

  // Sealed under another key: one line, then the environment; still "saved".
  with_key("first");
  sec::set_secret("anthropic_api_key", "sk-ant-xyz");
  with_key("second");
  env_.set("ANTHROPIC_API_KEY", "env-ant");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sec::get_secret("anthropic_api_key"), "env-ant");
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("[secrets] failed to decrypt anthropic_api_key: InvalidTag: stored with another at-rest key "
                      "(this computer's key has check value " + doc_crypto::check_value().value_or("?") + ")"),
            std::string::npos) << said;
  EXPECT_EQ(said.find("second"), std::string::npos) << "never the key itself";
  EXPECT_EQ(sec::source("anthropic_api_key"), "saved");
  // The integrations page says why, in a sentence.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sec::status("anthropic_api_key").problem, std::optional<std::string>(sec::kOtherKeyMessage));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sec::status("twilio_account_sid").problem, std::nullopt);
}

TEST_F(SecretsRepoTest, SaveCommitsTheCallersSession) {
  with_key();
  {
    db::Session s;
    s.exec("INSERT INTO settings (key, value) VALUES ('pending_probe', 'x')");
    sec::set_secret("textbee_api_key", "k", &s);
  }
  EXPECT_EQ(raw_setting("pending_probe"), "x");
}

}  // namespace
}  // namespace corvance
