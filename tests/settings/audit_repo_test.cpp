// The audit trail: best-effort recording in and out of a caller's
// transaction, and the filtered, newest-first listing with actor names.
#include <gtest/gtest.h>

#include "db/repository/audit_repo.h"
#include "db/schema.h"
#include "helpers.h"

namespace corvance {
namespace {

using testing::SettingsDbTest;

// The helpers each open a session of their own and commit it, because uncommitted rows would be
// invisible to the session in which the events are listed.
class AuditRepoTest : public SettingsDbTest {
 protected:
  // An event at a given time (the recorder itself always stamps "now").
  static void add_at(const std::string& action, const std::string& when,
                     std::optional<long long> employee = std::nullopt) {
    db::Session s;
    s.exec("INSERT INTO audit_log (occurred_at, action, employee_id) VALUES ($1, $2, $3)", when,
           action, employee);
    s.commit();
  }
  // Returns the new id, which audit rows need because their employee must exist.
  static long long add_employee(const std::string& first, const std::string& last, bool active) {
    db::Session s;
    auto e = db::insert(s, db::Employee{.first_name = first, .last_name = last, .pin_hash = "x",
                                        .is_active = active});
    s.commit();
    return e.id;
  }
  // Keeps the order of the rows, so one comparison checks both which events were listed and how
  // they were sorted.
  static std::vector<std::string> actions(const std::vector<audit_repo::ListedEvent>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.action);
    return out;
  }
};

TEST_F(AuditRepoTest, RecordJoinsTheCallersTransactionOrCommitsAlone) {
  // Without a session the event is committed at once and can be counted from another one.
  audit_repo::record({.action = "probe.alone"});
  EXPECT_EQ(count_audit("probe.alone"), 1);

  {
    db::Session s;
    // With the caller's session the event shares its fate: the rollback takes it away too.
    audit_repo::record({.action = "probe.rolled_back"}, &s);
    s.rollback();
  }
  EXPECT_EQ(count_audit("probe.rolled_back"), 0);

  {
    db::Session s;
    s.exec("INSERT INTO settings (key, value) VALUES ('with_event', 'x')");
    // The same the other way round: one commit stores both the setting and its event.
    audit_repo::record({.action = "probe.committed"}, &s);
    s.commit();
  }
  EXPECT_EQ(count_audit("probe.committed"), 1);
  EXPECT_TRUE(has_row("with_event"));
}

TEST_F(AuditRepoTest, RecordNeverFailsTheAction) {
  // Over-long text is cut to its column instead of refused.
  audit_repo::record({.action = std::string(101, 'a'), .entity_type = std::string(60, 'e'),
                      .ip_address = std::string(80, '1')});
  // The columns hold 100, 50 and 64 characters, so 101, 60 and 80 are each cut from the end and
  // the row is still stored.
  db::Session s;
  auto r = s.exec("SELECT action, entity_type, ip_address FROM audit_log");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["action"].text(), std::string(100, 'a'));
  EXPECT_EQ(r[0]["entity_type"].text().size(), 50u);
  EXPECT_EQ(r[0]["ip_address"].text().size(), 64u);

  // A refused insert (no such employee) logs one line, and the caller's own
  // work still commits.
  ::testing::internal::CaptureStdout();
  {
    db::Session caller;
    caller.exec("INSERT INTO settings (key, value) VALUES ('survives', 'x')");
    // PostgreSQL refuses further work in a transaction after a failed statement, so record must
    // confine its failed insert. Otherwise the caller's commit would lose the 'survives' row as
    // well.
    audit_repo::record({.action = "probe.bad_employee", .employee_id = 999999}, &caller);
    caller.commit();
  }
  // Without a caller the failure is also just logged, not thrown.
  audit_repo::record({.action = "probe.bad_employee_alone", .employee_id = 999999});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[audit] failed to record probe.bad_employee: "), std::string::npos);
  EXPECT_NE(out.find("[audit] failed to record probe.bad_employee_alone: "), std::string::npos);
  EXPECT_TRUE(has_row("survives"));
  EXPECT_EQ(count_audit("probe.bad_employee"), 0);
}

TEST_F(AuditRepoTest, ListsNewestFirstWithFiltersAndNames) {
  long long active = add_employee("Ann", "Lee", true);
  long long gone = add_employee("Bob", "Ray", false);
  // The times sit on the edges of 1 March: its first moment and half a second before its end are
  // inside, while midnight of 2 March and the last second of 29 February are just outside.
  add_at("settings.sms", "2024-03-01 00:00:00", active);
  add_at("settings.integrations.test", "2024-03-01 23:59:59.5", gone);
  add_at("register.create", "2024-03-02 00:00:00");
  add_at("loan.open", "2024-02-29 23:59:59");
  add_at("loan.renew", "2024-03-01 12:00:00");  // same time as the next one
  add_at("loan.redeem", "2024-03-01 12:00:00");

  auto all = audit_repo::list_events();
  // Newest first; at equal times the later insert leads, so loan.redeem comes before loan.renew.
  EXPECT_EQ(actions(all), (std::vector<std::string>{"register.create", "settings.integrations.test",
                                                    "loan.redeem", "loan.renew", "settings.sms",
                                                    "loan.open"}));
  // An event without an employee is listed as "system".
  EXPECT_EQ(all[0].employee_name, "system");
  EXPECT_EQ(all[1].employee_name, "Bob Ray");  // inactive still named
  EXPECT_EQ(all[4].employee_name, "Ann Lee");
  ASSERT_TRUE(all[1].occurred_at);
  EXPECT_EQ(to_iso(*all[1].occurred_at), "2024-03-01T23:59:59.500000");
  EXPECT_EQ(to_iso(*all[0].occurred_at), "2024-03-02T00:00:00");

  auto day = [](const char* d) { return *parse_date(d); };
  using F = audit_repo::ListFilter;
  // Starts from a default filter each time, so only what fill sets can narrow the list.
  auto listed = [](auto&& fill) {
    F f;
    fill(f);
    return actions(audit_repo::list_events(f));
  };
  // The end day counts in full: 23:59:59.5 is listed, 00:00 of the next day isn't.
  EXPECT_EQ(listed([&](F& f) { f.start = f.end = day("2024-03-01"); }),
            (std::vector<std::string>{"settings.integrations.test", "loan.redeem", "loan.renew",
                                      "settings.sms"}));
  // A range that ends before it starts gives an empty list, not an error.
  EXPECT_TRUE(listed([&](F& f) { f.start = day("2024-03-02"), f.end = day("2024-03-01"); }).empty());
  EXPECT_EQ(listed([](F& f) { f.action_prefix = "settings."; }),
            (std::vector<std::string>{"settings.integrations.test", "settings.sms"}));
  // The prefix is matched with its case.
  EXPECT_TRUE(listed([](F& f) { f.action_prefix = "Settings."; }).empty());
  // It is plain text and needn't end at a dot.
  EXPECT_EQ(listed([](F& f) { f.action_prefix = "loan"; }),
            (std::vector<std::string>{"loan.redeem", "loan.renew", "loan.open"}));
  // An empty prefix and employee 0 both mean no filter. A limit of 0 is taken literally and lists
  // nothing.
  EXPECT_EQ(listed([](F& f) { f.action_prefix = ""; }), actions(all));
  EXPECT_EQ(listed([&](F& f) { f.employee_id = active; }), std::vector<std::string>{"settings.sms"});
  EXPECT_EQ(listed([](F& f) { f.employee_id = 0; }), actions(all));
  EXPECT_EQ(listed([](F& f) { f.limit = 2; }),
            (std::vector<std::string>{"register.create", "settings.integrations.test"}));
  EXPECT_TRUE(listed([](F& f) { f.limit = 0; }).empty());
}

TEST_F(AuditRepoTest, UnknownEmployeeIsListedByNumber) {
  // Rows can outlive their employee only through a restore; simulate one.
  {
    db::Session s;
    // LOCAL ends the setting with this transaction, so later inserts are checked again.
    s.exec("SET LOCAL session_replication_role = replica");  // skip the FK check
    s.exec("INSERT INTO audit_log (occurred_at, action, employee_id) VALUES (now(), 'x.y', 77)");
    s.commit();
  }
  auto rows = audit_repo::list_events();
  ASSERT_EQ(rows.size(), 1u);
  // The event isn't dropped for want of a name; the number stands in its place.
  EXPECT_EQ(rows[0].employee_name, "#77");
}

}  // namespace
}  // namespace corvance
