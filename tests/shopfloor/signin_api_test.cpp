// PIN sign-in, the PIN check and the lockouts, through the HTTP application.
#include <gtest/gtest.h>

#include "api/rate_limit.h"
#include "api/signin_budget.h"
#include "shopfloor/fixtures.h"

namespace corvance {
namespace {

using namespace shopfloor_test;

// Compared with the whole response detail, so a change to the server's wording has to be made here
// too.
const std::string kLocked30 =
    "Too many incorrect PINs. Try again in 30 seconds, or ask a manager to clear the lockout.";
// The second lock lasts 60 seconds, and the expected text gives that as "1 minute", not "60
// seconds".
const std::string kLocked60 =
    "Too many incorrect PINs. Try again in 1 minute, or ask a manager to clear the lockout.";

// The tests send real requests through TestClient and then check three things: the response, the
// audit rows and the list of locked buckets. Wrong PINs sent to sign-in count against the address,
// those sent to the PIN check count against the employee being checked.
class SigninApi : public shopfloor_test::ShopfloorDb {
 protected:
  void SetUp() override {
    ShopfloorDb::SetUp();
    if (IsSkipped()) return;
    rate_limit::reset_for_testing();
    signin_budget::clear_all();
    clerk_ = make_signed_in(EmployeeRole::associate, "Cat", "Clerk");
    manager_ = make_signed_in(EmployeeRole::manager, "Max", "Manager");
  }
  testing::SignedIn clerk_, manager_;

  static testing::TestResponse sign_in(const std::string& pin,
                                       const std::string& addr = "10.0.0.5") {
    TestClient c;
    c.remote_addr = addr;
    return c.post("/api/employees/authenticate", Json{{"pin", pin}});
  }
  // The clerk's token identifies the caller, while the id in the path names the employee whose PIN
  // is checked.
  testing::TestResponse verify(long long id, const std::string& pin) const {
    return TestClient()
        .with_token(clerk_.token)
        .post("/api/employees/" + std::to_string(id) + "/verify", Json{{"pin", pin}});
  }
  // Uses the manager's token from SetUp, so the list can be read even while PIN sign-in from the
  // test address is locked.
  std::vector<std::string> locked() const {
    auto r = TestClient().with_token(manager_.token).get("/api/employees/lockouts");
    std::vector<std::string> out;
    for (const auto& l : r.json()) out.push_back(l["bucket"]);
    return out;
  }
};

TEST_F(SigninApi, RightPinReturnsAWorkingToken) {
  auto r = sign_in(clerk_.pin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["employee"]["id"], clerk_.employee.id);
  auto me = TestClient().with_token(r.json()["token"]).get("/api/employees/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["first_name"], "Cat");

  auto events = audits("auth.login");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Cat Clerk signed in");
  EXPECT_EQ(events[0].employee_id, clerk_.employee.id);
  EXPECT_EQ(events[0].ip_address, "10.0.0.5");

  // A PIN sent as a JSON number, or left out, is a malformed request (422) and not a wrong PIN
  // (401).
  EXPECT_EQ(TestClient().post("/api/employees/authenticate", Json{{"pin", 1000}}).status, 422);
  EXPECT_EQ(TestClient().post("/api/employees/authenticate", Json::object()).status, 422);
}

TEST_F(SigninApi, FifthWrongPinLocksTheAddress) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
  // The attempt that starts the lock is still answered as a wrong PIN, with 401 and no
  // Retry-After. The 429 with that header begins with the next attempt.
  auto fifth = sign_in("9999");
  EXPECT_EQ(fifth.status, 401);
  EXPECT_EQ(fifth.detail(), kLocked30);
  EXPECT_FALSE(fifth.has_header("Retry-After"));
  auto failed = audits("auth.login_failed");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0].detail, "Failed PIN sign-in attempt");
  EXPECT_EQ(failed[4].detail, "Failed PIN sign-in attempt \u2014 locked out for 30 seconds");
  // A wrong PIN identifies nobody, so the audit row carries no employee.
  EXPECT_FALSE(failed[4].employee_id);

  // Locked: even the right PIN waits, uncounted and unaudited.
  auto blocked = sign_in(clerk_.pin);
  EXPECT_EQ(blocked.status, 429);
  long long retry = std::stoll(blocked.header("Retry-After"));
  // A range, because part of the 30 seconds may have passed by the time the header is written.
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 30);
  EXPECT_EQ(audits("auth.login_failed").size(), 5u);
  EXPECT_TRUE(audits("auth.login").empty());
  EXPECT_EQ(sign_in(clerk_.pin, "10.0.0.6").status, 200);  // another device

  // After the lock, one more wrong PIN starts a lock twice as long.
  rate_limit::advance_clock_for_testing(31);
  // The failure count outlives the lock: five failures gave 30 seconds, and the sixth gives 60 at
  // once instead of allowing five new tries.
  EXPECT_EQ(sign_in("9999").detail(), kLocked60);
}

TEST_F(SigninApi, RightPinEndsAShortStreak) {
  for (int i = 0; i < 3; ++i) sign_in("9999");
  ASSERT_EQ(sign_in(clerk_.pin).status, 200);
  // Had the three earlier failures still counted, the second pass here would be the fifth failure
  // and would return the lock message.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
}

TEST_F(SigninApi, SuccessesDoNotResetTheAddressBudget) {
  // Four guesses, then one's own PIN, over and over: the budget of ten wrong
  // PINs within the window still runs out.
  int wrong = 0;
  // Each round stays one short of the five-in-a-row lock, and the right PIN then ends the streak.
  // The address budget keeps adding up regardless: 4 after the first round, 8 after the second, 10
  // after the two guesses below.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i, ++wrong) EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
    ASSERT_EQ(sign_in(clerk_.pin).status, 200);
  }
  EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
  EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
  ASSERT_EQ(sign_in(clerk_.pin).status, 200);
  // The streak stands at 1 here, so this lock can come only from the budget, which the eleventh
  // failure exceeds.
  auto eleventh = sign_in("9999");
  EXPECT_EQ(eleventh.detail(), kLocked30);
  EXPECT_EQ(audits("auth.login_failed").back().detail,
            "Failed PIN sign-in attempt \u2014 locked out for 30 seconds");
  EXPECT_EQ(sign_in(clerk_.pin).status, 429);
  EXPECT_EQ(locked(), (std::vector<std::string>{"ip:10.0.0.5"}));

  // The lock runs out, but the count does not reset with the next success.
  rate_limit::advance_clock_for_testing(31);
  ASSERT_EQ(sign_in(clerk_.pin).status, 200);
  EXPECT_EQ(sign_in("9999").detail(), kLocked60);

  // A manager's release forgets the count as well.
  auto cleared = TestClient().with_token(manager_.token).post("/api/employees/lockouts/clear");
  EXPECT_EQ(cleared.json()["cleared"], 1);
  EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
  // The guess just above is the one failure counted since the release.
  EXPECT_EQ(signin_budget::failures("ip:10.0.0.5"), 1);
}

// Twelve wrong PINs are sent in all, more than the budget of ten, but the first four have left the
// window, so 8 remain. The right PINs in between keep every streak at four, so the streak lock
// cannot interfere.
TEST_F(SigninApi, BudgetCountsOnlyTheWindow) {
  for (int i = 0; i < 4; ++i) sign_in("9999");
  sign_in(clerk_.pin);
  rate_limit::advance_clock_for_testing(rate_limit::RESET_AFTER + 1);
  for (int i = 0; i < 4; ++i) sign_in("9999");
  sign_in(clerk_.pin);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("9999").detail(), "Invalid PIN");
  EXPECT_EQ(signin_budget::failures("ip:10.0.0.5"), 8);
}

TEST_F(SigninApi, NoAddressUsesTheUnknownBucket) {
  for (int i = 0; i < 5; ++i) sign_in("9999", "");
  EXPECT_EQ(locked(), (std::vector<std::string>{"ip:unknown"}));
  // The placeholder "unknown" is used for the bucket alone; the audit row keeps the empty address.
  EXPECT_EQ(audits("auth.login_failed").back().ip_address, "");
}

TEST_F(SigninApi, PinCheckIsThrottledPerEmployee) {
  auto ok = verify(manager_.employee.id, manager_.pin);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["id"], manager_.employee.id);
  EXPECT_FALSE(ok.json().contains("token"));
  EXPECT_TRUE(audits("auth.login").empty());

  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(verify(manager_.employee.id, "9999").detail(), "Invalid PIN");
  EXPECT_EQ(verify(manager_.employee.id, "9999").detail(), kLocked30);
  auto blocked = verify(manager_.employee.id, manager_.pin);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header("Retry-After").empty());
  EXPECT_EQ(sign_in(manager_.pin).status, 200);  // sign-in from the same device stays open
  EXPECT_TRUE(audits("auth.login_failed").empty());

  // An inactive employee's right PIN is just a failure; so is an unknown id.
  auto gone = make_signed_in(EmployeeRole::associate, "Gus", "Gone");
  {
    // Committed before the request so that the route sees the change. The PIN itself stays right,
    // which leaves the inactive account as the reason for the refusal.
    db::Session s;
    s.exec("UPDATE employees SET is_active = false WHERE id = $1", gone.employee.id);
    s.commit();
  }
  EXPECT_EQ(verify(gone.employee.id, gone.pin).detail(), "Invalid PIN");
  EXPECT_EQ(verify(999999, "1234").status, 401);
  EXPECT_EQ(TestClient().post("/api/employees/1/verify", Json{{"pin", "1234"}}).status, 401);
  // An id of 0 and a PIN that is not digits are answered like any failed check, whereas an id that
  // is not a number, as in the next request, gives 422.
  EXPECT_EQ(verify(0, "x").status, 401);
  EXPECT_EQ(TestClient()
                .with_token(clerk_.token)
                .post("/api/employees/x/verify", Json{{"pin", "1234"}})
                .status,
            422);
}

TEST_F(SigninApi, LockoutListAndRelease) {
  for (int i = 0; i < 5; ++i) sign_in("9999", "10.0.0.1");
  for (int i = 0; i < 3; ++i) sign_in("9999", "10.0.0.2");
  for (int i = 0; i < 5; ++i) verify(manager_.employee.id, "9999");
  auto list = TestClient().with_token(manager_.token).get("/api/employees/lockouts").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["bucket"], "ip:10.0.0.1");
  EXPECT_EQ(list[0]["failures"], 5);
  EXPECT_LE(list[0]["retry_after"].get<long long>(), 30);
  EXPECT_EQ(list[1]["bucket"], "emp:" + std::to_string(manager_.employee.id));

  auto as_clerk = TestClient().with_token(clerk_.token);
  auto refused = as_clerk.post("/api/employees/lockouts/clear");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.detail(), "Manager or admin access required");

  auto release = [&] {
    return TestClient().with_token(manager_.token).post("/api/employees/lockouts/clear");
  };
  // The 3 also shows that the clerk's refused request cleared nothing. A second release finds
  // nothing and is still audited, with a count of 0.
  EXPECT_EQ(release().json()["cleared"], 3);
  EXPECT_EQ(release().json()["cleared"], 0);
  auto events = audits("auth.lockout_cleared");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, "Cleared 3 PIN lockout(s)");
  EXPECT_EQ(events[1].detail, "Cleared 0 PIN lockout(s)");
  EXPECT_EQ(events[0].employee_id, manager_.employee.id);
  // The clock was not advanced, so it is the release that ended this lock.
  EXPECT_EQ(sign_in(clerk_.pin, "10.0.0.1").status, 200);
}

}  // namespace
}  // namespace corvance
