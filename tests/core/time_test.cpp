/*
 * Checks the conversions between timestamps or dates and text in both directions, and the calendar
 * day a moment falls on in UTC and in the process's zone. The tests build their expected moments
 * from numbers with one helper, so parsed text is compared with values that never went through the
 * parser. A round trip then ties the formatters and the parser together.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace corvance {
namespace {

using namespace std::chrono;

Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long us = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{us};
}

TEST(Time, IsoTextShowsMicrosecondsOnlyWhenSet) {
  EXPECT_EQ(to_iso(at(2024, 3, 5, 7, 8, 9)), "2024-03-05T07:08:09");
  EXPECT_EQ(to_iso(at(2024, 3, 5, 7, 8, 9, 120)), "2024-03-05T07:08:09.000120");
  EXPECT_EQ(to_db_text(at(2024, 3, 5, 7, 8, 9)), "2024-03-05 07:08:09.000000");
  // This moment is one microsecond before the epoch, a count of -1, so the formatter has to round
  // down to the day and second; cutting towards zero would land in 1970.
  EXPECT_EQ(to_iso(at(1969, 12, 31, 23, 59, 59, 999999)), "1969-12-31T23:59:59.999999");
  EXPECT_EQ(to_iso(Date{year{2024} / 2 / 29}), "2024-02-29");
}

TEST(Time, ParsesTheAcceptedForms) {
  const Timestamp base = at(2024, 3, 5, 7, 8, 9);
  // An offset is subtracted to reach UTC: 09:38:09+02:30 is 07:08:09, and 23:08:09-08 on the 4th
  // is 07:08:09 on the 5th.
  const std::vector<std::pair<const char*, Timestamp>> cases = {
      {"2024-03-05T07:08:09", base},
      {"2024-03-05 07:08:09", base},
      {"2024-03-05T07:08", at(2024, 3, 5, 7, 8, 0)},
      {"2024-03-05", at(2024, 3, 5, 0, 0, 0)},
      {"2024-03-05T07:08:09.5", at(2024, 3, 5, 7, 8, 9, 500000)},
      {"2024-03-05T07:08:09.123456789", at(2024, 3, 5, 7, 8, 9, 123456)},  // cut, not rounded
      {"2024-03-05T07:08:09Z", base},
      {"2024-03-05T07:08:09+00:00", base},
      {"2024-03-05T09:38:09+02:30", base},
      {"2024-03-05T02:08:09-0500", base},
      {"2024-03-04T23:08:09-08", base},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto t = parse_timestamp(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, expected);
  }
}

TEST(Time, RefusesMalformedText) {
  for (const char* bad :
       {"", "2024-3-5", "2024-02-30", "2024-13-01", "2024-03-05T24:00", "2024-03-05T07:60",
        "2024-03-05X07:08", "2024-03-05T07:08:09.", "2024-03-05T07:08:09+5", "2024-03-05T07:08:09 ",
        " 2024-03-05", "2024-03-05T07:08:09Zjunk", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_timestamp(bad).has_value());
  }
  EXPECT_FALSE(parse_date("2023-02-29").has_value());
  EXPECT_FALSE(parse_date("2024-03-05T00:00").has_value());
  EXPECT_EQ(parse_date("2024-02-29"), Date{year{2024} / 2 / 29});
}

TEST(Time, TextRoundTrips) {
  const Timestamp now = utc_now();
  EXPECT_EQ(parse_timestamp(to_iso(now)), now);
  EXPECT_EQ(parse_timestamp(to_db_text(now)), now);
  // Without a fraction the text takes its shorter form, which must parse back too.
  const Timestamp whole = floor<seconds>(now);
  EXPECT_EQ(parse_timestamp(to_iso(whole)), whole);
}

TEST(Time, LocalDatesFollowTheProcessZone) {
  {
    // The C library rereads TZ at tzset, so one call follows the change and another follows the
    // end of this scope.
    testing::ScopedEnv tz("TZ", "America/New_York");
    ::tzset();
    // 03:00 UTC is still the previous evening in New York.
    const Timestamp t = at(2024, 3, 5, 3, 0, 0);
    EXPECT_EQ(utc_date(t), Date{year{2024} / 3 / 5});
    EXPECT_EQ(local_date(t), Date{year{2024} / 3 / 4});
  }
  ::tzset();
}

}  // namespace
}  // namespace corvance
