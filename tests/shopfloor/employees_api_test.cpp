// Staff accounts through the HTTP application: creation and editing rules,
// the last-admin rule, guards and audit events.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "api/auth.h"
#include "db/repository/employee_repo.h"
#include "api/rate_limit.h"
#include "shopfloor/fixtures.h"
#include "support/answer_check.h"
#include "support/lock_wait.h"

namespace corvance {
namespace {

using namespace shopfloor_test;

// client_ speaks for the admin that SetUp signs in. She is the one active admin until a test adds
// another, and the last-admin tests below count on that.
class EmployeesApi : public shopfloor_test::ShopfloorDb {
 protected:
  void SetUp() override {
    ShopfloorDb::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be asked for
    // here before sign_in needs the database.
    if (IsSkipped()) return;
    admin_ = sign_in(client_, EmployeeRole::admin, "Ada", "Admin");
  }
  testing::SignedIn admin_;
  TestClient client_;

  // Posts one account and checks the status, and the message too when one is given. Anything but
  // 200 returns a null Json, so callers read fields of the result just where they expect success.
  Json create(const Json& body, int expect = 200, const std::string& detail = {}) {
    auto r = client_.post("/api/employees", body);
    EXPECT_EQ(r.status, expect) << body.dump() << " -> " << r.body;
    if (!detail.empty()) {
      EXPECT_EQ(r.detail(), detail) << body.dump();
    }
    return r.status == 200 ? r.json() : Json();
  }
  std::string path(long long id, const std::string& tail) {
    return "/api/employees/" + std::to_string(id) + tail;
  }
};

TEST_F(EmployeesApi, CreateChecksRoleThenPinThenNames) {
  const std::string kPin = "PIN must be exactly 4 digits.";
  struct Case {
    Json body;
    std::string detail;
  };
  // Rows break several rules at once to fix which is reported: the first has a bad role, a short
  // PIN and no names and must name the role, the third has a short PIN and no names and must name
  // the PIN. Roles are matched with case, and PINs aren't trimmed.
  const Case cases[] = {
      {{{"first_name", ""}, {"last_name", ""}, {"pin", "12"}, {"role", "Admin"}},
       "Invalid role: Admin"},
      {{{"first_name", "A"}, {"last_name", "B"}, {"pin", "1234"}, {"role", "ADMIN"}},
       "Invalid role: ADMIN"},
      {{{"first_name", ""}, {"last_name", ""}, {"pin", "123"}}, kPin},
      {{{"first_name", "A"}, {"last_name", "B"}, {"pin", "12345"}}, kPin},
      {{{"first_name", "A"}, {"last_name", "B"}, {"pin", "12a4"}}, kPin},
      {{{"first_name", "A"}, {"last_name", "B"}, {"pin", " 1234"}}, kPin},
      {{{"first_name", "A"}, {"last_name", "B"}, {"pin", ""}}, kPin},
      {{{"first_name", "  "}, {"last_name", "B"}, {"pin", "0000"}},
       "First and last name are required."},
  };
  for (const auto& c : cases) create(c.body, 400, c.detail);
  EXPECT_TRUE(audits("employee.create").empty());

  // Names are trimmed, unlike PINs, a PIN of zeros is accepted like other digits, and a role left
  // out becomes associate.
  auto made = create({{"first_name", "  Bea "}, {"last_name", " Clerk"}, {"pin", "0000"}});
  EXPECT_EQ(made["first_name"], "Bea");
  EXPECT_EQ(made["last_name"], "Clerk");
  EXPECT_EQ(made["role"], "associate");
  EXPECT_EQ(made["is_active"], true);
  // Comparing the whole key list fixes the order and also fails if a further field, such as a PIN
  // hash, appears in the answer.
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "first_name", "last_name", "role", "is_active",
                                            "created_at"}));
  const std::string created = made["created_at"];
  // The time is sent without a zone mark. The date before it takes ten characters, so index 10 is
  // the T.
  EXPECT_EQ(created.find_first_of("Z+"), std::string::npos) << created;
  EXPECT_EQ(created[10], 'T');

  auto events = audits("employee.create");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Created Bea Clerk (associate)");
  EXPECT_EQ(events[0].employee_id, admin_.employee.id);
  EXPECT_EQ(events[0].entity_id, made["id"].get<long long>());

  // Digits of other scripts and digit forms count as digits.
  create({{"first_name", "C"}, {"last_name", "D"}, {"pin", "\u0661\u0662\u0663\u0664"}});
  create({{"first_name", "E"}, {"last_name", "F"}, {"pin", "\u00B9\u00B2\u00B3\u2074"}});
}

// A missing field, a PIN sent as a number, an id that isn't one and a null role are faults of
// form, so they get 422 where a broken staff rule gets 400.
TEST_F(EmployeesApi, RequestShapeErrorsAre422) {
  EXPECT_EQ(client_.post("/api/employees", Json{{"first_name", "A"}, {"last_name", "B"}}).status,
            422);
  EXPECT_EQ(
      client_.post("/api/employees", Json{{"first_name", "A"}, {"last_name", "B"}, {"pin", 1234}})
          .status,
      422);
  EXPECT_EQ(client_.post("/api/employees/abc/deactivate").status, 422);
  EXPECT_EQ(client_.patch("/api/employees/1/role", Json{{"role", nullptr}}).status, 422);
}

TEST_F(EmployeesApi, PinIsUniqueAmongActiveStaff) {
  const std::string kTaken =
      "That PIN is already used by another active employee. Choose a different one.";
  auto bea = create({{"first_name", "Bea"}, {"last_name", "B"}, {"pin", "4321"}});
  auto cal = create({{"first_name", "Cal"}, {"last_name", "C"}, {"pin", "5555"}});
  long long bea_id = bea["id"], cal_id = cal["id"];

  create({{"first_name", "X"}, {"last_name", "Y"}, {"pin", "4321"}}, 400, kTaken);

  auto reset = [&](long long id, const std::string& pin) {
    return client_.post(path(id, "/reset-pin"), Json{{"pin", pin}});
  };
  EXPECT_EQ(reset(bea_id, "4321").status, 200);  // their own PIN again
  EXPECT_EQ(reset(cal_id, "4321").detail(), kTaken);
  EXPECT_EQ(reset(99999, "4321").detail(), kTaken);  // taken beats unknown id
  // A free PIN with the same unknown id gets past the PIN check and shows the 404.
  auto unknown = reset(99999, "8642");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "Employee not found");

  // A PIN held only by an inactive account is free, and an inactive
  // account's PIN can be reset.
  ASSERT_EQ(client_.post(path(bea_id, "/deactivate")).status, 200);
  create({{"first_name", "Dee"}, {"last_name", "D"}, {"pin", "4321"}});
  EXPECT_EQ(reset(bea_id, "9753").status, 200);
  EXPECT_EQ(employee_repo::authenticate("4321")->first_name, "Dee");

  auto events = audits("employee.reset_pin");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].detail, "Reset PIN for Bea B");
}

// Two requests setting one PIN at the same moment: the test holds the PIN
// lock, lets each request pass its early check and queue behind the lock,
// gives the PIN to another employee, then releases. The request answers
// 409 and writes nothing.
TEST_F(EmployeesApi, APinTakenWhileTheRequestWaitedAnswers409) {
  const long long cal = create({{"first_name", "Cal"}, {"last_name", "C"}, {"pin", "5555"}})["id"];
  struct Race {
    std::string path;
    Json body;
    std::string pin;
  };
  // Both rows ask for a PIN that is free when the request begins, so the early check has nothing
  // to refuse and the outcome rests on the check made under the lock.
  const Race races[] = {
      {"/api/employees", {{"first_name", "X"}, {"last_name", "Y"}, {"pin", "4321"}}, "4321"},
      {path(cal, "/reset-pin"), {{"pin", "8642"}}, "8642"},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.path);
    db::Session holder;
    holder.exec("SELECT pg_advisory_xact_lock($1)", employee_repo::kPinLockKey);
    testing::TestResponse answer;
    // The request runs on its own thread since it blocks on the lock that this thread holds.
    // answer may be read only after the join.
    std::thread request([&] { answer = client_.post(race.path, race.body); });
    // The result is kept for later because leaving the test here by an ASSERT would destroy a
    // joinable thread and end the process.
    const bool queued = testing::wait_for_advisory_waiter();
    // The rival is written through holder, the session that owns the lock; another session could
    // queue behind it like the request does. holder is still in scope at the join, so this call
    // has to end the transaction and with it the lock, or the join would never return.
    const auto rival = employee_repo::create_employee(
        {.first_name = "Rival", .last_name = race.pin, .pin = race.pin}, &holder);
    request.join();
    EXPECT_TRUE(queued) << "the request never waited for the PIN lock";
    // 409 marks a PIN lost while waiting, as opposed to the 400 that the early check gives for one
    // already taken.
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(answer.detail(), employee_repo::kPinTaken);
    EXPECT_EQ(employee_repo::authenticate(race.pin)->id, rival.id);
  }
  EXPECT_EQ(count("SELECT count(*) FROM employees WHERE first_name = 'X'"), 0);
  EXPECT_TRUE(employee_repo::verify_pin(cal, "5555"));
  EXPECT_TRUE(audits("employee.reset_pin").empty());
}

TEST_F(EmployeesApi, TheLastActiveAdminStays) {
  const long long me = admin_.employee.id;
  EXPECT_EQ(client_.post(path(me, "/deactivate")).detail(),
            "Can't deactivate the last active admin.");
  for (const char* role : {"manager", "associate"})
    EXPECT_EQ(client_.patch(path(me, "/role"), Json{{"role", role}}).detail(),
              "Can't demote the last active admin.");
  // Setting the role she already has isn't a demotion, so it passes and is audited. It is the only
  // role event because the refused changes wrote none.
  ASSERT_EQ(client_.patch(path(me, "/role"), Json{{"role", "admin"}}).status, 200);
  auto role_events = audits("employee.role");
  ASSERT_EQ(role_events.size(), 1u);
  EXPECT_EQ(role_events[0].detail, "Changed Ada Admin role admin \u2192 admin");

  // With a second admin, either may go (also oneself); then the other is last.
  auto second =
      create({{"first_name", "Sam"}, {"last_name", "Second"}, {"pin", "2468"}, {"role", "admin"}});
  const long long sam = second["id"];
  auto sam_client =
      TestClient().with_token(auth::make_token(*employee_repo::get_employee_by_id(sam)));
  auto off = client_.post(path(me, "/deactivate"));
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["is_active"], false);
  EXPECT_EQ(client_.get("/api/employees/me").status, 401);  // own token stops at once
  EXPECT_EQ(sam_client.post(path(sam, "/deactivate")).detail(),
            "Can't deactivate the last active admin.");

  // An inactive admin can be demoted, and deactivated again.
  EXPECT_EQ(sam_client.patch(path(me, "/role"), Json{{"role", "manager"}}).status, 200);
  EXPECT_EQ(sam_client.post(path(me, "/deactivate")).status, 200);
  // Deactivating an inactive account succeeds and is audited again, so Ada has two events. Sam's
  // refused attempt added none.
  EXPECT_EQ(audits("employee.deactivate").size(), 2u);
  EXPECT_EQ(audits("employee.deactivate")[0].detail, "Deactivated Ada Admin");
}

TEST_F(EmployeesApi, LastAdminCountIgnoresInactiveAndNonAdmins) {
  auto second =
      create({{"first_name", "Sam"}, {"last_name", "Second"}, {"pin", "2468"}, {"role", "admin"}});
  long long sam = second["id"];
  ASSERT_EQ(client_.post(path(sam, "/deactivate")).status, 200);
  // Sam still has the admin role but is inactive and doesn't count, so Ada is the last one.
  EXPECT_EQ(client_.post(path(admin_.employee.id, "/deactivate")).status, 400);
  // Reactivating an active account, or deactivating an inactive one, is fine.
  EXPECT_EQ(client_.post(path(admin_.employee.id, "/reactivate")).status, 200);
  EXPECT_EQ(client_.post(path(sam, "/deactivate")).status, 200);
  auto back = client_.post(path(sam, "/reactivate"));
  EXPECT_EQ(back.json()["is_active"], true);
  // Deactivation keeps the role, so Sam returns as an admin, and that is what lets Ada go a few
  // lines down.
  EXPECT_EQ(back.json()["role"], "admin");
  EXPECT_EQ(audits("employee.reactivate").back().detail, "Reactivated Sam Second");
  EXPECT_EQ(client_.post("/api/employees/99999/reactivate").status, 404);
  EXPECT_EQ(client_.post(path(admin_.employee.id, "/deactivate")).status, 200);
  // The guard answers before the id is looked up, otherwise this would be 404.
  EXPECT_EQ(TestClient().with_token(admin_.token).post("/api/employees/99999/deactivate").status,
            401);  // the deactivated admin's token no longer works
}

TEST_F(EmployeesApi, RoleChangesParseExactlyBeforeLookingUp) {
  // The id is unknown too, so the message shows that the role is parsed first. With a proper role
  // the same id gives 404.
  EXPECT_EQ(client_.patch("/api/employees/99999/role", Json{{"role", "Manager"}}).detail(),
            "Invalid role: Manager");
  EXPECT_EQ(client_.patch("/api/employees/99999/role", Json{{"role", "manager"}}).status, 404);
  auto bea = create({{"first_name", "Bea"}, {"last_name", "B"}, {"pin", "4321"}});
  auto r = client_.patch(path(bea["id"], "/role"), Json{{"role", "manager"}});
  EXPECT_EQ(r.json()["role"], "manager");
  EXPECT_EQ(audits("employee.role").back().detail, "Changed Bea B role associate \u2192 manager");
}

TEST_F(EmployeesApi, GuardsAndOwnAccount) {
  auto manager = make_signed_in(EmployeeRole::manager, "Mo", "Manager");
  auto associate = make_signed_in(EmployeeRole::associate, "Al", "Associate");
  auto as_manager = TestClient().with_token(manager.token);
  auto r = as_manager.get("/api/employees");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "Admin access required");
  EXPECT_EQ(as_manager.post("/api/employees/1/deactivate").status, 403);

  auto mine = TestClient().with_token(associate.token).get("/api/employees/me");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json()["id"], associate.employee.id);
  EXPECT_EQ(mine.json()["role"], "associate");
  EXPECT_FALSE(mine.json().contains("pin_hash"));
  EXPECT_EQ(TestClient().get("/api/employees/me").status, 401);

  // The list holds inactive accounts too, ordered by last name.
  auto list = client_.get("/api/employees").json();
  std::vector<std::string> last_names;
  for (const auto& e : list) last_names.push_back(e["last_name"]);
  EXPECT_TRUE(std::is_sorted(last_names.begin(), last_names.end()));
  EXPECT_GE(list.size(), 3u);
}

// Reactivation brings an old PIN back: refused, with nothing changed, while
// an active employee now holds it; a new PIN for the inactive account first
// lets it back in. Two active accounts never accept one PIN.
TEST_F(EmployeesApi, ReactivationNeverSharesAPin) {
  const long long al = create({{"first_name", "Al"}, {"last_name", "Assoc"}, {"pin", "3333"}})["id"];
  ASSERT_EQ(client_.post(path(al, "/deactivate")).status, 200);
  // Mo can take 3333 because Al, who still has it, is inactive. Until Al gets a new PIN, both
  // accounts hold the same one.
  const long long mo =
      create({{"first_name", "Mo"}, {"last_name", "Mgr"}, {"pin", "3333"}, {"role", "manager"}})["id"];

  auto refused = client_.post(path(al, "/reactivate"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), employee_repo::kReactivatePinTaken);
  EXPECT_EQ(employee_repo::get_employee_by_id(al)->is_active, false);
  EXPECT_TRUE(audits("employee.reactivate").empty());
  // An inactive account can't verify even with its own PIN, and signing in with that PIN finds Mo.
  EXPECT_EQ(client_.post(path(al, "/verify"), Json{{"pin", "3333"}}).status, 401);
  EXPECT_EQ(client_.post("/api/employees/authenticate", Json{{"pin", "3333"}}).json()["employee"]["id"], mo);

  // The inactive account takes a new PIN, then comes back with it.
  ASSERT_EQ(client_.post(path(al, "/reset-pin"), Json{{"pin", "3333"}}).detail(), employee_repo::kPinTaken);
  ASSERT_EQ(client_.post(path(al, "/reset-pin"), Json{{"pin", "4444"}}).status, 200);
  auto back = client_.post(path(al, "/reactivate"));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["is_active"], true);
  EXPECT_EQ(employee_repo::authenticate("4444")->id, al);
  EXPECT_EQ(employee_repo::authenticate("3333")->id, mo);
  EXPECT_FALSE(employee_repo::verify_pin(al, "3333"));

  // A PIN the manager gave up is free to come back.
  ASSERT_EQ(client_.post(path(al, "/deactivate")).status, 200);
  // Mo must give up 3333 before Al's reset, since a reset is refused while another active employee
  // holds the PIN, even for an inactive account.
  ASSERT_EQ(client_.post(path(mo, "/reset-pin"), Json{{"pin", "5151"}}).status, 200);
  ASSERT_EQ(client_.post(path(al, "/reset-pin"), Json{{"pin", "3333"}}).status, 200);
  EXPECT_EQ(client_.post(path(al, "/reactivate")).status, 200);

  // A PIN of other digits can't be compared: a PIN of 0-9 is asked for first.
  const long long di = create({{"first_name", "Di"}, {"last_name", "Digits"},
                               {"pin", "\u0661\u0662\u0663\u0664"}})["id"];
  ASSERT_EQ(client_.post(path(di, "/deactivate")).status, 200);
  // The create accepted this PIN, but coming back with it is refused, and the account stays
  // inactive.
  EXPECT_EQ(client_.post(path(di, "/reactivate")).detail(), employee_repo::kPinUncheckable);
  EXPECT_EQ(employee_repo::get_employee_by_id(di)->is_active, false);
}

// A create, a reset and a reactivation giving one PIN at the same moment:
// exactly one of them wins, and one active employee holds the PIN.
TEST_F(EmployeesApi, OnePinGivenThreeWaysAtOnceHasOneWinner) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round has its own pair, from 7000 and 8000 up to 7007 and 8007, so holders left by
    // earlier rounds don't take part.
    const std::string pin = std::to_string(7000 + round);
    const std::string spare = std::to_string(8000 + round);
    const long long back = create({{"first_name", "Back"}, {"last_name", pin}, {"pin", pin}})["id"];
    // With its owner inactive the PIN is free, so at the start each of the three requests could
    // succeed alone.
    ASSERT_EQ(client_.post(path(back, "/deactivate")).status, 200);
    const long long other = create({{"first_name", "Other"}, {"last_name", pin}, {"pin", spare}})["id"];

    const std::vector<std::pair<std::string, Json>> requests = {
        {"/api/employees", {{"first_name", "New"}, {"last_name", pin}, {"pin", pin}}},
        {path(other, "/reset-pin"), {{"pin", pin}}},
        {path(back, "/reactivate"), nullptr},
    };
    std::vector<testing::TestResponse> answers(requests.size());
    // The latch is sized to the requests: the threads wait on it until the last has arrived and
    // then send together. A count larger than the number of threads would leave them waiting for
    // good.
    std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < requests.size(); ++i)
      racers.emplace_back([&, i] {
        // Each thread has its own copy of the client and writes its own element of answers, so
        // these need no mutex.
        TestClient c = client_;
        start.arrive_and_wait();
        answers[i] = c.post(requests[i].first, requests[i].second);
      });
    for (auto& t : racers) t.join();
    int won = 0;
    for (const auto& a : answers) {
      // A loser may be turned down by the early check with 400 or after waiting with 409,
      // depending on timing, so both are accepted.
      EXPECT_TRUE(a.status == 200 || a.status == 400 || a.status == 409) << a.status << " " << a.body;
      won += a.status == 200;
    }
    EXPECT_EQ(won, 1);
    int holders = 0;
    // Asks each active account whether it accepts the PIN, which checks the stored result and not
    // just the answers. An is_active without a value counts as inactive.
    for (const db::Employee& e : employee_repo::list_employees())
      holders += e.is_active.value_or(false) && employee_repo::verify_pin(e.id, pin);
    EXPECT_EQ(holders, 1);
  }
}

// Two admins stepping down at the same moment, by deactivation or a role
// change: one goes, the other is refused, and the shop keeps an admin.
TEST_F(EmployeesApi, TwoAdminsSteppingDownAtOnceLeaveOne) {
  // Ada would be a third admin and let both step down. The repository call takes her role away
  // without the last-admin rule, which would refuse this through the route.
  ASSERT_EQ(employee_repo::set_role(admin_.employee.id, EmployeeRole::manager)->role, EmployeeRole::manager);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<TestClient> admins(2);
    std::vector<long long> ids;
    // sign_in puts the new account's token on that client, so admins[i] and ids[i] belong to the
    // same person.
    for (auto& c : admins) ids.push_back(sign_in(c, EmployeeRole::admin, "Ad", std::to_string(round)).employee.id);
    std::vector<testing::TestResponse> answers(2);
    std::latch start(2);
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i)
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Every other round the second steps down by taking a lesser role.
        answers[i] = i == 1 && round % 2 ? admins[i].patch(path(ids[i], "/role"), Json{{"role", "manager"}})
                                         : admins[i].post(path(ids[i], "/deactivate"));
      });
    for (auto& t : racers) t.join();
    const int ok = (answers[0].status == 200) + (answers[1].status == 200);
    EXPECT_EQ(ok, 1) << answers[0].body << " | " << answers[1].body;
    for (const auto& a : answers)
      if (a.status != 200) {
        // The loser is refused by the last-admin rule, and the message depends on which way it was
        // stepping down.
        EXPECT_EQ(a.status, 400);
        EXPECT_TRUE(a.detail() == employee_repo::kLastAdminDeactivate ||
                    a.detail() == employee_repo::kLastAdminDemote)
            << a.body;
      }
    EXPECT_EQ(count("SELECT count(*) FROM employees WHERE is_active AND role = 'admin'"), 1);
    // The one left steps aside for the next round, outside the rule.
    for (long long id : ids) employee_repo::set_role(id, EmployeeRole::associate);
  }
}

// Every answer as described: accounts from each route that answers one,
// sign-in, and the lockout list empty and with a locked address.
TEST_F(EmployeesApi, AnswersMatchTheirDescribedSchemas) {
  // Clears failed sign-ins counted earlier in this process, or the first lockout list might not be
  // empty.
  rate_limit::reset_for_testing();
  testing::AnswerCheck check(client_);
  auto made = client_.post("/api/employees", Json{{"first_name", "Bea"}, {"last_name", "B"}, {"pin", "4321"}});
  check.add("POST", "/api/employees", made);
  const long long id = made.json()["id"];
  check.add("GET", "/api/employees", client_.get("/api/employees"));
  check.add("GET", "/api/employees/me", client_.get("/api/employees/me"));
  // check.add takes the path as described, with employee_id in braces, while the request goes to
  // the real id.
  check.add("PATCH", "/api/employees/{employee_id}/role", client_.patch(path(id, "/role"), Json{{"role", "manager"}}));
  check.add("POST", "/api/employees/{employee_id}/reset-pin", client_.post(path(id, "/reset-pin"), Json{{"pin", "2468"}}));
  check.add("POST", "/api/employees/{employee_id}/verify", client_.post(path(id, "/verify"), Json{{"pin", "2468"}}));
  check.add("POST", "/api/employees/{employee_id}/deactivate", client_.post(path(id, "/deactivate")));
  check.add("POST", "/api/employees/{employee_id}/reactivate", client_.post(path(id, "/reactivate")));
  // Signs in with the PIN reset above, which works because the account was reactivated just
  // before. It has to come ahead of the five wrong PINs, which lock the address.
  check.add("POST", "/api/employees/authenticate", TestClient().post("/api/employees/authenticate", Json{{"pin", "2468"}}));
  check.add("GET", "/api/employees/lockouts", client_.get("/api/employees/lockouts"));
  // Five wrong PINs from the same address are enough to lock it, and the list then holds one
  // entry.
  for (int i = 0; i < 5; ++i) TestClient().post("/api/employees/authenticate", Json{{"pin", "9999"}});
  auto locked = client_.get("/api/employees/lockouts");
  EXPECT_EQ(locked.json().size(), 1u);
  check.add("GET", "/api/employees/lockouts", locked);
  check.add("POST", "/api/employees/lockouts/clear", client_.post("/api/employees/lockouts/clear"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
