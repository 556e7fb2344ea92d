// First-run set-up, sign-in with its throttle, and the guard on every route.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "console_fixture.h"
#include "api/rate_limit.h"
#include "hub/console.h"

namespace corvance::testing {
namespace {

// The hub and display names carry outer spaces so that the tests can see where trimming happens;
// the username and password go in exactly as given.
Json setup_body(const std::string& username, const std::string& password) {
  return {{"hub_name", "  Acme Pawn "}, {"username", username}, {"display_name", " Ann Owner "}, {"password", password}};
}

using SetUpTest = ConsoleTest;

// The refused attempts come first, because after one success every further set-up is turned down
// for another reason.
TEST_F(SetUpTest, FirstRunCreatesTheOwnerOnce) {
  Json status = get("/api/hub/status").json();
  EXPECT_EQ(status, Json::parse(R"({"needs_setup":true,"hub_name":"","version":"0.1.0"})"));

  // Nine characters, one short of the shortest password accepted below.
  EXPECT_EQ(post("/api/hub/setup", setup_body("ann", "123456789")).status, 400);
  Json extra = setup_body("ann", "a good password");
  // A field the request doesn't define is refused, not ignored, so a caller can't choose a role
  // this way.
  extra["role"] = "owner";
  EXPECT_EQ(post("/api/hub/setup", extra).status, 422);
  EXPECT_EQ(count("SELECT count(*) FROM hub_users"), 0);

  // Taken after the refusals, so the audit rows read later belong to the successful set-up.
  long long mark = audit_mark();
  // Ten spaces are a valid password; the name is stored trimmed and lower-cased.
  Reply r = post("/api/hub/setup", setup_body("  Ann.Lee ", "          "));
  ASSERT_EQ(r.status, 200) << r.body;
  Json user = r.json()["user"];
  EXPECT_EQ(user["username"], "ann.lee");
  EXPECT_EQ(user["display_name"], "Ann Owner");
  EXPECT_EQ(user["role"], "owner");
  // The token from set-up works at once, without a separate sign-in, and leads to the same user.
  EXPECT_EQ(get("/api/hub/me", r.json()["token"].get<std::string>()).json(), user);
  EXPECT_EQ(get("/api/hub/status").json(), Json::parse(R"({"needs_setup":false,"hub_name":"Acme Pawn","version":"0.1.0"})"));
  Json audit = audit_after(mark);
  ASSERT_EQ(audit.size(), 1u);
  // The audit detail keeps the hub name as it was typed, spaces included, while the status above
  // shows it trimmed.
  EXPECT_EQ(audit[0], Json::parse(R"({"action":"hub.setup","actor":"ann.lee","detail":"Hub '  Acme Pawn ' created","ip":"127.0.0.1"})"));

  // A second set-up is refused whatever it holds, even with the owner inactive.
  db::Session s;
  s.exec("UPDATE hub_users SET is_active = false");
  s.commit();
  // The password is too short as well, yet the answer is about the Hub being set up: that check
  // comes before the password's.
  EXPECT_EQ(post("/api/hub/setup", setup_body("bob", "short")).detail(), "This Hub is already set up.");
  EXPECT_EQ(post("/api/hub/setup", setup_body("bob", "a good password")).status, 409);
  EXPECT_EQ(count("SELECT count(*) FROM hub_users"), 1);
}

// The request is built by hand and given straight to the handler, because the addresses that
// decide the outcome are fields the test has to set itself.
TEST_F(SetUpTest, OnlyFromTheHubComputer) {
  // A request that arrived on a LAN address of the Hub, from another computer.
  api::Request req;
  req.method = "POST";
  req.target = req.path = "/api/hub/setup";
  req.headers.add("Content-Type", "application/json");
  req.body = setup_body("ann", "a good password").dump();
  req.local_addr = "192.168.1.10";
  req.remote_addr = "192.168.1.20";
  api::Response res = console_app().handle(req);
  EXPECT_EQ(res.status, 403) << res.body;
  EXPECT_EQ(count("SELECT count(*) FROM hub_users"), 0);
}

// Each thread uses its own username, so a clash of names can't be what stops the other five; the
// Hub has to let one set-up through and answer 409 to the rest.
TEST_F(SetUpTest, SimultaneousSetUpsMakeOneOwner) {
  // Sized in advance: each thread writes its own element, so no lock is needed, and the results
  // are read after the joins.
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { statuses[i] = post("/api/hub/setup", setup_body("owner" + std::to_string(i), "a good password")).status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
  EXPECT_EQ(count("SELECT count(*) FROM hub_users"), 1);
}

using SignInTest = ConsoleTest;

// The inactive user comes last because it switches off the one account. The three failures must
// also stay within the free attempts for this address, or the last would answer 429 instead of
// 401.
TEST_F(SignInTest, RightAndWrongPasswords) {
  set_up();
  long long mark = audit_mark();
  // The name is trimmed and lower-cased before the lookup, so this finds "owner".
  Reply ok = post("/api/hub/login", {{"username", "  OWNER "}, {"password", "a good password"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["user"]["username"], "owner");
  EXPECT_EQ(get("/api/hub/me", ok.json()["token"].get<std::string>()).status, 200);

  // Wrong password, unknown name and inactive user answer alike, each on record.
  const std::string long_name(100, 'Z');
  EXPECT_EQ(post("/api/hub/login", {{"username", "owner"}, {"password", "wrong password"}}).detail(),
            "Wrong username or password.");
  EXPECT_EQ(post("/api/hub/login", {{"username", long_name}, {"password", "x"}}).status, 401);
  db::Session s;
  s.exec("UPDATE hub_users SET is_active = false");
  s.commit();
  // The password is right, so the refusal comes from the account's state, yet the answer must not
  // tell the caller that.
  Reply inactive = post("/api/hub/login", {{"username", "owner"}, {"password", "a good password"}});
  EXPECT_EQ(inactive.status, 401);
  EXPECT_EQ(inactive.detail(), "Wrong username or password.");

  Json audit = audit_after(mark);
  // One success and three failures, in the order they were made.
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0], Json::parse(R"({"action":"hub.login","actor":"owner","detail":null,"ip":"127.0.0.1"})"));
  EXPECT_EQ(audit[1]["action"], "hub.login_failed");
  // The audit cuts the name from 100 characters to 80 and keeps its capitals, though a sign-in
  // looks it up in lower case.
  EXPECT_EQ(audit[2]["actor"], std::string(80, 'Z'));
  EXPECT_EQ(audit[3]["action"], "hub.login_failed");

  // A malformed body is refused before anything is checked or written.
  long long before = audit_mark();
  EXPECT_EQ(post("/api/hub/login", {{"username", "owner"}}).status, 422);
  EXPECT_EQ(audit_mark(), before);
}

// The free attempts answer 401 and the next one 429. The count works out only if the address
// starts with no failures against it.
TEST_F(SignInTest, RepeatedFailuresFromOneAddressAreThrottled) {
  set_up();
  for (int i = 0; i < rate_limit::FREE_ATTEMPTS; ++i)
    EXPECT_EQ(post("/api/hub/login", {{"username", "owner"}, {"password", "wrong password"}}).status, 401);
  Reply locked = post("/api/hub/login", {{"username", "owner"}, {"password", "wrong password"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(locked.headers.count("Retry-After"));
  // While locked, even the right password is not looked at.
  EXPECT_EQ(post("/api/hub/login", {{"username", "owner"}, {"password", "a good password"}}).status, 429);
}

using GuardTest = ConsoleTest;

// Each route is tried without a token, with a made-up one and as staff. The first two must get 401
// everywhere; staff get 403 on the owner's routes and 200 on the others.
TEST_F(GuardTest, EveryRouteButTheOpenOnesNeedsASignIn) {
  set_up();
  const std::string staff = token_for("staff");
  struct Route {
    const char* method;
    const char* path;
    bool owner_only;
  };
  // No store is made in this test, so "x" in the revoke path names none. Staff still get 403,
  // which shows that the role is settled before the store is looked up.
  const Route routes[] = {{"GET", "/api/hub/me", false},        {"GET", "/api/hub/stores", false},
                          {"POST", "/api/hub/stores/invite", true}, {"POST", "/api/hub/stores/x/revoke", true},
                          {"GET", "/api/hub/inventory", false}, {"GET", "/api/hub/customers", false},
                          {"GET", "/api/hub/reports", false},   {"GET", "/api/hub/activity", false},
                          {"GET", "/api/hub/audit", false}};
  const Json invite{{"store_name", "North"}, {"store_code", "N"}};
  for (const Route& r : routes) {
    Reply anon = call(r.method, r.path, invite);
    EXPECT_EQ(anon.status, 401) << r.path;
    EXPECT_EQ(anon.detail(), "Not signed in") << r.path;
    EXPECT_EQ(call(r.method, r.path, invite, "forged.token").status, 401) << r.path;
    Reply as_staff = call(r.method, r.path, invite, staff);
    if (r.owner_only) {
      EXPECT_EQ(as_staff.status, 403) << r.path;
      EXPECT_EQ(as_staff.detail(), "Only the owner can do that.");
    } else {
      EXPECT_EQ(as_staff.status, 200) << r.path << as_staff.body;
    }
  }
  // The invite route was called three times with a filled-in body, and none of the refusals may
  // leave a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM invites"), 0);
}

}  // namespace
}  // namespace corvance::testing
