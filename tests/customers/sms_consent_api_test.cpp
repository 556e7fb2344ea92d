// Text consent taken at the counter, with no SMS provider configured (the
// confirmation text is then skipped, never the consent).
#include <gtest/gtest.h>

#include "customers/fixtures.h"
#include "db/repository/customer_repo.h"
#include "support/answer_check.h"
#include "support/scoped_env.h"

namespace corvance {
namespace {

using namespace customers_test;
using testing::ScopedEnv;

class SmsConsentApi : public CustomersDb {
 protected:
  void SetUp() override {
    CustomersDb::SetUp();
    if (IsSkipped()) return;
    settings_repo::set_setting("shop_name", "Lakeside Pawn");
    clerk_ = sign_in(api_, EmployeeRole::associate, "Cat", "Clerk");
  }
  Json state(long long id) const { return api_.get(path(id)).json(); }
  testing::TestResponse answer(long long id, Json body) const { return api_.post(path(id), body); }
  static std::string path(long long id) { return "/api/customers/" + std::to_string(id) + "/sms-consent"; }

  ScopedEnv provider_{"SMS_PROVIDER", nullptr}, sid_{"TWILIO_ACCOUNT_SID", nullptr},
      token_{"TWILIO_AUTH_TOKEN", nullptr}, from_{"TWILIO_FROM_NUMBER", nullptr};
  testing::SignedIn clerk_;
  TestClient api_;
};

TEST_F(SmsConsentApi, YesThenNoThenPhoneChange) {
  auto c = customer("Ann", "Lee", "(555) 123-4567");
  Json s = state(c.id);
  EXPECT_EQ(s["script"],
            "Would you like text reminders from Lakeside Pawn about your pawn loan and layaway due "
            "dates and payments? It's up to about 4 messages a month. Message and data rates may "
            "apply. Reply HELP for help or STOP to opt out at any time. May we text you at (555) "
            "123-4567?");
  EXPECT_EQ(s["consented"], false);
  EXPECT_EQ(s["blocked"], "No text consent on file \xE2\x80\x94 ask the customer first");

  auto r = answer(c.id, {{"consented", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["customer"]["sms_consent_method"], "verbal");
  EXPECT_EQ(r.json()["customer"]["sms_blocked"], nullptr);
  EXPECT_EQ(r.json()["confirmation"]["status"], "skipped");
  EXPECT_EQ(r.json()["confirmation"]["kind"], "sms_confirmation");
  s = state(c.id);
  EXPECT_EQ(s["consented"], true);
  EXPECT_EQ(s["consent_by"], "Cat Clerk");
  EXPECT_EQ(s["blocked"], nullptr);
  const Json first_at = s["consent_at"];
  EXPECT_TRUE(first_at.is_string());
  EXPECT_EQ(audits("customer.sms_consent").at(0).detail,
            "Recorded verbal text consent for customer #" + std::to_string(c.id) +
                " at (555) 123-4567");

  r = answer(c.id, {{"consented", false}});
  EXPECT_EQ(r.json()["confirmation"], nullptr);
  s = state(c.id);
  EXPECT_EQ(s["opted_out"], true);
  EXPECT_EQ(s["consented"], true);  // the recorded consent stays
  EXPECT_EQ(s["consent_at"], first_at);
  EXPECT_EQ(s["blocked"], "Customer opted out of SMS");
  EXPECT_EQ(audits("customer.sms_opt_out").at(0).detail,
            "Customer #" + std::to_string(c.id) + " asked to stop texts (recorded at the counter)");

  // Only punctuation changed: same number, consent holds once opted back in.
  answer(c.id, {{"consented", true}});
  EXPECT_EQ(state(c.id)["opted_out"], false);
  customer_repo::update_customer(c.id, {{"phone", std::string("555.123.4567")}});
  EXPECT_EQ(state(c.id)["consented"], true);
  customer_repo::update_customer(c.id, {{"phone", std::string("555-999-0000")}});
  s = state(c.id);
  EXPECT_EQ(s["consented"], false);
  EXPECT_EQ(s["blocked"], "Phone number changed since text consent was recorded \xE2\x80\x94 ask again");
  EXPECT_EQ(audits("customer.sms_consent").size(), 2u);
}

// Recording and withdrawing consent answer as described: the customer,
// with the skipped confirmation text or none.
TEST_F(SmsConsentApi, AnswersMatchTheirDescription) {
  testing::AnswerCheck check(api_);
  auto c = customer("Ann", "Lee", "(555) 123-4567");
  const std::string p = "/api/customers/{customer_id}/sms-consent";
  auto yes = answer(c.id, {{"consented", true}});
  EXPECT_EQ(yes.json()["confirmation"]["status"], "skipped");
  check.add("POST", p, yes);
  check.add("GET", p, api_.get(path(c.id)));
  check.add("POST", p, answer(c.id, {{"consented", false}}));
  check.add("GET", p, api_.get(path(c.id)));
  check.expect_all_match();
}

TEST_F(SmsConsentApi, RefusalsAndOddCases) {
  auto no_phone = customer("Bo", "Ng");
  Json s = state(no_phone.id);
  EXPECT_EQ(s["blocked"], "No phone number on file");
  EXPECT_NE(s["script"].get<std::string>().find("May we text you at the number on file?"),
            std::string::npos);
  auto r = answer(no_phone.id, {{"consented", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Add a phone number before recording text consent");
  EXPECT_TRUE(audits("customer.sms_consent").empty());
  // A no from someone never asked is still recorded.
  EXPECT_EQ(answer(no_phone.id, {{"consented", false}}).json()["customer"]["sms_opt_out"], true);

  const auto walkin = customer_repo::get_or_create_walkin();
  EXPECT_EQ(api_.get(path(walkin.id)).status, 200);
  for (bool yes : {true, false})
    EXPECT_EQ(answer(walkin.id, {{"consented", yes}}).detail(),
              "The walk-in / cash account can't receive texts");

  EXPECT_EQ(answer(no_phone.id, {{"consented", true}, {"extra", 1}}).status, 422);
  EXPECT_EQ(answer(no_phone.id, Json::object()).status, 422);
  EXPECT_EQ(answer(999999, {{"consented", true}}).detail(), "Customer not found");
  EXPECT_EQ(api_.get(path(999999)).status, 404);

  // The recording employee is gone: no name.
  auto c = customer("Cy", "Po", "5551112222");
  customer_repo::update_customer(c.id, {{"sms_consent_at", utc_now()},
                                        {"sms_consent_phone", std::string("5551112222")},
                                        {"sms_consent_by_id", nullptr}});
  EXPECT_EQ(state(c.id)["consent_by"], nullptr);
  EXPECT_EQ(state(c.id)["consented"], true);
}

}  // namespace
}  // namespace corvance

namespace corvance {
namespace {

// An opt-out is lifted only by recording consent again, never by a plain
// edit of the customer; opting out by an edit stays possible.
TEST_F(SmsConsentApi, OptOutIsClearedOnlyByRecordingConsent) {
  auto c = customer("Ann", "Lee", "(555) 123-4567");
  const std::string edit = "/api/customers/" + std::to_string(c.id);
  ASSERT_EQ(api_.patch(edit, {{"sms_opt_out", true}}).status, 200);
  auto r = api_.patch(edit, {{"sms_opt_out", false}, {"city", "Flint"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.detail().find("Record their consent"), std::string::npos) << r.detail();
  auto stored = customer_repo::get_customer_by_id(c.id);
  EXPECT_TRUE(stored->sms_opt_out);
  EXPECT_NE(stored->city, "Flint");  // nothing of the edit was stored

  ASSERT_EQ(answer(c.id, {{"consented", true}}).status, 200);
  EXPECT_FALSE(customer_repo::get_customer_by_id(c.id)->sms_opt_out);
  EXPECT_EQ(api_.patch(edit, {{"sms_opt_out", false}}).status, 200);  // already in: a no-op
}

}  // namespace
}  // namespace corvance
