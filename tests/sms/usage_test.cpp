// The usage meter by calendar month, and the message list.
#include <gtest/gtest.h>

#include "db/repository/settings_repo.h"
#include "sms/fixtures.h"

namespace corvance {
namespace {

using namespace sms_test;
using std::chrono::microseconds;

TEST(UsageMonths, CalendarArithmetic) {
  // The day, the time and the half second are all dropped.
  EXPECT_EQ(sms_repo::_month_start(at("2025-03-17T13:45:12.5")), at("2025-03-01T00:00:00"));
  struct Case {
    const char* from;
    long long n;
    const char* to;
  };
  // Months must borrow and carry across years. Counting March as 2, going back 27 gives -25, which
  // is three years down and month 11: December 2022. Rounding towards zero would get the year
  // wrong. The last case keeps its time of day.
  const Case cases[] = {
      {"2025-01-01T00:00:00", -1, "2024-12-01T00:00:00"},
      {"2024-12-01T00:00:00", 1, "2025-01-01T00:00:00"},
      {"2025-03-01T00:00:00", -3, "2024-12-01T00:00:00"},
      {"2025-03-01T00:00:00", -27, "2022-12-01T00:00:00"},
      {"2025-03-01T06:30:00", 13, "2026-04-01T06:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(sms_repo::_add_month(at(c.from), c.n), at(c.to)) << c.from << " " << c.n;
}

class Usage : public SmsDb {
 protected:
  // Writes the log row directly, so a test can choose its status and exact time without sending
  // anything.
  static void row(const char* status, Timestamp created, std::optional<long long> customer_id = std::nullopt) {
    logged({.customer_id = customer_id, .body = "x", .kind = "custom", .status = status, .created_at = created});
  }
};

TEST_F(Usage, CountsTextsThatWentOutByMonth) {
  const Timestamp month = sms_repo::_month_start(utc_now());
  const Timestamp last_month = sms_repo::_add_month(month, -1);
  for (const char* status : {"accepted", "delivered", "undelivered", "sent"}) row(status, month);
  // None of these three went out, so this month stays at 4.
  for (const char* status : {"failed", "skipped", "queued"}) row(status, month);
  row("accepted", month - microseconds(1));  // the last instant of last month
  // With the row above, this puts one text on each edge of last month: its first instant counts
  // and so does its last microsecond, hence 2.
  row("sent", last_month);
  // The longest history covers this month and the 35 before it. This row is one month older and
  // must be dropped, not added to the oldest entry.
  row("accepted", sms_repo::_add_month(month, -36));  // beyond the longest history

  EXPECT_EQ(sms_repo::monthly_usage().sent_this_month, 4);
  EXPECT_TRUE(sms_repo::monthly_usage().metered);
  const auto history = sms_repo::usage_history(4);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].sent, 4);
  EXPECT_EQ(history[1].sent, 2);
  EXPECT_EQ(history[2].sent, 0);
  // The label is worked out from last month's date, so the check holds in January, when the year
  // differs too.
  const Date d = utc_date(last_month);
  char label[16];
  std::snprintf(label, sizeof label, "%04d-%02u", int(d.year()), unsigned(d.month()));
  EXPECT_EQ(history[1].month, label);

  EXPECT_EQ(sms_repo::usage_history(0).size(), 1u);
  EXPECT_EQ(sms_repo::usage_history(-5).size(), 1u);
  const auto longest = sms_repo::usage_history(100);
  ASSERT_EQ(longest.size(), 36u);
  EXPECT_EQ(longest[35].sent, 0);

  // The provider decides whether usage is metered; the texts already counted stay counted.
  settings_repo::set_setting("sms_provider", std::string("textbee"));
  EXPECT_EQ(sms_repo::monthly_usage().sent_this_month, 4);
  EXPECT_FALSE(sms_repo::monthly_usage().metered);
}

TEST_F(Usage, ListsTheNewestWithCustomerNames) {
  db::Customer ann = customer({.first_name = "Ann ", .last_name = "Lee"});
  const Timestamp now = utc_now();
  // The times are a microsecond apart, so newest first has just one right order.
  row("accepted", now - microseconds(3), ann.id);
  row("failed", now - microseconds(2), ann.id);
  row("skipped", now - microseconds(1));
  const auto list = sms_repo::list_messages(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].message.status, "skipped");
  EXPECT_EQ(list[0].customer_name, std::nullopt);
  // The stored name ends in a space and another joins it to the surname, hence two.
  EXPECT_EQ(list[1].customer_name, "Ann  Lee") << "as stored, untrimmed";
  EXPECT_EQ(sms_repo::list_messages()[2].message.status, "accepted");
  EXPECT_TRUE(sms_repo::list_messages(0).empty());
  EXPECT_TRUE(sms_repo::list_messages(-3).empty());

  db::Session s;
  // With the three rows above there are now 503, so asking for 1000 shows the cap of 500.
  s.exec(
      "INSERT INTO sms_messages (body, kind, status, created_at) "
      "SELECT 'bulk', 'custom', 'accepted', now() FROM generate_series(1, 500)");
  // Committed so that list_messages, which isn't given this session, can see the rows.
  s.commit();
  EXPECT_EQ(sms_repo::list_messages(1000).size(), 500u);
}

}  // namespace
}  // namespace corvance
