// Who may be texted, and consent taken at the counter.
#include <gtest/gtest.h>

#include "api/routers/sms.h"
#include "db/repository/settings_repo.h"
#include "sms/fixtures.h"

namespace corvance {
namespace {

using namespace sms_test;

using Consent = SmsDb;

// Runs the consent rule on customers built in memory, with no database. The table fixes which
// refusal wins when several apply: a missing customer first, then the opt-out, then a missing
// phone, then the state of the consent itself.
TEST(ConsentRule, ReasonsInOrder) {
  const Timestamp yes = at("2025-01-02T10:00:00");
  struct Case {
    const char* what;
    std::optional<db::Customer> customer;
    std::optional<std::string> reason;
  };
  auto c = [&](std::optional<std::string> phone, std::optional<Timestamp> consent_at,
               std::optional<std::string> consent_phone, bool opt_out) {
    return db::Customer{.first_name = "A",
                        .last_name = "B",
                        .phone = std::move(phone),
                        .sms_opt_out = opt_out,
                        .sms_consent_at = consent_at,
                        .sms_consent_phone = std::move(consent_phone)};
  };
  // The escaped bytes are a UTF-8 em dash. Refusals are compared byte for byte, so a plain hyphen
  // would fail.
  const std::string changed =
      "Phone number changed since text consent was recorded \xE2\x80\x94 ask again";
  const std::string never = "No text consent on file \xE2\x80\x94 ask the customer first";
  // Numbers are compared by digits, not by spelling. "+1 (555) 123-4567" reduces to 15551234567,
  // whose last ten digits, 5551234567, equal those of "555.123.4567". An empty phone string counts
  // as no phone, even with consent recorded.
  const Case cases[] = {
      {"no customer", std::nullopt, "Customer not found"},
      {"opt-out wins over consent", c("5551234567", yes, "5551234567", true), "Customer opted out of SMS"},
      {"opt-out wins over no phone", c(std::nullopt, std::nullopt, std::nullopt, true),
       "Customer opted out of SMS"},
      {"phone emptied since consent", c("", yes, "5551234567", false), "No phone number on file"},
      {"same number retyped with a country code", c("+1 (555) 123-4567", yes, "555.123.4567", false),
       std::nullopt},
      {"only the last ten digits count", c("44 555 123 4567", yes, "1-555-123-4567", false), std::nullopt},
      {"another number", c("5559999999", yes, "5551234567", false), changed},
      {"never asked", c("5551234567", std::nullopt, std::nullopt, false), never},
  };
  // Consent holds exactly where nothing but an opt-out could refuse.
  for (const auto& k : cases) {
    // A null pointer is how callers say that the lookup found no customer.
    const db::Customer* p = k.customer ? &*k.customer : nullptr;
    EXPECT_EQ(sms_repo::block_reason(p), k.reason) << k.what;
    // has_consent looks past the opt-out, so opted-out rows are left out: the first of them has
    // valid consent and is still blocked.
    if (!p || !p->sms_opt_out) {
      EXPECT_EQ(sms_repo::has_consent(p), !k.reason) << k.what;
    }
  }
  // No phone at all gives an empty string, and letters, spaces and dashes are dropped.
  EXPECT_EQ(sms_repo::_digits(std::nullopt), "");
  EXPECT_EQ(sms_repo::_digits("ext 12-34"), "1234");
}

// The customer starts opted out and the carrier refuses the confirmation. Recording consent must
// clear the opt-out before sending, and the refusal with code 21610 must then set it again.
TEST_F(Consent, AYesClearsAStopUntilTheCarrierSaysStopAgain) {
  db::Customer c = customer({.first_name = "Ann", .last_name = "Lee", .phone = "5551234567", .sms_opt_out = true});
  const long long clerk = employee().id;
  twilio_.answer(400, R"({"code": 21610, "message": "Attempt to send to unsubscribed recipient"})");

  // The status is about the consent record, so it is "ok" even though the confirmation text
  // failed.
  sms_repo::ConsentResult r = sms_repo::record_consent(c.id, clerk);
  EXPECT_EQ(r.status, "ok");
  ASSERT_TRUE(r.confirmation && r.confirmation->message);
  EXPECT_EQ(r.confirmation->status, "failed");
  EXPECT_EQ(r.confirmation->message->kind, "sms_confirmation");
  EXPECT_EQ(r.confirmation->message->body,
            "your pawn shop: You're signed up for pawn loan and layaway reminders. Up to 4 msgs/mo. "
            "Msg & data rates may apply. Reply HELP for help, STOP to opt out.");
  ASSERT_EQ(twilio_.texts().size(), 1u) << "the opt-out was cleared before the confirmation";

  db::Customer after = stored_customer(c.id);
  // The two facts live side by side: the opt-out blocks texts, while who took the consent, how and
  // for which number stay on record.
  EXPECT_TRUE(after.sms_opt_out) << "the carrier's STOP marks the customer again";
  EXPECT_EQ(after.sms_consent_by_id, clerk);
  EXPECT_EQ(after.sms_consent_method, "verbal");
  EXPECT_EQ(after.sms_consent_phone, "5551234567");
  EXPECT_EQ(audits("customer.sms_opt_out").size(), 1u);

  // A stop said at the counter keeps the consent record.
  ASSERT_TRUE(sms_repo::withdraw_consent(c.id));
  EXPECT_EQ(stored_customer(c.id).sms_consent_at, after.sms_consent_at);
  // An unknown customer gives false here, while record_consent answers with a reason.
  EXPECT_FALSE(sms_repo::withdraw_consent(999999));
  EXPECT_EQ(sms_repo::record_consent(999999, clerk).reason, "Customer not found");
}

// Otto has complete consent, so only the opt-out can stop him. Nia has a phone but was never
// asked.
TEST_F(Consent, SendersNeverCallTheProviderForABlockedCustomer) {
  db::Customer out = customer({.first_name = "Otto", .last_name = "Out", .phone = "5551234567",
                               .sms_opt_out = true, .sms_consent_at = utc_now(),
                               .sms_consent_phone = "5551234567"});
  db::Customer asked_never = customer({.first_name = "Nia", .last_name = "New", .phone = "5551234567"});
  settings_repo::set_setting("review_request_url", std::string("https://example.test/r"));

  // A refused text still yields a message with its trimmed body, and the block reason goes into
  // the error field.
  auto custom = api::routers::sms::sms_result_json(sms_repo::send_custom(out.id, "  hello  "));
  EXPECT_EQ(custom["status"], "skipped");
  EXPECT_EQ(custom["error"], "Customer opted out of SMS");
  EXPECT_EQ(custom["body"], "hello");
  EXPECT_EQ(sms_repo::send_review_request(asked_never.id).message->error,
            "No text consent on file \xE2\x80\x94 ask the customer first");
  EXPECT_TRUE(twilio_.texts().empty());

  // The message JSON: all 14 keys in order, nulls for what is empty.
  std::vector<std::string> keys;
  for (auto it = custom.begin(); it != custom.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors catches a missing, added or moved key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "customer_id", "loan_id", "layaway_id",
                                            "to_number", "body", "kind", "error", "provider_sid",
                                            "error_code", "delivery_checked_at", "created_at", "sent_at"}));
  // Indexing a non-const JSON object with an absent key would insert a null, so these checks mean
  // something only together with the key list above.
  EXPECT_EQ(custom["sent_at"], nullptr);
  EXPECT_EQ(custom["loan_id"], nullptr);
}

}  // namespace
}  // namespace corvance
