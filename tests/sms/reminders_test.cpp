// The reminder texts and reminders sent on demand.
#include <gtest/gtest.h>

#include <ctime>

#include "api/routers/sms.h"
#include "db/repository/settings_repo.h"
#include "sms/fixtures.h"

namespace corvance {
namespace {

using namespace sms_test;

// The process time zone for one scope.
class ScopedZone {
 public:
  // tzset makes the C library read TZ again; without it, local time conversions could go on using
  // the zone that was loaded before.
  explicit ScopedZone(const char* tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  // The reset has to come before tzset. Left to the compiler, env_ would be destroyed after this
  // body had run, and tzset would still read the scope's own TZ.
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end it early, ahead of its tzset call.
  std::optional<ScopedEnv> env_;
};

using Reminders = SmsDb;

// The loan's wording follows the kind passed in: the same loan, long past its date, reads "is due"
// for "manual" and "PAST DUE" for "loan_overdue".
TEST_F(Reminders, TextsNameTheLocalDueDateAndTheAmountToTheCent) {
  ScopedZone zone("America/Los_Angeles");
  db::Customer rosa = texter("Rosa");
  db::Customer nameless = texter("");
  // 03:00 UTC on March 6 is the evening of March 5 in the shop.
  const Timestamp evening = at("2025-03-06T03:00:00");
  // 03:00 UTC less eight hours is 19:00 on March 5, so a text that used the UTC date would say Mar
  // 06 and fail the checks below.
  db::Loan l = loan(rosa, evening);
  db::Session s;
  const std::string prefix = "Hi Rosa, your pawn loan #" + std::to_string(l.id) + " at your pawn shop";
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // The prefix stops at the dollar sign, leaving the amount to the paid loan further down.
  EXPECT_EQ(sms_repo::compose_reminder(l, &rosa, "manual", &s).rfind(prefix + " is due Mar 05. Pay $", 0), 0u);
  // Only the overdue kind says past due, whatever the clock says.
  EXPECT_EQ(sms_repo::compose_reminder(l, &nameless, "loan_overdue", &s)
                .rfind("Hi there, your pawn loan #" + std::to_string(l.id) +
                           " at your pawn shop is PAST DUE (was due Mar 05). Pay $",
                       0),
            0u);

  // Principal paid off, so no interest, and one month of storage: the
  // amount to redeem is 131.5.
  db::Loan paid = testing::committed(db::Loan{.customer_id = rosa.id,
                                              .item_id = thing_.id,
                                              .principal = Decimal("100"),
                                              .storage_fee = Decimal("131.5"),
                                              .opened_at = utc_now(),
                                              .due_at = utc_now() + std::chrono::days(10),
                                              .amount_paid = Decimal("100")});
  // The fee is held as 131.5, so the text passes only if the amount is padded to two decimals.
  EXPECT_TRUE(sms_repo::compose_reminder(paid, &rosa, "loan_due_soon", &s)
                  .ends_with(". Pay $131.50 to redeem your item. Reply STOP to opt out."));

  // Once the name is set, the texts below must say "Gold & Pawn" where the earlier ones, with no
  // name set, said "your pawn shop".
  settings_repo::set_setting("shop_name", std::string("Gold & Pawn"), &s);
  s.commit();
  struct Case {
    std::optional<Timestamp> due;
    const char* paid;
    std::vector<std::string> holds;
  };
  // The balance is price less paid: 200 - 50.5 gives 149.50, and 200 - 205 gives -5.00, which is
  // neither clamped to zero nor hidden.
  const Case cases[] = {
      {std::nullopt, "0", {" is due soon. Balance $200.00 "}},
      // Paid beyond the price: the balance shows negative.
      {utc_now() + std::chrono::hours(1), "205", {" is due ", " Balance $-5.00 "}},
      {evening, "50.5", {" is PAST DUE (was due Mar 05). Balance $149.50 "}},
  };
  for (const auto& c : cases) {
    // The layaway is built in memory and not stored here; the id 7 is what the text must quote.
    db::Layaway lay{.id = 7, .customer_id = rosa.id, .total_price = Decimal("200"), .amount_paid = Decimal(c.paid),
                    .due_at = c.due};
    // The customer pointer is null, so the greeting falls back to "there" even though the row
    // carries Rosa's id: the name is not looked up from it.
    const std::string text = sms_repo::compose_layaway_reminder(lay, nullptr, &s);
    EXPECT_EQ(text.rfind("Hi there, your layaway #7 at Gold & Pawn", 0), 0u) << text;
    for (const auto& part : c.holds) EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" remaining to pick it up. Reply STOP to opt out.")) << text;
    // A layaway has no kind to go by, so its due time decides. An empty due compares unequal to
    // evening, which leaves the last case as the one that must say past due.
    EXPECT_EQ(text.find("PAST DUE") != std::string::npos, c.due == evening) << text;
  }
}

// A carrier's error page that is not UTF-8 (a proxy's, say) is logged as a
// failed text; the database would refuse it as sent, and the log row with it.
TEST_F(Reminders, AnErrorPageThatIsNotUtf8IsLoggedAsAFailure) {
  db::Customer rosa = texter("Rosa");
  db::Loan due = loan(rosa, utc_now() + std::chrono::days(2));
  // The bytes FF and FE can't occur in UTF-8, wherever they stand.
  twilio_.answer(502, std::string("<html>Bad \xff\xfe gateway</html>"));
  sms_repo::SmsResult r = sms_repo::send_loan_reminder(due.id, "loan_due_soon");
  EXPECT_EQ(r.status, "failed");
  // Asserted, not just expected, because the next check dereferences both optionals.
  ASSERT_TRUE(r.message && r.message->error);
  // Each bad byte becomes one U+FFFD, which is EF BF BD in UTF-8, and the readable text around
  // them is kept.
  EXPECT_NE(r.message->error->find("Bad \xEF\xBF\xBD\xEF\xBF\xBD gateway"), std::string::npos) << *r.message->error;
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Reminders, OneLogRowPerAttempt) {
  db::Customer rosa = texter("Rosa");
  db::Customer out = customer({.first_name = "Otto", .last_name = "Out", .phone = "5551234567", .sms_opt_out = true});
  db::Loan redeemed = loan(rosa, utc_now() - std::chrono::days(2), db::LoanStatus::redeemed);
  db::Loan blocked = loan(out, utc_now() + std::chrono::days(2));

  // No kind is given, so the default applies, and the row must say "manual".
  sms_repo::SmsResult sent = sms_repo::send_loan_reminder(redeemed.id);
  EXPECT_EQ(sent.status, "accepted") << "whatever the loan's status";
  ASSERT_TRUE(sent.message);
  EXPECT_EQ(sent.message->kind, "manual");
  EXPECT_EQ(sent.message->loan_id, redeemed.id);
  EXPECT_EQ(sent.message->provider_sid, "SM0001");
  EXPECT_TRUE(sent.message->sent_at);
  ASSERT_EQ(twilio_.texts().size(), 1u);
  EXPECT_EQ(twilio_.texts()[0].body, *sent.message->body);
  EXPECT_NE(sent.message->body->find(" is due "), std::string::npos) << "a manual reminder never says past due";

  // A refusal is logged too: the row keeps the composed text and the reason, but has no sent_at.
  sms_repo::SmsResult refused = sms_repo::send_loan_reminder(blocked.id, "loan_due_soon");
  EXPECT_EQ(refused.status, "skipped");
  EXPECT_EQ(refused.message->error, "Customer opted out of SMS");
  EXPECT_EQ(refused.message->body->rfind("Hi Otto, your pawn loan #", 0), 0u) << "the text that would have gone";
  EXPECT_FALSE(refused.message->sent_at);

  twilio_.answer(500, "busy");
  EXPECT_EQ(sms_repo::send_loan_reminder(redeemed.id).message->error, "HTTP 500: busy");
  // Two texts reached the provider, the accepted one and the one answered 500. The opted-out
  // customer's never got that far.
  EXPECT_EQ(twilio_.texts().size(), 2u);

  sms_repo::SmsResult missing = sms_repo::send_loan_reminder(999999);
  EXPECT_EQ(api::routers::sms::sms_result_json(missing), (Json{{"status", "error"}, {"reason", "Loan not found"}}));
  // Accepted, skipped and failed make three rows; the unknown loan adds none.
  EXPECT_EQ(messages().size(), 3u);
}

}  // namespace
}  // namespace corvance
