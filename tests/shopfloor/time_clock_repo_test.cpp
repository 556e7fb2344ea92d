// Shift records: punches, hours, ranges, the timesheet summary, corrections.
#include "db/repository/time_clock_repo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "shopfloor/fixtures.h"

namespace corvance {
namespace {

using shopfloor_test::at;
using shopfloor_test::day;
namespace tc = time_clock_repo;

// shift() inserts rows directly with chosen times, which sets up states that clock_in() would
// refuse or could not stamp, such as two open shifts or a start on a given day.
class TimeClockRepo : public shopfloor_test::ShopfloorDb {};

// The start has 59.5 seconds, so the message shows that the time is cut to the minute: 14:05, not
// 14:06.
TEST_F(TimeClockRepo, SecondClockInNamesTheOpenShiftAndWritesNothing) {
  auto e = employee("Ann", "Lee");
  shift(e.id, at("2026-03-14T14:05:59.5"));
  try {
    tc::clock_in(e.id);
    // FAIL() records the failure and returns from the test; by default it throws nothing that the
    // catch below could take for the expected refusal.
    FAIL() << "second clock-in accepted";
  } catch (const tc::AlreadyClockedIn& err) {
    EXPECT_STREQ(err.what(),
                 "Already clocked in since 14:05. Clock out before starting a new shift.");
  }
  EXPECT_EQ(count("SELECT count(*) FROM time_clock_entries"), 1);
}

TEST_F(TimeClockRepo, ClockInThenOutStampsNowAndKeepsNotes) {
  auto e = employee("Ann", "Lee");
  Timestamp before = utc_now();
  auto opened = tc::clock_in(e.id, std::string("  opening  "));
  // Compared with a time taken just before the call, since the exact stamp cannot be known.
  EXPECT_GE(*opened.clock_in, before);
  EXPECT_FALSE(opened.clock_out);
  EXPECT_EQ(opened.notes, "  opening  ");
  auto closed = tc::clock_out(e.id);
  EXPECT_EQ(closed.id, opened.id);
  ASSERT_TRUE(closed.clock_out);
  EXPECT_GE(*closed.clock_out, *closed.clock_in);
  EXPECT_EQ(closed.notes, "  opening  ");
  // The shift is already closed, so a second clock-out finds no open one and is refused.
  EXPECT_THROW(tc::clock_out(e.id), DomainError);
}

// The newline is added only when both notes have text. A null or empty stored note gives way to
// the new one, and a null or empty new note leaves the stored one without a trailing newline.
TEST_F(TimeClockRepo, ClockOutNotesAppendOnANewLine) {
  struct Case {
    std::optional<std::string> stored, given, expected;
  };
  const Case cases[] = {
      {"start", "end", "start\nend"}, {std::nullopt, "end", "end"},     {"", "end", "end"},
      {"start", "", "start"},         {"start", std::nullopt, "start"},
  };
  auto e = employee("Ann", "Lee");
  for (const auto& c : cases) {
    // Each pass closes the shift it inserts, so the next pass again has exactly one open shift to
    // act on.
    shift(e.id, at("2026-03-14T09:00:00"), std::nullopt, c.stored);
    EXPECT_EQ(tc::clock_out(e.id, c.given).notes, c.expected);
  }
}

// "Newest" means the highest id, not the latest start. The second row starts a day earlier but was
// inserted later, so it is closed first, and the older row then becomes the open shift.
TEST_F(TimeClockRepo, NewestOpenRowIsTheOpenShift) {
  auto e = employee("Ann", "Lee");
  auto older = shift(e.id, at("2026-03-14T09:00:00"));
  auto newer = shift(e.id, at("2026-03-13T09:00:00"));  // higher id, earlier start
  db::Session s;
  EXPECT_EQ(tc::open_entry(e.id, s)->id, newer.id);
  EXPECT_EQ(tc::clock_out(e.id).id, newer.id);
  EXPECT_EQ(tc::open_entry(e.id, s)->id, older.id);
}

TEST_F(TimeClockRepo, NotClockedInMessage) {
  auto e = employee("Ann", "Lee");
  try {
    tc::clock_out(e.id);
    FAIL();
  } catch (const DomainError& err) {
    EXPECT_STREQ(err.what(), "Not clocked in.");
  }
}

TEST_F(TimeClockRepo, RacingClockInsOpenOneShift) {
  auto e = employee("Ann", "Lee");
  constexpr int kRacers = 6;
  // Holds every thread until all have arrived, so the clock-ins overlap as closely as possible.
  // Its count must match the number of threads started, or arrive_and_wait() would block forever.
  std::barrier start(kRacers);
  std::atomic<int> opened{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        tc::clock_in(e.id);
        ++opened;
      } catch (const tc::AlreadyClockedIn&) {
        // Only this refusal is expected. Any other exception would escape the thread and end the
        // whole test process.
        ++refused;
      }
    });
  }
  // The threads use the locals by reference, so they must finish before the counters are read and
  // before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
  EXPECT_EQ(count("SELECT count(*) FROM time_clock_entries WHERE clock_out IS NULL"), 1);
}

// Exact halves go to the even digit: 450 s is 0.125 h and gives 0.12, while 1350 s is 0.375 h and
// gives 0.38. For 9630 s the double nearest 2.675 lies slightly below it, so the result is 2.67;
// rounding the decimal digits would give 2.68.
TEST_F(TimeClockRepo, HoursRoundHalfEvenOnTheBinaryValue) {
  const Timestamp in = at("2026-03-14T08:00:00");
  struct Case {
    long long seconds;
    double hours;
  };
  // 0.125, 0.375 and 0.625 are exact halves; 2.675 and 1.115 sit just below.
  const Case cases[] = {{450, 0.12},  {1350, 0.38}, {2250, 0.62},
                        {9630, 2.67}, {4014, 1.11}, {8 * 3600, 8.0}};
  for (const auto& c : cases) {
    db::TimeClockEntry row{.clock_in = in, .clock_out = in + std::chrono::seconds(c.seconds)};
    EXPECT_EQ(tc::hours(row), c.hours) << c.seconds << " s";
  }
}

TEST_F(TimeClockRepo, HoursEndRules) {
  const Timestamp in = at("2026-03-14T08:00:00");
  db::TimeClockEntry closed{.clock_in = in, .clock_out = at("2026-03-14T10:00:00")};
  // A closed shift ignores the given end: 08:00 to 10:00 stays 2 hours, not the 12 up to 20:00.
  EXPECT_EQ(tc::hours(closed, at("2026-03-14T20:00:00")), 2.0);
  db::TimeClockEntry open{.clock_in = in};
  EXPECT_EQ(tc::hours(open, at("2026-03-14T09:30:00")), 1.5);
  db::TimeClockEntry running{.clock_in = utc_now() - std::chrono::hours(3)};
  // The tolerance of 0.02 h is 72 seconds, enough for rounding and for the time that passes
  // between the two clock readings.
  EXPECT_NEAR(tc::hours(running), 3.0, 0.02);  // measured to now
  // An end before the start gives 0, not -1, and so does a row without a start.
  EXPECT_EQ(tc::hours(open, at("2026-03-14T07:00:00")), 0.0);
  EXPECT_EQ(tc::hours(db::TimeClockEntry{}), 0.0);
}

// A shift belongs to the day it starts on, and both end days are included. The one starting at
// 23:59:59.999999 on 31 March is in, the one at midnight on 1 April is out, and the one from 28
// February is out although it ends in March.
TEST_F(TimeClockRepo, RangeIsLaidOverTheUtcStartDay) {
  auto e = employee("Ann", "Lee");
  auto last_night = shift(e.id, at("2026-03-31T23:00:00"), at("2026-04-01T07:00:00"));
  auto last_instant = shift(e.id, at("2026-03-31T23:59:59.999999"), at("2026-04-01T01:00:00"));
  shift(e.id, at("2026-04-01T00:00:00"), at("2026-04-01T02:00:00"));
  shift(e.id, at("2026-02-28T23:00:00"), at("2026-03-01T07:00:00"));
  auto first = shift(e.id, at("2026-03-01T00:00:00"));

  auto listed = tc::list_entries(day("2026-03-01"), day("2026-03-31"));
  std::vector<long long> ids;
  for (const auto& r : listed) ids.push_back(r.id);
  // Latest start first. last_night was inserted before last_instant but is listed after it, so the
  // order does not follow the ids.
  EXPECT_EQ(ids, (std::vector<long long>{last_instant.id, last_night.id, first.id}));

  // A reversed range gives an empty list, not an error.
  EXPECT_TRUE(tc::list_entries(day("2026-03-31"), day("2026-03-01")).empty());
  EXPECT_EQ(tc::list_entries().size(), 5u);
  auto other = employee("Bo", "Ng");
  shift(other.id, at("2026-03-05T09:00:00"));
  EXPECT_EQ(tc::list_entries(std::nullopt, std::nullopt, other.id).size(), 1u);
  // Employee id 0 means no filter: the five shifts above plus the one for Bo.
  EXPECT_EQ(tc::list_entries(std::nullopt, std::nullopt, 0).size(), 6u);
}

// Each 450 s shift rounds to 0.12 before it is added, so amy gets 0.24, while rounding the joint
// 900 s would give 0.25. Sorting by code point puts every capital before the small letters, so
// "Zed" comes ahead of "amy".
TEST_F(TimeClockRepo, SummarySumsRoundedShiftsAndSortsByCodePoint) {
  auto zed = employee("Zed", "Z");
  auto amy = employee("amy", "a");
  auto bob = employee("Bob", "B");
  const Timestamp d1 = at("2026-03-02T09:00:00"), d2 = at("2026-03-03T09:00:00");
  shift(amy.id, d1, d1 + std::chrono::seconds(450));
  shift(amy.id, d2, d2 + std::chrono::seconds(450));
  shift(zed.id, d1, d1 + std::chrono::hours(8));
  shift(bob.id, at("2026-03-04T09:00:00"));  // still open: counts up to now

  auto sum = tc::summary(day("2026-03-01"), day("2026-03-07"));
  EXPECT_EQ(to_iso(sum.start), "2026-03-01");
  ASSERT_EQ(sum.employees.size(), 3u);
  EXPECT_EQ(sum.employees[0].employee, "Bob B");
  EXPECT_EQ(sum.employees[1].employee, "Zed Z");
  EXPECT_EQ(sum.employees[2].employee, "amy a");
  EXPECT_EQ(sum.employees[2].shifts, 2);
  EXPECT_EQ(sum.employees[2].hours, 0.24);  // not the 0.25 of the time worked
  EXPECT_FALSE(sum.employees[2].open_shift);
  EXPECT_TRUE(sum.employees[0].open_shift);
  EXPECT_GT(sum.employees[0].hours, 100.0);
  // Bob's hours grow with the clock, so the expected total is built from the figures in this same
  // summary.
  EXPECT_EQ(sum.total_hours, tc::round2(sum.employees[0].hours + sum.employees[1].hours + 0.24));

  auto empty = tc::summary(day("2026-03-07"), day("2026-03-01"));
  EXPECT_TRUE(empty.employees.empty());
  EXPECT_EQ(empty.total_hours, 0.0);
}

TEST_F(TimeClockRepo, CorrectionRefusals) {
  auto e = employee("Ann", "Lee");
  auto row = shift(e.id, at("2026-03-14T09:00:00"), at("2026-03-14T17:00:00"));
  // Returns the text of the refusal, or "no error" if the call succeeds, so that a missing refusal
  // shows up as a plain mismatch.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const DomainError& err) {
      return std::string(err.what());
    }
    return std::string("no error");
  };
  // No entry 999 exists, yet the blank reason is what gets reported: the reason is checked before
  // the entry is looked up.
  EXPECT_EQ(message([] { tc::edit(999, {.reason = "   "}); }), "A time correction needs a reason.");
  EXPECT_EQ(message([] { tc::edit(999, {.reason = "typo"}); }), "Time entry not found.");
  // Only the start is given, so the new 18:00 is checked against the stored end of 17:00.
  EXPECT_EQ(message([&] {
              tc::edit(row.id, {.clock_in_at = at("2026-03-14T18:00:00"), .reason = "typo"});
            }),
            "A shift cannot end before it started.");
  // Reads the row back from the table to show that the refused correction left nothing behind.
  db::Session s;
  auto stored = db::read_row<db::TimeClockEntry>(
      s.exec("SELECT * FROM time_clock_entries WHERE id = $1", row.id)[0]);
  EXPECT_EQ(stored.clock_in, row.clock_in);
  EXPECT_FALSE(stored.edit_reason);
}

TEST_F(TimeClockRepo, CorrectionStampsReasonAndEditor) {
  auto e = employee("Ann", "Lee");
  auto boss = employee("Max", "Boss", db::EmployeeRole::manager);
  auto row = shift(e.id, at("2026-03-14T09:00:00"), at("2026-03-14T17:00:00"));
  // Without new times both ends stay as they were, but the reason, trimmed of outer spaces, and
  // the editor are still stamped.
  auto same = tc::edit(row.id, {.reason = "  checked  ", .edited_by_id = boss.id});
  EXPECT_EQ(same.clock_in, row.clock_in);
  EXPECT_EQ(same.clock_out, row.clock_out);
  EXPECT_EQ(same.edit_reason, "checked");
  EXPECT_EQ(same.edited_by_id, boss.id);

  // An end equal to the start is accepted; a later correction replaces the stamp.
  auto zero = tc::edit(row.id, {.clock_out_at = at("2026-03-14T09:00:00"), .reason = "x"});
  EXPECT_EQ(tc::hours(zero), 0.0);
  // The second correction names no editor, and the earlier one is cleared instead of being kept
  // beside a reason that is not theirs.
  EXPECT_FALSE(zero.edited_by_id);
}

TEST_F(TimeClockRepo, CorrectionClosingAnOpenShiftAllowsANewPunch) {
  auto e = employee("Ann", "Lee");
  auto row = shift(e.id, at("2026-03-14T09:00:00"));
  auto closed = tc::edit(row.id, {.clock_out_at = at("2026-03-14T17:30:00"), .reason = "forgot"});
  EXPECT_EQ(tc::hours(closed), 8.5);
  // Would throw AlreadyClockedIn if the corrected row still counted as open.
  EXPECT_NO_THROW(tc::clock_in(e.id));
}

}  // namespace
}  // namespace corvance
