// The time clock through the HTTP application: punches, the timesheet and
// corrections with their audit trail.
#include <gtest/gtest.h>

#include "shopfloor/fixtures.h"
#include "support/answer_check.h"
#include "support/golden_answers.h"

namespace corvance {
namespace {

using namespace shopfloor_test;

// Drives the time clock endpoints with two signed-in clients, an associate who punches and a
// manager who reads the timesheet and corrects shifts. Punches made over HTTP happen now, so the
// tests that need known hours seed rows with shift() and then read them back through the
// endpoints. Corrections go through edit(), which acts as the manager. Besides the answers, the
// tests look at the audit entries, since a refused request must leave none and an accepted one
// must name the right people.
class TimeclockApi : public shopfloor_test::ShopfloorDb {
 protected:
  void SetUp() override {
    ShopfloorDb::SetUp();
    // A skip raised in the base SetUp only ends that function, so without this return the sign-ins
    // would still run in a test already marked as skipped.
    if (IsSkipped()) return;
    // Each role has its own client, so one test can switch between them without signing in again.
    // The stored employee rows supply the ids that seeded shifts and audit checks need.
    clerk_ = sign_in(as_clerk_, EmployeeRole::associate, "Cat", "Clerk");
    manager_ = sign_in(as_manager_, EmployeeRole::manager, "Max", "Manager");
  }
  testing::SignedIn clerk_, manager_;
  TestClient as_clerk_, as_manager_;

  testing::TestResponse edit(long long id, const Json& body) {
    return as_manager_.patch("/api/shopfloor/timeclock/" + std::to_string(id), body);
  }
};

TEST_F(TimeclockApi, PunchInAndOut) {
  // The whole object is compared, so an extra member in the off-the-clock answer fails the test
  // too.
  auto off = as_clerk_.get("/api/shopfloor/timeclock/me").json();
  EXPECT_EQ(off, (Json{{"on_clock", false}, {"shift", nullptr}}));

  auto in = as_clerk_.post("/api/shopfloor/timeclock/in");
  ASSERT_EQ(in.status, 200) << in.body;
  const Json opened = in.json();
  // Keys are gathered in iteration order and compared as a list, which pins their order as well as
  // their names. This works only because Json keeps insertion order; sorted keys would put
  // clock_in before id.
  std::vector<std::string> keys;
  for (auto it = opened.begin(); it != opened.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "employee_id", "employee", "clock_in",
                                            "clock_out", "hours", "open", "notes", "edit_reason"}));
  // A punch answer leaves the name null, while the rows of the timesheet carry it.
  EXPECT_EQ(in.json()["employee"], nullptr);
  EXPECT_EQ(in.json()["open"], true);

  auto second = as_clerk_.post("/api/shopfloor/timeclock/in");
  EXPECT_EQ(second.status, 400);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is printed on failure but not compared.
  EXPECT_EQ(second.detail().rfind("Already clocked in since ", 0), 0u) << second.detail();
  // Still one entry after two requests: the refused punch is not audited.
  EXPECT_EQ(audits("timeclock.in").size(), 1u);

  auto on = as_clerk_.get("/api/shopfloor/timeclock/me").json();
  EXPECT_EQ(on["on_clock"], true);
  EXPECT_EQ(on["shift"]["id"], in.json()["id"]);

  auto out = as_clerk_.post("/api/shopfloor/timeclock/out");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.json()["open"], false);
  // In and out follow within moments, so the hours round to 0.0, and the text keeps the decimal
  // instead of printing a bare 0.
  EXPECT_EQ(audits("timeclock.out").back().detail, "Clocked out after 0.0h");
  auto again = as_clerk_.post("/api/shopfloor/timeclock/out");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "Not clocked in.");
  EXPECT_EQ(audits("timeclock.out").size(), 1u);
  // A new client has no sign-in, so it is turned away with 401 before any question of being on the
  // clock.
  EXPECT_EQ(TestClient().post("/api/shopfloor/timeclock/in").status, 401);
}

TEST_F(TimeclockApi, PunchOutAuditShowsHoursAsADecimal) {
  // Eight hours already on the clock.
  shift(clerk_.employee.id, utc_now() - std::chrono::hours(8));
  auto out = as_clerk_.post("/api/shopfloor/timeclock/out");
  ASSERT_EQ(out.status, 200);
  // Exact equality holds because the hours are rounded: the moments between seeding the shift and
  // punching out must not show.
  EXPECT_EQ(out.json()["hours"], 8.0);
  EXPECT_EQ(audits("timeclock.out").back().detail, "Clocked out after 8.0h");
  // The audit entry points at the employee, not at the id of the shift.
  EXPECT_EQ(audits("timeclock.out").back().entity_id, clerk_.employee.id);
}

TEST_F(TimeclockApi, TimesheetRangeAndShape) {
  shift(clerk_.employee.id, at("2026-03-18T09:00:00"), at("2026-03-18T17:00:00"));
  // This shift starts inside the range and ends after it. It is counted by its clock-in and with
  // all its hours, so the clerk's total is 8 + 8 = 16.
  shift(clerk_.employee.id, at("2026-03-31T23:00:00"), at("2026-04-01T07:00:00"));
  // The 17th is one day before the default start worked out below, so the manager must be missing
  // from the first answer.
  shift(manager_.employee.id, at("2026-03-17T09:00:00"), at("2026-03-17T10:00:00"));

  // With only an end given, the start is 13 days earlier: March 31 - 13 = March 18.
  auto r = as_manager_.get("/api/shopfloor/timeclock?end=2026-03-31");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["start"], "2026-03-18");  // 14 days counting both ends
  EXPECT_EQ(j["end"], "2026-03-31");
  ASSERT_EQ(j["employees"].size(), 1u);
  EXPECT_EQ(j["employees"][0], (Json{{"employee_id", clerk_.employee.id},
                                     {"employee", "Cat Clerk"},
                                     {"shifts", 2},
                                     {"hours", 16.0},
                                     {"open_shift", false}}));
  EXPECT_EQ(j["total_hours"], 16.0);
  ASSERT_EQ(j["shifts"].size(), 2u);
  EXPECT_EQ(j["shifts"][0]["clock_in"], "2026-03-31T23:00:00");  // newest first
  EXPECT_EQ(j["shifts"][0]["employee"], "Cat Clerk");

  // A month of one digit is accepted, and a range whose start equals its end still covers that
  // day.
  auto both = as_manager_.get("/api/shopfloor/timeclock?start=2026-3-17&end=2026-03-17").json();
  EXPECT_EQ(both["employees"][0]["employee"], "Max Manager");
  // A start after the end is answered with empty lists and a zero total, not with the invalid date
  // message.
  auto reversed =
      as_manager_.get("/api/shopfloor/timeclock?start=2026-04-01&end=2026-03-01").json();
  EXPECT_TRUE(reversed["employees"].empty());
  EXPECT_TRUE(reversed["shifts"].empty());
  EXPECT_EQ(reversed["total_hours"], 0.0);

  // No dates: the 14 days ending today; an empty start counts as none.
  const std::string today = to_iso(local_today());
  for (const char* q : {"", "?start="}) {
    auto d = as_manager_.get(std::string("/api/shopfloor/timeclock") + q).json();
    EXPECT_EQ(d["end"], today);
    // Thirteen days back, not fourteen, because today is itself one of the 14 days.
    EXPECT_EQ(d["start"],
              to_iso(Date(std::chrono::sys_days(local_today()) - std::chrono::days(13))));
  }
  EXPECT_EQ(as_manager_.get("/api/shopfloor/timeclock?start=2026-03-01").json()["end"], today);

  // Each value breaks the format in its own way: slashes, a day that February lacks, a trailing
  // character, a two-digit year and a three-digit month.
  for (const char* bad : {"start=03/05/2026", "start=2026-02-30", "start=2026-03-05x",
                          "end=26-03-05", "end=2026-003-05"}) {
    auto e = as_manager_.get(std::string("/api/shopfloor/timeclock?") + bad);
    EXPECT_EQ(e.status, 400) << bad;
    EXPECT_EQ(e.detail(), "Invalid date. Use YYYY-MM-DD.") << bad;
  }
  auto refused = as_clerk_.get("/api/shopfloor/timeclock");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.detail(), "Manager or admin access required");
}

TEST_F(TimeclockApi, CorrectionsNeedAReasonAndKeepTheEditor) {
  auto row = shift(clerk_.employee.id, at("2026-03-14T09:00:00"), at("2026-03-14T17:00:00"));

  struct Case {
    Json body;
    std::string detail;
  };
  // The cases also fix the order of the checks. In the second, both the end time and the reason
  // are bad and the time is reported, so times are parsed before the reason is judged. In the
  // third only the start is sent: 18:00 is compared with the stored end of 17:00, so the rule
  // applies to the shift as it would be after the edit.
  const Case refusals[] = {
      {{{"reason", "   "}}, "A time correction needs a reason."},
      {{{"clock_in", "2026-03-14T08:00:00"}, {"clock_out", "nope"}, {"reason", ""}},
       "Invalid time: nope"},
      {{{"clock_in", "2026-03-14T18:00:00"}, {"reason", "typo"}},
       "A shift cannot end before it started."},
  };
  for (const auto& c : refusals) {
    auto r = edit(row.id, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  auto missing = edit(999999, {{"reason", "real"}});
  // An unknown entry is a 400 here, not a 404.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.detail(), "Time entry not found.");
  // With an unknown id and a blank reason the reason is reported, so it is checked before the
  // entry is looked up.
  EXPECT_EQ(edit(999999, {{"reason", " "}}).detail(), "A time correction needs a reason.");
  // A member of the wrong type, or a body with no reason at all, fails on its shape with 422; a
  // reason that is present but blank is the 400 above.
  EXPECT_EQ(edit(row.id, {{"clock_in", 5}, {"reason", "x"}}).status, 422);
  EXPECT_EQ(edit(row.id, Json::object()).status, 422);
  // The shift is the clerk's own, yet correcting it still takes a manager.
  EXPECT_EQ(
      as_clerk_
          .patch("/api/shopfloor/timeclock/" + std::to_string(row.id), Json{{"reason", "mine"}})
          .status,
      403);
  // Not one of the refusals above may leave an audit entry.
  EXPECT_TRUE(audits("timeclock.edit").empty());

  // An empty clock_out means no change, so the stored 17:00 stays. The half second checks that
  // fractions come back with six digits.
  auto ok = edit(
      row.id,
      {{"clock_in", "2026-03-14T08:30:00.5"}, {"clock_out", ""}, {"reason", "  came early  "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["clock_in"], "2026-03-14T08:30:00.500000");
  EXPECT_EQ(ok.json()["clock_out"], "2026-03-14T17:00:00");
  EXPECT_EQ(ok.json()["edit_reason"], "came early");
  EXPECT_EQ(ok.json()["employee"], nullptr);
  auto events = audits("timeclock.edit");
  ASSERT_EQ(events.size(), 1u);
  // The row keeps the trimmed reason but the audit keeps it as typed: one space from the message
  // plus the two that were sent.
  EXPECT_EQ(events[0].detail, "Edited shift #" + std::to_string(row.id) + ":   came early  ");
  // On the audit entry employee_id is who made the edit and entity_id is whose shift it was.
  EXPECT_EQ(events[0].employee_id, manager_.employee.id);
  EXPECT_EQ(events[0].entity_id, clerk_.employee.id);
  // The editor is not among the members of the answer, so the column is read directly.
  db::Session s;
  EXPECT_EQ(
      s.exec("SELECT edited_by_id FROM time_clock_entries WHERE id = $1", row.id)[0][0].int64(),
      manager_.employee.id);
}

TEST_F(TimeclockApi, CorrectionClosesAnOpenShift) {
  auto row = shift(clerk_.employee.id, at("2026-03-14T09:00:00"));
  auto r = edit(row.id, {{"clock_out", "2026-03-14"}, {"reason", "forgot"}});
  EXPECT_EQ(r.status, 400);  // midnight of that day is before the start
  // The trailing Z is accepted and shifts nothing: 09:00 to 17:15 is 8 hours 15 minutes, or 8.25.
  r = edit(row.id, {{"clock_out", "2026-03-14T17:15:00Z"}, {"reason", "forgot"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["open"], false);
  EXPECT_EQ(r.json()["hours"], 8.25);
  EXPECT_EQ(as_clerk_.get("/api/shopfloor/timeclock/me").json()["on_clock"], false);
}

// Every answer as described: off and on the clock, an open and a closed
// shift, a corrected one, and the timesheet with names and without shifts.
TEST_F(TimeclockApi, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(as_manager_);
  // A range long before any shift gives the timesheet with empty lists.
  check.add("GET", "/api/shopfloor/timeclock", as_manager_.get("/api/shopfloor/timeclock?start=2001-01-01&end=2001-01-02"));
  check.add("GET", "/api/shopfloor/timeclock/me", as_clerk_.get("/api/shopfloor/timeclock/me"));
  auto in = as_clerk_.post("/api/shopfloor/timeclock/in");
  check.add("POST", "/api/shopfloor/timeclock/in", in);
  check.add("GET", "/api/shopfloor/timeclock/me", as_clerk_.get("/api/shopfloor/timeclock/me"));
  check.add("POST", "/api/shopfloor/timeclock/out", as_clerk_.post("/api/shopfloor/timeclock/out"));
  // The manager stays on the clock so that the last timesheet has an open shift to show. The
  // clerk's shift cannot serve, as the correction below moves its clock-in to 2024, outside the
  // default 14 days.
  as_manager_.post("/api/shopfloor/timeclock/in");
  check.add("PATCH", "/api/shopfloor/timeclock/{entry_id}",
            edit(in.json()["id"], Json{{"clock_in", "2024-05-01T09:00:00"}, {"reason", "forgot"}}));
  check.add("GET", "/api/shopfloor/timeclock", as_manager_.get("/api/shopfloor/timeclock"));
  check.expect_all_match();
}

// The timesheet, its shifts written as they are read, answers what it did
// built whole, byte for byte (as this build's predecessor answered): the
// people's lines and hours, a shift that runs past the range's last day, a
// corrected one, and an empty range.
TEST_F(TimeclockApi, TheTimesheetAnswersWhatItsWholeDocumentDid) {
  shift(clerk_.employee.id, at("2026-03-18T09:00:00"), at("2026-03-18T17:00:00"), "Opened up");
  shift(clerk_.employee.id, at("2026-03-31T23:00:00"), at("2026-04-01T07:00:00"));
  // Twenty minutes is a third of an hour, and the next shift runs ten seconds over an hour, so
  // neither is an exact decimal and the stored bodies also pin the rounding.
  shift(clerk_.employee.id, at("2026-03-20T09:00:00"), at("2026-03-20T09:20:00"));
  const auto fixed = shift(manager_.employee.id, at("2026-03-17T09:00:00"), at("2026-03-17T10:00:10"));
  shift(manager_.employee.id, at("2026-02-17T09:00:00"), at("2026-02-17T10:00:00"));
  {
    // The reason and editor are written straight to the row, leaving its times as seeded. The
    // commit has to come before the requests, which read through sessions of their own.
    db::Session s;
    s.exec("UPDATE time_clock_entries SET edit_reason = 'Forgot to punch', edited_by_id = $2 WHERE id = $1",
           fixed.id, manager_.employee.id);
    s.commit();
  }
  // Employee ids are known only once the rows exist, so they are handed over here to be filled
  // into the stored answers.
  const auto answers = testing::golden_answers(
      "shopfloor/fixtures/timesheet.txt",
      {{"CLERK", std::to_string(clerk_.employee.id)}, {"MANAGER", std::to_string(manager_.employee.id)}});
  // Without this count, a file that yielded no answers would let the loop pass having checked
  // nothing.
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [target, body] : answers) {
    SCOPED_TRACE(target);
    const auto r = as_manager_.get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    // The raw text is compared, not parsed JSON, so member order, number format and spacing all
    // count.
    EXPECT_EQ(r.body, body);
  }
}

}  // namespace
}  // namespace corvance
