// The drawer API's frame and its shift routes: who may call what, the
// register administration, and opening, closing and force-closing a
// register with their audit trail.
#include <gtest/gtest.h>

#include "drawer/fixtures.h"
#include "support/route_case.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Drives the drawer routes over HTTP with clerk, manager and admin clients and one client that is
// not signed in, checking statuses, JSON bodies and audit rows. The open and close helpers always
// send as the clerk, while the employee id and PIN in the body name the person acting, so the two
// identities can differ. Tests seed registers and sessions straight into the database with reg and
// open_session, act through a route, then read the outcome back with audits, stored and count.
// Audit rows pile up within a test, so they are read by position or from the end.
class DrawerApi : public DrawerStaffDb {
 protected:
  // Without a register_id the key is left out of the body altogether, and the server chooses the
  // register.
  testing::TestResponse open(const testing::SignedIn& who, double amount,
                             std::optional<long long> register_id = std::nullopt) {
    Json body = {{"employee_id", who.employee.id}, {"pin", who.pin}, {"opening_amount", amount}};
    if (register_id) body["register_id"] = *register_id;
    return as_clerk_.post("/api/drawer/open", body);
  }
  // An empty pin argument stands for the employee's own PIN, so tests pass one only to send a
  // wrong PIN. A blank PIN can't be sent through this helper.
  testing::TestResponse close(long long session_id, const testing::SignedIn& who, double amount,
                              const std::string& pin = "") {
    return as_clerk_.post("/api/drawer/" + std::to_string(session_id) + "/close",
                          {{"employee_id", who.employee.id},
                           {"pin", pin.empty() ? who.pin : pin},
                           {"closing_amount", amount}});
  }

  TestClient anonymous_;
};

TEST_F(DrawerApi, AccessLevels) {
  reg("Front");
  // The register list, with or without the retired ones, needs no sign-in.
  EXPECT_EQ(anonymous_.get("/api/drawer/registers").status, 200);
  EXPECT_EQ(anonymous_.get("/api/drawer/registers?all=true").status, 200);

  // An empty object is a valid body for a pop, so the 401 row can't be confused with a shape
  // error. The same route with nullptr for its body is one of the 422 rows.
  const Json empty = Json::object();
  // The 403 rows use a signed-in role that falls short: a manager for register administration, a
  // clerk for shift history and force closing. The 422 rows use a role the route accepts, so only
  // the shape can be refused: a missing body or query value, an id that isn't a number, or a PIN
  // sent as a number instead of a string.
  const testing::RouteCase cases[] = {
      {&anonymous_, "GET", "/api/drawer/active", nullptr, 401, "Not authenticated"},
      {&anonymous_, "GET", "/api/drawer/can-cover?amount=1", nullptr, 401, "Not authenticated"},
      {&anonymous_, "POST", "/api/drawer/pop", empty, 401, "Not authenticated"},
      {&anonymous_, "POST", "/api/drawer/registers", {{"name", "X"}}, 401, "Not authenticated"},
      {&anonymous_, "GET", "/api/drawer/sessions", nullptr, 401, "Not authenticated"},
      {&as_manager_, "POST", "/api/drawer/registers", {{"name", "X"}}, 403, "Admin access required"},
      {&as_manager_, "PATCH", "/api/drawer/registers/1", empty, 403, "Admin access required"},
      {&as_clerk_, "GET", "/api/drawer/sessions", nullptr, 403,
       "Manager or admin access required"},
      {&as_clerk_, "GET", "/api/drawer/sessions/1", nullptr, 403,
       "Manager or admin access required"},
      {&as_clerk_, "POST", "/api/drawer/sessions/1/force-close", empty, 403,
       "Manager or admin access required"},
      // Shape errors: 422 before any handler work.
      {&as_clerk_, "POST", "/api/drawer/pop", nullptr, 422, ""},
      {&as_clerk_, "GET", "/api/drawer/can-cover", nullptr, 422, ""},
      {&as_clerk_, "POST", "/api/drawer/abc/close", {{"employee_id", 1}, {"pin", "1"},
                                                      {"closing_amount", 1}}, 422, ""},
      {&as_clerk_, "POST", "/api/drawer/open", {{"employee_id", 1}, {"pin", 1234},
                                                {"opening_amount", 1}}, 422, ""},
      {&as_admin_, "GET", "/api/drawer/sessions/latest", nullptr, 422, ""},
  };
  for (const auto& c : cases) testing::expect_route(c);
}

// One register goes through creation, several patches and retirement. The update audits are read
// by index, so adding or reordering a patch shifts the indexes and the final count.
TEST_F(DrawerApi, RegisterAdministration) {
  EXPECT_EQ(anonymous_.get("/api/drawer/registers").json(), Json::array());

  // The name is trimmed before it is stored, so the answer and the audit text both show Front
  // without the spaces around it.
  auto created = as_admin_.post("/api/drawer/registers", {{"name", "  Front  "}, {"printer_ip", ""}});
  ASSERT_EQ(created.status, 200) << created.body;
  const long long id = created.json()["id"];
  EXPECT_EQ(created.json(), (Json{{"id", id},
                                  {"name", "Front"},
                                  {"active", true},
                                  {"printer_ip", nullptr},
                                  {"printer_port", nullptr},
                                  {"location", nullptr},
                                  {"notes", nullptr}}));
  EXPECT_EQ(audits("register.create").at(0).detail, "Created register 'Front'");
  EXPECT_EQ(audits("register.create").at(0).entity_id, id);

  // A name made only of spaces has nothing left after trimming. It is refused before anything is
  // recorded, so the count of create audits stays at one.
  auto blank = as_admin_.post("/api/drawer/registers", {{"name", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.detail(), "Register name is required.");
  EXPECT_EQ(audits("register.create").size(), 1u);

  const std::string path = "/api/drawer/registers/" + std::to_string(id);
  // A patch without fields still succeeds and still writes an audit row, with nothing after the
  // colon.
  auto unchanged = as_admin_.patch(path, Json::object());
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(unchanged.json()["name"], "Front");
  EXPECT_EQ(audits("register.update").at(0).detail, "Updated register 'Front': ");

  // Three keys are sent but the audit lists two: location, sent as null while already null, isn't
  // reported. The audit uses the new name, Back.
  auto renamed = as_admin_.patch(
      path, {{"name", "Back"}, {"printer_ip", "10.0.0.9"}, {"location", nullptr}});
  EXPECT_EQ(renamed.json()["printer_ip"], "10.0.0.9");
  EXPECT_EQ(audits("register.update").at(1).detail, "Updated register 'Back': name, printer_ip");
  EXPECT_EQ(as_admin_.patch(path, {{"printer_ip", ""}, {"name", ""}}).json()["printer_ip"], "");

  // Retiring a register with an open session: allowed, the session stays open.
  auto s = open_session(id, admin_.employee.id);
  EXPECT_EQ(as_admin_.patch(path, {{"active", false}}).status, 200);
  EXPECT_EQ(anonymous_.get("/api/drawer/registers").json(), Json::array());
  EXPECT_EQ(anonymous_.get("/api/drawer/registers?all=true").json().size(), 1u);
  EXPECT_FALSE(stored(s.id).closed_at);

  auto missing = as_admin_.patch("/api/drawer/registers/9999", {{"name", "X"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Register not found");
  // The four rows are the empty patch, the rename, the patch of address and name, and the
  // retirement. The 404 adds none.
  EXPECT_EQ(audits("register.update").size(), 4u);
}

// The PIN is checked before anything is written, so a wrong one leaves no session row. After a
// good one, the shift and its audit belong to the employee in the body and not to the signed-in
// clerk.
TEST_F(DrawerApi, OpenRecordsThePinsEmployeeAndShowsTheShiftBlind) {
  reg("Front");
  auto wrong = as_clerk_.post("/api/drawer/open", {{"employee_id", manager_.employee.id},
                                                   {"pin", "0000"},
                                                   {"opening_amount", 150}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.detail(), "Invalid PIN");
  EXPECT_EQ(count("SELECT count(*) FROM cash_drawer_sessions"), 0);

  // Signed in as the clerk, opened in the manager's name.
  auto opened = open(manager_, 150);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const Json view = opened.json();
  EXPECT_EQ(view["open"], true);
  EXPECT_EQ(view["blind"], true);
  EXPECT_EQ(view["session"]["employee_id"], manager_.employee.id);
  EXPECT_EQ(view["session"]["opened_by"], "Max Manager");
  EXPECT_EQ(view["session"]["register_name"], "Front");
  EXPECT_EQ(view["session"]["opening_amount"], 150.0);
  // The running expected cash is withheld under blind close, although the opening amount is shown.
  EXPECT_EQ(view["expected_now"], nullptr);
  EXPECT_EQ(view["events"], Json::array());
  auto audit = audits("drawer.open").at(0);
  EXPECT_EQ(audit.detail, "Opened register with $150.00");
  EXPECT_EQ(audit.employee_id, manager_.employee.id);
  EXPECT_EQ(audit.entity_id, view["session"]["id"]);

  // The clerk names no register, so the request lands on Front, the only one there is, and meets
  // the manager's open session.
  auto twice = open(clerk_, 10);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.detail(),
            "This register already has an open session. Close it before opening a new one.");
}

// The view of an open shift hides expected cash from a clerk, but the answer to the clerk's own
// close carries both the expected amount and the variance.
TEST_F(DrawerApi, CloseReportsVarianceWhateverTheBlindSetting) {
  auto r = reg("Front");
  struct Case {
    double counted;
    std::string detail;
  };
  // Variance is counted less expected: 412.50 - 400.00 = +12.50 and 397.00 - 400.00 = -3.00. The
  // sign is printed even for an exact count, as +0.00.
  const Case cases[] = {
      {412.5, "Closed register \u2014 counted $412.50, expected $400.00, variance $+12.50"},
      {397.0, "Closed register \u2014 counted $397.00, expected $400.00, variance $-3.00"},
      {400.0, "Closed register \u2014 counted $400.00, expected $400.00, variance $+0.00"},
  };
  for (const auto& c : cases) {
    auto s = open_session(r.id, admin_.employee.id, "400.00");
    auto closed = close(s.id, clerk_, c.counted);  // not the opener: accepted
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(audits("drawer.close").back().detail, c.detail);
    const Json j = closed.json();
    EXPECT_EQ(j["expected_amount"], 400.0);
    // These amounts are exact in binary, so the subtraction can be compared without a tolerance.
    EXPECT_EQ(j["variance"], c.counted - 400.0);
    EXPECT_EQ(j["closed_by_id"], clerk_.employee.id);
    EXPECT_EQ(j["closed_by"], nullptr);
    // A shift without transactions still reports its five tenders, at zero.
    EXPECT_EQ(j["tender_totals"],
              (Json{{"cash", 0.0}, {"card", 0.0}, {"check", 0.0}, {"other", 0.0},
                    {"store_credit", 0.0}}));
  }
}

TEST_F(DrawerApi, CloseRefusalsComeBeforeThePin) {
  auto front = reg("Front");
  auto s = open_session(front.id, clerk_.employee.id);
  // More wrong PINs than the throttle lets pass: none of them is tried.
  for (int i = 0; i < 6; ++i) {
    auto missing = close(9999, clerk_, 1, "0000");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.detail(), "Session not found");
  }
  // The right PIN still works after six wrong ones, which shows that the 404 answers never counted
  // them towards the throttle.
  EXPECT_EQ(close(s.id, clerk_, 100).status, 200);
  for (int i = 0; i < 6; ++i) {
    auto again = close(s.id, clerk_, 100, "0000");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.detail(), "Register is already closed");
  }
  // Only on an open session does the wrong PIN get tried. This single failure doesn't lock the
  // clerk out, so the correct close after it goes through.
  auto next = open_session(front.id, clerk_.employee.id);
  EXPECT_EQ(close(next.id, clerk_, 1, "0000").detail(), "Invalid PIN");
  EXPECT_EQ(close(next.id, clerk_, 100).status, 200);
  EXPECT_EQ(audits("drawer.close").size(), 2u);
}

// A manager force-closes someone else's shift without giving a PIN, and the audit names the
// manager.
TEST_F(DrawerApi, ForceClose) {
  auto r = reg("Front");
  struct Case {
    Json body;
    std::string detail_tail;
    Json closing;
    bool unreconciled;
  };
  // A count of 0 is a real count: the closing amount is 0.0 and the shift is reconciled. Leaving
  // the count out gives a null closing amount and marks the shift unreconciled. A reason is
  // appended after the count.
  const Case cases[] = {
      {Json::object(), " without a count (unreconciled)", nullptr, true},
      {{{"counted", 0}}, " \u2014 counted $0.00", 0.0, false},
      {{{"counted", 12.5}, {"reason", "walked out"}}, " \u2014 counted $12.50 \u2014 walked out",
       12.5, false},
      {{{"reason", ""}}, " without a count (unreconciled)", nullptr, true},
  };
  for (const auto& c : cases) {
    auto s = open_session(r.id, clerk_.employee.id, "20.00");
    const std::string path = "/api/drawer/sessions/" + std::to_string(s.id) + "/force-close";
    auto res = as_manager_.post(path, c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["closing_amount"], c.closing);
    EXPECT_EQ(res.json()["unreconciled"], c.unreconciled);
    EXPECT_EQ(res.json()["expected_amount"], 20.0);
    // Net cash is expected less opening, here 20.00 - 20.00, so the counted amount doesn't affect
    // it.
    EXPECT_EQ(res.json()["net_cash"], 0.0);
    EXPECT_FALSE(res.json().contains("tender_totals"));
    auto audit = audits("drawer.force_close").back();
    EXPECT_EQ(audit.detail, "Force-closed register session #" + std::to_string(s.id) + c.detail_tail);
    EXPECT_EQ(audit.employee_id, manager_.employee.id);

    // A repeat is refused with a 400, so the first force close can't be overwritten.
    auto again = as_manager_.post(path, Json::object());
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.detail(), "That register session is already closed.");
  }
  EXPECT_EQ(as_manager_.post("/api/drawer/sessions/9999/force-close", Json::object()).status, 404);
}

}  // namespace
}  // namespace corvance
