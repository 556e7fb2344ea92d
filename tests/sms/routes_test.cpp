// The SMS routes under /api/sms: who may use each, what they answer and
// what they audit.
#include <gtest/gtest.h>

#include "api/routers/sms.h"
#include "db/repository/settings_repo.h"
#include "sms/fixtures.h"
#include "support/answer_check.h"
#include "support/route_case.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using namespace sms_test;
using db::EmployeeRole;
using testing::TestClient;

// Each role signs in through a client of its own, so a test picks its caller by picking the
// client, and sessions don't replace one another.
class SmsRoutes : public SmsDb {
 protected:
  void SetUp() override {
    SmsDb::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this check the
    // sign-ins would still run on a skipped test.
    if (IsSkipped()) return;
    clerk_ = testing::sign_in(as_clerk_, EmployeeRole::associate, "Cat", "Clerk");
    manager_ = testing::sign_in(as_manager_, EmployeeRole::manager, "Max", "Manager");
    admin_ = testing::sign_in(as_admin_, EmployeeRole::admin, "Ada", "Admin");
  }
  // Reads the last row's detail. An empty list gives "(none)", so a missing audit shows up as a
  // failed comparison where back() on an empty vector would be undefined.
  static std::string detail(const std::vector<db::AuditLog>& rows) {
    return rows.empty() ? "(none)" : rows.back().detail.value_or("");
  }
  testing::SignedIn clerk_, manager_, admin_;
  TestClient as_clerk_, as_manager_, as_admin_, anonymous_;
};

TEST_F(SmsRoutes, Guards) {
  const std::string manager_only = "Manager or admin access required";
  const std::string admin_only = "Admin access required";
  // The same malformed loan id is tried by two callers: the clerk gets 403 and the manager 422. A
  // route that parsed its path before checking the role would answer 422 to both.
  const testing::RouteCase cases[] = {
      {&anonymous_, "GET", "/api/sms/status", nullptr, 401, "Not authenticated"},
      {&anonymous_, "POST", "/api/sms/run-reminders", nullptr, 401, "Not authenticated"},
      {&as_clerk_, "GET", "/api/sms/status", nullptr, 200, ""},
      {&as_clerk_, "GET", "/api/sms/usage", nullptr, 403, manager_only},
      {&as_clerk_, "GET", "/api/sms/messages", nullptr, 403, manager_only},
      {&as_clerk_, "POST", "/api/sms/refresh-status", nullptr, 403, manager_only},
      {&as_clerk_, "POST", "/api/sms/loans/1/remind", nullptr, 403, manager_only},
      {&as_clerk_, "POST", "/api/sms/run-reminders", nullptr, 403, manager_only},
      {&as_clerk_, "PATCH", "/api/sms/settings", Json{{"enabled", true}}, 403, admin_only},
      {&as_manager_, "PATCH", "/api/sms/settings", Json{{"enabled", true}}, 403, admin_only},
      // Shapes are checked once the guard has let the caller in.
      {&as_clerk_, "POST", "/api/sms/loans/x/remind", nullptr, 403, manager_only},
      {&as_manager_, "POST", "/api/sms/loans/x/remind", nullptr, 422, ""},
      {&as_manager_, "GET", "/api/sms/usage?months=many", nullptr, 422, ""},
      {&as_manager_, "GET", "/api/sms/messages?limit=1.5", nullptr, 422, ""},
      {&as_admin_, "PATCH", "/api/sms/settings", nullptr, 422, ""},
      {&as_admin_, "PATCH", "/api/sms/settings", Json::array({1}), 422, ""},
      {&as_admin_, "PATCH", "/api/sms/settings", Json{{"reminder_days_before", "soon"}}, 422, ""},
      {&as_admin_, "PATCH", "/api/sms/settings", Json{{"enabled", "maybe"}}, 422, ""},
  };
  for (const auto& c : cases) testing::expect_route(c);
  // The refused calls must leave no trace. Several of the rows send enabled as true, so the switch
  // still being off shows that neither the guard nor the shape check let a write through.
  EXPECT_TRUE(audits("settings.sms").empty());
  EXPECT_TRUE(audits("sms.run_reminders").empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(settings_repo::sms_enabled(), false);
}

TEST_F(SmsRoutes, StatusAndSettings) {
  // Holds for the whole test: it is why status reports configured as false here, and why the pass
  // at the end has nothing to send with.
  ScopedEnv no_sid("TWILIO_ACCOUNT_SID", nullptr);
  EXPECT_EQ(as_clerk_.get("/api/sms/status").json(),
            (Json{{"configured", false},
                  {"provider", "twilio"},
                  {"provider_label", "Twilio"},
                  {"enabled", false},
                  {"reminder_days_before", 3},
                  {"sent_this_month", 0},
                  {"metered", true}}));

  // A patch with no fields is still a success and still audited, with an empty set of changes.
  auto r = as_admin_.patch("/api/sms/settings", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(detail(audits("settings.sms")), "Updated SMS settings: {}");

  // The negative day count is accepted and raised to 0 for use, not refused with 422.
  r = as_admin_.patch("/api/sms/settings", Json{{"enabled", true}, {"reminder_days_before", -4}, {"provider", "textbee"}});
  EXPECT_EQ(r.json()["enabled"], true);
  EXPECT_EQ(r.json()["reminder_days_before"], 0);
  EXPECT_EQ(r.json()["provider"], "twilio") << "unknown fields are ignored";
  EXPECT_EQ(r.json()["configured"], false);
  // The audit keeps the -4 that was asked for, not the 0 that took effect, and leaves out the
  // ignored provider field.
  EXPECT_EQ(detail(audits("settings.sms")), "Updated SMS settings: {'enabled': True, 'reminder_days_before': -4}");
  EXPECT_EQ(audits("settings.sms").back().employee_id, admin_.employee.id);

  // A null counts as a field not sent: enabled stays true from the patch before, and the audit
  // names only the day count.
  r = as_admin_.patch("/api/sms/settings", Json{{"enabled", nullptr}, {"reminder_days_before", 5}});
  EXPECT_EQ(r.json()["enabled"], true);
  EXPECT_EQ(r.json()["reminder_days_before"], 5);
  EXPECT_EQ(detail(audits("settings.sms")), "Updated SMS settings: {'reminder_days_before': 5}");

  // Switched on without a provider: the pass says so, and is audited.
  auto pass = as_manager_.post("/api/sms/run-reminders");
  EXPECT_EQ(pass.json(), (Json{{"ran", false},
                               {"reason",
                                "Twilio is not configured (add the shop's credentials in Settings > "
                                "Integrations)."},
                               {"sent", 0}}));
  // Audit details are written as Python would print a dict: True and False capitalised, strings in
  // single quotes. A string that holds an apostrophe, as "shop's" does, goes in double quotes.
  EXPECT_EQ(detail(audits("sms.run_reminders")),
            "Ran due-reminder batch: {'ran': False, 'reason': \"Twilio is not configured (add the "
            "shop's credentials in Settings > Integrations).\", 'sent': 0}");
}

// The steps build on one another: the manual reminder and then the pass each send one text, and
// the poll, the usage and the log below are all checked against those two.
TEST_F(SmsRoutes, ManagersTextRemindersAndRunThePassAndThePoll) {
  db::Customer rosa = texter();
  db::Customer nia = customer({.first_name = "Nia", .last_name = "New", .phone = "5550002222"});
  db::Loan due = loan(rosa, utc_now() - std::chrono::days(1));
  db::Loan unasked = loan(nia, utc_now() + std::chrono::days(30));

  auto missing = as_manager_.post("/api/sms/loans/999999/remind");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Loan not found");
  // An unknown loan is answered before anything is audited, unlike a skipped reminder.
  EXPECT_TRUE(audits("sms.remind").empty());

  auto skipped = as_manager_.post("/api/sms/loans/" + std::to_string(unasked.id) + "/remind");
  // A skip is a normal answer: the route gives 200 and the outcome is in the body's status and in
  // the audit.
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.json()["status"], "skipped");
  EXPECT_EQ(skipped.json()["kind"], "manual");
  EXPECT_EQ(detail(audits("sms.remind")), "Manual SMS reminder (skipped)");
  EXPECT_EQ(audits("sms.remind").back().entity_id, unasked.id);

  // Switched off: manual reminders still go; the pass does not.
  auto sent = as_manager_.post("/api/sms/loans/" + std::to_string(due.id) + "/remind").json();
  EXPECT_EQ(sent["status"], "accepted");
  EXPECT_EQ(detail(audits("sms.remind")), "Manual SMS reminder (accepted)");
  // A pass that is switched off isn't an error either; it answers ran as false, and the audit
  // carries the reason.
  EXPECT_EQ(as_manager_.post("/api/sms/run-reminders").json()["ran"], false);
  EXPECT_EQ(detail(audits("sms.run_reminders")),
            "Ran due-reminder batch: {'ran': False, 'reason': 'SMS reminders are disabled in Settings.', 'sent': 0}");

  setting("sms_enabled", "true");
  // Both loans are considered, but only Rosa's, a day overdue, is texted. Nia's is due in 30 days
  // and falls under none of the other counts. The manual reminder Rosa has just had doesn't hold
  // back the overdue one.
  EXPECT_EQ(as_admin_.post("/api/sms/run-reminders").json(),
            (Json{{"ran", true}, {"sent", 1}, {"skipped", 0}, {"failed", 0}, {"considered", 2}}));

  // Sids follow the order of sending, and a skipped reminder takes none: SM0001 is the manual text
  // and SM0002 the one from the pass.
  twilio_.state("SM0001", 200, R"({"status": "delivered"})");
  twilio_.state("SM0002", 200, R"({"status": "undelivered", "error_code": 30003})");
  auto counts = as_manager_.post("/api/sms/refresh-status");
  // Besides the two totals, the answer has one count for each status the poll found.
  EXPECT_EQ(counts.json(), (Json{{"checked", 2}, {"updated", 2}, {"delivered", 1}, {"undelivered", 1}}));
  EXPECT_EQ(detail(audits("sms.refresh_status")),
            "Refreshed SMS delivery status: {'checked': 2, 'updated': 2, 'delivered': 1, 'undelivered': 1}");

  Json usage = as_manager_.get("/api/sms/usage?months=0").json();
  // The undelivered text counts as well: usage is about what went out, not what arrived.
  EXPECT_EQ(usage["sent_this_month"], 2);
  // Out-of-range months are clamped, not refused: 0 gives one month and 100 gives 36. With no
  // parameter there are 12.
  ASSERT_EQ(usage["history"].size(), 1u);
  EXPECT_EQ(usage["history"][0]["sent"], 2);
  EXPECT_EQ(as_manager_.get("/api/sms/usage?months=100").json()["history"].size(), 36u);
  EXPECT_EQ(as_manager_.get("/api/sms/usage").json()["history"].size(), 12u);

  // Three rows are logged by now, the skipped one included. The limit keeps the newest two, so the
  // pass's text comes first, with the status the poll gave it.
  Json log = as_manager_.get("/api/sms/messages?limit=2").json();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["kind"], "loan_overdue");
  EXPECT_EQ(log[0]["status"], "undelivered");
  EXPECT_EQ(log[0]["customer_name"], "Rosa Diaz");
  // A negative limit gives an empty list, neither a 422 nor the whole log.
  EXPECT_EQ(as_manager_.get("/api/sms/messages?limit=-1").json(), Json::array());
}

// Every answer as described: the pass switched off and run, a reminder
// logged and one skipped, the poll with nothing to ask and with texts, the
// log with and without a customer on file.
TEST_F(SmsRoutes, AnswersMatchTheirDescribedSchemas) {
  // The description is read here, and the answers are only collected until expect_all_match
  // compares them in one go.
  testing::AnswerCheck check(as_admin_);
  db::Customer rosa = texter();
  db::Customer nia = customer({.first_name = "Nia", .last_name = "New", .phone = "5550002222"});
  db::Loan due = loan(rosa, utc_now() - std::chrono::days(1));
  db::Loan unasked = loan(nia, utc_now() + std::chrono::days(30));

  check.add("GET", "/api/sms/status", as_clerk_.get("/api/sms/status"));
  // Has to run before any text is sent, since this is the poll with nothing to ask.
  check.add("POST", "/api/sms/refresh-status", as_manager_.post("/api/sms/refresh-status"));
  // Has to come before the settings patch below, which switches the pass on; the second run then
  // covers the other form of the answer.
  check.add("POST", "/api/sms/run-reminders", as_manager_.post("/api/sms/run-reminders"));
  const std::string remind = "/api/sms/loans/{loan_id}/remind";
  check.add("POST", remind, as_manager_.post("/api/sms/loans/" + std::to_string(unasked.id) + "/remind"));
  // The first text to go out, so it is SM0001, the sid whose state is set before the second poll.
  check.add("POST", remind, as_manager_.post("/api/sms/loans/" + std::to_string(due.id) + "/remind"));
  check.add("PATCH", "/api/sms/settings", as_admin_.patch("/api/sms/settings", Json{{"enabled", true}}));
  check.add("POST", "/api/sms/run-reminders", as_manager_.post("/api/sms/run-reminders"));
  twilio_.state("SM0001", 200, R"({"status": "delivered"})");
  check.add("POST", "/api/sms/refresh-status", as_manager_.post("/api/sms/refresh-status"));
  check.add("GET", "/api/sms/usage", as_manager_.get("/api/sms/usage"));
  {
    // The row names no customer, so the log read below has entries both with and without one. The
    // braces end the session before the route is asked.
    db::Session s;
    sms_repo::_log(s, {.body = "no one", .kind = "custom", .status = "failed"});
  }
  check.add("GET", "/api/sms/messages", as_manager_.get("/api/sms/messages"));
  // A text that was never logged, as the counter's routes answer it.
  check.add("POST", remind, api::routers::sms::sms_result_json(sms_repo::send_loan_reminder(999999)));
  check.expect_all_match();

  // The query defaults are described as the routes take them.
  const Json doc = check.description()["paths"];
  // The default has to agree with the 12 months the route gives when asked without a parameter.
  EXPECT_EQ(doc["/api/sms/usage"]["get"]["parameters"][0]["schema"]["default"], 12);
  EXPECT_EQ(doc["/api/sms/messages"]["get"]["parameters"][0]["schema"]["default"], 100);
}

}  // namespace
}  // namespace corvance
