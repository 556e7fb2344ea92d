// The daily reminder pass: which loans it texts, with which kind, and how
// it keeps from texting one twice.
#include <gtest/gtest.h>

#include "db/repository/settings_repo.h"
#include "server/background_tasks.h"
#include "sms/fixtures.h"

namespace corvance {
namespace {

using namespace sms_test;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;

// Switches reminders on for each test. This has to follow SmsDb::SetUp, whose start_clean call
// covers the sms_enabled setting. Tests then compare the pass's result as one string, which checks
// its keys, their order and their values together.
class Pass : public SmsDb {
 protected:
  void SetUp() override {
    SmsDb::SetUp();
    if (IsSkipped()) return;
    setting("sms_enabled", "true");
  }
  static std::string run() { return format_record(sms_repo::run_due_reminders()); }
  // The kinds texted to each loan, in order.
  static std::vector<std::pair<long long, std::string>> texted() {
    std::vector<std::pair<long long, std::string>> out;
    // Refused and failed attempts are logged too, so only accepted rows count as texted. A row
    // without a loan would show as 0.
    for (const auto& m : messages())
      if (m.status == "accepted") out.emplace_back(m.loan_id.value_or(0), m.kind.value_or(""));
    return out;
  }
};

// The loan is overdue and its customer has consented, so only the switch or the missing
// credentials can explain that nothing is logged or sent.
TEST_F(Pass, SwitchedOffOrUnconfiguredTextsNothing) {
  ScopedEnv no_token("TWILIO_AUTH_TOKEN", nullptr);
  loan(texter(), utc_now() - days(1));
  // Both spellings are read without regard to case. "False" stops at the switch, and "TRUE" gets
  // past it to the credentials check.
  setting("sms_enabled", "False");
  EXPECT_EQ(run(), "{'ran': False, 'reason': 'SMS reminders are disabled in Settings.', 'sent': 0}");
  setting("sms_enabled", "TRUE");
  EXPECT_EQ(run(),
            "{'ran': False, 'reason': \"Twilio is not configured (add the shop's credentials in "
            "Settings > Integrations).\", 'sent': 0}");
  setting("sms_provider", "textbee");
  // Entry 1 of the record is the reason, after "ran". Variants are equal only when they hold the
  // same alternative, so the expected value is built as a std::string.
  EXPECT_EQ(sms_repo::run_due_reminders()[1].value,
            (std::variant<bool, long long, std::string>(std::string(
                "Android phone (textbee) is not configured (add the shop's credentials in Settings > "
                "Integrations)."))));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(twilio_.texts().empty());
}

// Five loans are running and so considered: three of Rosa's, one of Otto's and one of Nia's. Two
// are texted and two skipped for lack of permission. The fifth, due in five days, is in none of
// the other counts.
TEST_F(Pass, TextsEachDueLoanOnceAndNeverACustomerWithoutConsent) {
  db::Customer rosa = texter("Rosa");
  db::Customer otto = customer({.first_name = "Otto", .last_name = "Out", .phone = "5550001111", .sms_opt_out = true});
  db::Customer nia = customer({.first_name = "Nia", .last_name = "New", .phone = "5550002222"});
  const Timestamp now = utc_now();
  db::Loan overdue = loan(rosa, now - days(2));
  // A renewed loan is still running and is reminded like an open one.
  db::Loan soon = loan(rosa, now + days(2), db::LoanStatus::renewed);
  loan(rosa, now + days(5));                                  // beyond the three days
  loan(rosa, now - days(9), db::LoanStatus::redeemed);        // not running
  loan(rosa, now - days(9), db::LoanStatus::forfeited);       // not running
  db::Loan opted_out = loan(otto, now - days(1));
  db::Loan never_asked = loan(nia, now + days(1));

  EXPECT_EQ(run(), "{'ran': True, 'sent': 2, 'skipped': 2, 'failed': 0, 'considered': 5}");
  EXPECT_EQ(texted(), (std::vector<std::pair<long long, std::string>>{{overdue.id, "loan_overdue"},
                                                                       {soon.id, "loan_due_soon"}}));
  ASSERT_EQ(twilio_.texts().size(), 2u);
  // The overdue loan is texted first, so its wording is in the first request.
  EXPECT_NE(twilio_.texts()[0].body.find(" is PAST DUE (was due "), std::string::npos);
  for (const auto& m : messages()) {
    if (m.loan_id == opted_out.id) {
      EXPECT_EQ(m.error, "Customer opted out of SMS");
    }
    if (m.loan_id == never_asked.id) {
      EXPECT_EQ(m.status, "skipped");
    }
  }

  // Again at once: what went out is not repeated; refusals are logged again.
  EXPECT_EQ(run(), "{'ran': True, 'sent': 0, 'skipped': 2, 'failed': 0, 'considered': 5}");
  EXPECT_EQ(twilio_.texts().size(), 2u);
  // Two accepted rows and two refusals from the first pass, plus two refusals from the second.
  EXPECT_EQ(messages().size(), 6u);
}

// Each case gives a new loan at most one earlier log row and runs one pass. A reminder is held
// back only by a row of the same kind that went out recently. A row 19 hours old still blocks and
// one 21 hours old does not, so the limit lies between them.
TEST_F(Pass, WhatCountsAsRecentlyReminded) {
  db::Customer rosa = texter();
  const Timestamp now = utc_now();
  struct Case {
    const char* what;
    std::optional<std::string> kind, status;
    Timestamp created;
    bool texted;
  };
  const Case cases[] = {
      {"nothing before", std::nullopt, std::nullopt, now, true},
      {"accepted an hour ago", "loan_overdue", "accepted", now - hours(1), false},
      {"delivered an hour ago", "loan_overdue", "delivered", now - hours(1), false},
      {"sent before delivery tracking", "loan_overdue", "sent", now - hours(19), false},
      {"accepted 21 hours ago", "loan_overdue", "accepted", now - hours(21), true},
      {"found undelivered", "loan_overdue", "undelivered", now - hours(1), true},
      {"failed", "loan_overdue", "failed", now - hours(1), true},
      {"texted as due soon, now overdue", "loan_due_soon", "accepted", now - hours(1), true},
      {"a manual reminder", "manual", "accepted", now - hours(1), true},
  };
  for (const auto& c : cases) {
    // One day late, so the pass would send "loan_overdue". That is why an earlier "loan_due_soon"
    // row doesn't hold it back.
    db::Loan l = loan(rosa, now - days(1));
    if (c.kind)
      logged({.customer_id = rosa.id, .loan_id = l.id, .body = "earlier", .kind = c.kind, .status = c.status,
              .created_at = c.created});
    // The fake keeps the texts of earlier cases, so only the difference counts. In the 21-hour
    // case it goes from 1 to 2.
    const auto before = twilio_.texts().size();
    sms_repo::run_due_reminders();
    EXPECT_EQ(twilio_.texts().size() - before, c.texted ? 1u : 0u) << c.what;
    // Each loan stays overdue; later cases' passes must not text it again.
    db::Session s;
    s.exec("UPDATE loans SET status = 'redeemed' WHERE id = $1", l.id);
    s.commit();
  }
}

// The four loans straddle both ends of the range: one just overdue, one due tomorrow, one inside a
// year and one beyond it.
TEST_F(Pass, ReminderDaysAreKeptWithinAYear) {
  db::Customer rosa = texter();
  const Timestamp now = utc_now();
  db::Loan tomorrow = loan(rosa, now + days(1));
  // One second late is already overdue, so this loan is texted even with zero days of notice.
  db::Loan late = loan(rosa, now - seconds(1));
  db::Loan in_300 = loan(rosa, now + days(300));
  loan(rosa, now + days(400));  // beyond a year

  setting("sms_reminder_days_before", "0");
  sms_repo::run_due_reminders();
  EXPECT_EQ(texted(), (std::vector<std::pair<long long, std::string>>{{late.id, "loan_overdue"}}));

  // A negative count reads as none; a huge one as a year, and the pass
  // still runs.
  setting("sms_reminder_days_before", "-5");
  // The late loan was texted by the pass before, so nothing is sent, yet all four loans are still
  // considered.
  EXPECT_EQ(run(), "{'ran': True, 'sent': 0, 'skipped': 0, 'failed': 0, 'considered': 4}");
  // This fits a signed 64-bit integer, but so many days added to a date would not fit. Held to a
  // year, the setting reaches the loan due in 300 days and not the one due in 400.
  setting("sms_reminder_days_before", "9000000000000000000");
  EXPECT_EQ(run(), "{'ran': True, 'sent': 2, 'skipped': 0, 'failed': 0, 'considered': 4}");
  auto t = texted();
  // The first entry is the overdue text from the first pass, which is still in the log.
  EXPECT_EQ(std::vector(t.begin() + 1, t.end()),
            (std::vector<std::pair<long long, std::string>>{{tomorrow.id, "loan_due_soon"},
                                                             {in_300.id, "loan_due_soon"}}));
}

// A failed row doesn't count as a reminder, so the loan is texted by the very next pass with no
// waiting time.
TEST_F(Pass, AFailedSendIsTriedAgainNextPass) {
  loan(texter(), utc_now() - days(3));
  twilio_.answer(503, "try later");
  EXPECT_EQ(run(), "{'ran': True, 'sent': 0, 'skipped': 0, 'failed': 1, 'considered': 1}");
  twilio_.answer(201, R"({"sid": "SM9"})");
  EXPECT_EQ(run(), "{'ran': True, 'sent': 1, 'skipped': 0, 'failed': 0, 'considered': 1}");
}

// Calls the passes through the server's hooks to prove they are wired up. Reminders are off and
// the log is empty, so each hook answers with a result known in advance.
TEST_F(Pass, TheServerScheduleRunsThePassAndThePoll) {
  server::StartupHooks hooks = server::default_startup_hooks();
  setting("sms_enabled", "false");
  EXPECT_EQ(format_record(hooks.run_due_reminders()),
            "{'ran': False, 'reason': 'SMS reminders are disabled in Settings.', 'sent': 0}");
  EXPECT_EQ(format_record(hooks.poll_delivery_status()),
            "{'checked': 0, 'updated': 0, 'delivered': 0, 'undelivered': 0}");
}

}  // namespace
}  // namespace corvance
