// The delivery-status poll: which texts it asks about and what it records.
#include <gtest/gtest.h>

#include "db/repository/settings_repo.h"
#include "sms/fixtures.h"

namespace corvance {
namespace {

using namespace sms_test;
using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;

// Writes texts straight into the log with a chosen status and age, then polls. Each row starts
// with the error "before", so a test can tell whether the poll replaced it or left it alone.
class Poll : public SmsDb {
 protected:
  // An accepted text with the provider's id, `age` old.
  static db::SmsMessage text(const std::string& sid, std::chrono::microseconds age,
                             const std::string& status = "accepted") {
    return logged({.to_number = "5551234567",
                   .body = "hi",
                   .kind = "manual",
                   .status = status,
                   .provider_sid = sid,
                   .error = "before",
                   .created_at = utc_now() - age});
  }
  static std::string poll(long long limit = 200) {
    return format_record(sms_repo::poll_delivery_status(limit));
  }
};

// Runs one poll over every kind of answer, then a second. The second asks again about the rows
// still "accepted": SMsent and SMold count as checked, while SMgone gets another 404 and doesn't.
TEST_F(Poll, RecordsEachVerdict) {
  struct Case {
    const char* sid;
    const char* stored;                         // status before
    std::string reply;                          // Twilio's answer (none: 404)
    const char* after;                          // status after
    std::optional<std::string> code, error;     // error_code and error after
    bool checked;
  };
  const Case cases[] = {
      {"SMdel", "accepted", R"({"status": "delivered"})", "delivered", std::nullopt, "before", true},
      {"SMund", "accepted", R"({"status": "undelivered", "error_code": 30034, "error_message": "Blocked"})",
       "undelivered", "30034", "[30034] Blocked", true},
      {"SMfail", "accepted", R"({"status": "failed", "error_code": "30006"})", "undelivered", "30006", "before", true},
      {"SMsent", "accepted", R"({"status": "sent"})", "accepted", std::nullopt, "before", true},
      {"SMold", "sent", R"({"status": "SENT"})", "accepted", std::nullopt, "before", true},
      {"SMqueued", "queued", R"({"status": "delivered"})", "delivered", std::nullopt, "before", true},
      {"SMgone", "accepted", "", "accepted", std::nullopt, "before", false},
      // What doesn't fit its column is cut, and the pass goes on.
      {"SMlong", "accepted",
       R"({"status": "undelivered", "error_code": "CARRIER-REJECT-0123456789-XYZ", "error_message": "Odd"})",
       "undelivered", "CARRIER-REJECT-01234", "[CARRIER-REJECT-01234] Odd", true},
      {"SMnul", "accepted", R"({"status": "delivered", "error_code": "1\u00002", "error_message": "x\u0000y"})",
       "delivered", "12", "[12] xy", true},
  };
  std::vector<long long> ids;
  // Each row is a minute older than the one before, so the table order is also newest first.
  int age = 0;
  for (const auto& c : cases) {
    ids.push_back(text(c.sid, minutes(++age), c.stored).id);
    if (!c.reply.empty()) twilio_.state(c.sid, 200, c.reply);
  }
  // Never asked: final statuses, no provider id, older than seven days.
  text("SMskip", minutes(1), "skipped");
  text("SMfinal", minutes(1), "delivered");
  logged({.body = "no id", .status = "accepted", .created_at = utc_now()});
  // One second past the seven-day limit.
  text("SMaged", days(7) + seconds(1));

  // Nine texts are asked about, and SMgone's 404 doesn't count as checked, which leaves 8. SMsent
  // keeps its status, so 7 are updated: SMdel, SMqueued and SMnul delivered, SMund, SMfail and
  // SMlong undelivered, and SMold moved from "sent" to "accepted".
  EXPECT_EQ(poll(), "{'checked': 8, 'updated': 7, 'delivered': 3, 'undelivered': 3}");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto row = message(ids[i]);
    EXPECT_EQ(row.status, cases[i].after) << cases[i].sid;
    EXPECT_EQ(row.error_code, cases[i].code) << cases[i].sid;
    EXPECT_EQ(row.error, cases[i].error) << cases[i].sid;
    // A lookup that failed leaves the time empty, so it marks only answers that were read.
    EXPECT_EQ(row.delivery_checked_at.has_value(), cases[i].checked) << cases[i].sid;
  }
  // The 404 is a request as well, so the count equals the nine cases. The four extra rows add
  // none.
  EXPECT_EQ(twilio_.paths().size(), std::size(cases)) << "newest first, only the pollable ones";
  EXPECT_NE(twilio_.paths()[0].find("/Messages/SMdel.json"), std::string::npos);

  // Verdicts are final; the rest are asked again.
  EXPECT_EQ(poll(), "{'checked': 2, 'updated': 0, 'delivered': 0, 'undelivered': 0}");
}

// The three texts are one, two and three minutes old, so SM1 is the newest.
TEST_F(Poll, TakesTheNewestWithinTheLimit) {
  for (int i = 1; i <= 3; ++i) {
    const std::string sid = "SM" + std::to_string(i);
    text(sid, minutes(i));
    twilio_.state(sid, 200, R"({"status": "delivered"})");
  }
  // A negative limit acts like zero, and neither reaches Twilio.
  for (long long limit : {0LL, -1LL}) EXPECT_EQ(poll(limit), "{'checked': 0, 'updated': 0, 'delivered': 0, 'undelivered': 0}");
  EXPECT_TRUE(twilio_.paths().empty());
  EXPECT_EQ(poll(1), "{'checked': 1, 'updated': 1, 'delivered': 1, 'undelivered': 0}");
  ASSERT_EQ(twilio_.paths().size(), 1u);
  EXPECT_NE(twilio_.paths()[0].find("/SM1.json"), std::string::npos);
  // SM1 became final in the poll before, so only the other two are left, however high the limit.
  EXPECT_EQ(poll(1000), "{'checked': 2, 'updated': 2, 'delivered': 2, 'undelivered': 0}");
}

// The phone gateway can't report delivery. Its answer must not count as a check or be stored as a
// verdict.
TEST_F(Poll, APhoneGatewayIsAskedOnceAndChangesNothing) {
  const long long a = text("batch-1", minutes(1)).id;
  text("batch-2", minutes(2));
  settings_repo::set_setting("sms_provider", std::string("textbee"));
  EXPECT_EQ(poll(), "{'checked': 0, 'updated': 0, 'delivered': 0, 'undelivered': 0}");
  // With its status kept and no check time, the text stays among those a later poll may ask about.
  EXPECT_EQ(message(a).status, "accepted");
  EXPECT_FALSE(message(a).delivery_checked_at);
}

}  // namespace
}  // namespace corvance
