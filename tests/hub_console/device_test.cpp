// Sign-ins from a device that signed in before: the cookie a sign-in sets,
// the way in it gives while strangers have spent the Hub-wide budget, the
// cookies that count as none, and a device's own lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/rate_limit.h"
#include "console_fixture.h"
#include "core/costly_work.h"
#include "hub/auth.h"
#include "hub/device_cookie.h"
#include "hub/device_throttle.h"
#include "hub/rows.h"
#include "integrations/sync/signing.h"

namespace corvance::testing {
namespace {

const std::string kLogin = "/api/hub/login";
const Json kWrong{{"username", "owner"}, {"password", "wrong password"}};
const Json kRight{{"username", "owner"}, {"password", "a good password"}};

std::string address(int n) {
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

std::string set_cookie_of(const Reply& r) {
  auto it = r.headers.find("Set-Cookie");
  return it == r.headers.end() ? "" : it->second;
}

// "hub_device=<value>" as a client sends it back.
std::string cookie_of(const Reply& r) {
  const std::string header = set_cookie_of(r);
  return header.substr(0, header.find(';'));
}

std::string value_of(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }
std::string device_id_of(const std::string& cookie) {
  const std::string v = value_of(cookie);
  const std::size_t a = v.find('.'), b = v.find('.', a + 1), c = v.find('.', b + 1);
  return v.substr(b + 1, c - b - 1);
}

Reply sign_in(int from, const Json& body, const std::string& cookie_head = "") {
  return post_from(address(from), console_port(), kLogin, body, cookie_head);
}
std::string cookie_head(const std::string& cookie) { return "Cookie: " + cookie + "\r\n"; }

hub::HubUser user_named(const std::string& name) {
  db::Session s;
  auto r = s.exec("SELECT * FROM hub_users WHERE username = $1", name);
  return db::read_row<hub::HubUser>(r[0]);
}

// Strangers' wrong passwords from as many addresses, at once, until the
// Hub-wide budget is spent.
void spend_budget(int first_address) {
  std::vector<std::thread> strangers;
  for (int i = 0; i < hub_auth::FAILED_SIGNINS_PER_MINUTE; ++i)
    strangers.emplace_back([=] {
      while (sign_in(first_address + i, kWrong).status == 503) {
      }
    });
  for (auto& t : strangers) t.join();
  ASSERT_EQ(sign_in(first_address + 100, kRight).status, 429);
}

class DeviceTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (IsSkipped()) return;
    rate_limit::freeze_clock_for_testing(true);
  }
  void TearDown() override { rate_limit::freeze_clock_for_testing(false); }
};

TEST_F(DeviceTest, ASignInSetsTheCookieForTheSignInRouteOnly) {
  set_up();
  Reply r = sign_in(1, kRight);
  ASSERT_EQ(r.status, 200) << r.body;
  // Plain HTTP here: no Secure, which a browser would refuse over it.
  EXPECT_EQ(set_cookie_of(r), cookie_of(r) + "; Max-Age=15552000; Path=/api/hub/login; HttpOnly; SameSite=Strict");

  // A wrong password sets none; a known device's sign-in renews its own.
  Reply wrong = sign_in(2, kWrong, cookie_head(cookie_of(r)));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(set_cookie_of(wrong), "");
  Reply again = sign_in(3, kRight, cookie_head(cookie_of(r)));
  EXPECT_EQ(device_id_of(cookie_of(again)), device_id_of(cookie_of(r)));
  EXPECT_NE(device_id_of(cookie_of(sign_in(4, kRight))), device_id_of(cookie_of(r)));

  // Over HTTPS (as the main port serves by default) it is Secure as well.
  api::Request https;
  https.method = "POST";
  https.target = https.path = kLogin;
  https.scheme = "https";
  https.remote_addr = address(5);
  https.headers.add("Content-Type", "application/json");
  https.body = kRight.dump();
  api::Response secure = console_app().handle(https);
  ASSERT_EQ(secure.status, 200) << secure.body;
  EXPECT_TRUE(secure.headers.get("Set-Cookie").ends_with("; HttpOnly; SameSite=Strict; Secure"));

  // The API description names the cookie and the header.
  Json doc = get("/openapi.json").json()["paths"]["/api/hub/login"]["post"];
  bool declared = false;
  for (const Json& p : doc["parameters"]) declared |= p["in"] == "cookie" && p["name"] == "hub_device";
  EXPECT_TRUE(declared) << doc.dump();
  EXPECT_TRUE(doc["responses"]["200"]["headers"].contains("Set-Cookie"));
}

TEST_F(DeviceTest, AKnownDeviceSignsInWhileStrangersHaveSpentTheBudget) {
  set_up();
  const std::string known = cookie_of(sign_in(1, kRight));
  token_for("staff");  // "staff-..." with the same password
  const hub::HubUser owner = user_named("owner");
  spend_budget(10);

  const std::string value = value_of(known);
  std::string forged = value;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  const std::string expired = hub_device::value_for(
      owner, device_id_of(known), static_cast<long long>(sync::signing::unix_now()) - 60);
  db::Session s;
  const auto staff = db::read_row<hub::HubUser>(s.exec("SELECT * FROM hub_users WHERE role = 'staff'")[0]);
  s.commit();
  const std::string staffs = hub_device::value_for(staff, hub_device::new_device_id(),
                                                   static_cast<long long>(sync::signing::unix_now()) + 3600);
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"no cookie", "", 429},
      {"the known device", cookie_head(known), 200},
      {"among other cookies, quoted", "Cookie: a=1; hub_device=\"" + value + "\"; b=2\r\n", 200},
      {"after a junk cookie of the name, in a second header", "Cookie: hub_device=junk\r\n" + cookie_head(known), 200},
      {"forged", cookie_head("hub_device=" + forged), 429},
      {"expired", cookie_head("hub_device=" + expired), 429},
      {"another user's", cookie_head("hub_device=" + staffs), 429},
      {"the name in another case", cookie_head("Hub_Device=" + value), 429},
      {"too long", cookie_head(known + std::string(200, 'A')), 429},
  };
  int from = 200;
  for (const Case& c : cases) {
    Reply r = sign_in(from++, kRight, c.head);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 429) {
      EXPECT_NE(r.detail().find("company-wide"), std::string::npos) << c.what;
    }
  }

  // A cookie never stands in for the password: a wrong one from the known
  // device is checked and refused as such.
  Reply typo = sign_in(from++, kWrong, cookie_head(known));
  EXPECT_EQ(typo.status, 401);
  EXPECT_EQ(typo.detail(), "Wrong username or password.");

  // A new password retires the devices of the old one.
  s.exec("UPDATE hub_users SET password_hash = $1 WHERE id = $2", hub_auth::hash_password("a good password"),
         owner.id);
  s.commit();
  EXPECT_EQ(sign_in(from++, kRight, cookie_head(known)).status, 429);
}

TEST_F(DeviceTest, AKnownDevicesOwnFailuresLockOnlyIt) {
  set_up();
  const std::string mine = cookie_of(sign_in(1, kRight)), other = cookie_of(sign_in(2, kRight));
  for (int i = 0; i < rate_limit::FREE_ATTEMPTS; ++i)
    EXPECT_EQ(sign_in(10, kWrong, cookie_head(mine)).status, 401);
  Reply locked = sign_in(10, kWrong, cookie_head(mine));
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.detail().find("this device"), std::string::npos) << locked.body;
  EXPECT_EQ(locked.headers.find("Retry-After")->second, "30");

  // While it is locked its right password is not looked at, from anywhere;
  // the owner's other device signs in, and the address those failures came
  // from has its own free tries still.
  const long long checked = costly_work::stats().finished;
  EXPECT_EQ(sign_in(11, kRight, cookie_head(mine)).status, 429);
  EXPECT_EQ(costly_work::stats().finished, checked);
  EXPECT_EQ(sign_in(10, kRight, cookie_head(other)).status, 200);
  for (int i = 0; i < rate_limit::FREE_ATTEMPTS; ++i) EXPECT_EQ(sign_in(10, kWrong).status, 401);
  EXPECT_EQ(sign_in(10, kRight).status, 200);

  rate_limit::advance_clock_for_testing(30);
  EXPECT_EQ(sign_in(11, kRight, cookie_head(mine)).status, 200);
}

TEST_F(DeviceTest, AFullDeviceTableLeavesANewDeviceToTheBudget) {
  set_up();
  const std::string known = cookie_of(sign_in(1, kRight));
  spend_budget(10);
  // Devices with a failure on record fill the table; none is dropped for a
  // newcomer, which then counts as a sign-in without a cookie.
  for (std::size_t i = 0; i < hub_device_throttle::MAX_TRACKED; ++i)
    hub_device_throttle::admit("filler-" + std::to_string(i)).place->failed();
  EXPECT_FALSE(hub_device_throttle::admit("newcomer").place);
  Reply r = sign_in(200, kRight, cookie_head(known));
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.detail().find("company-wide"), std::string::npos);

  // Their streaks over, the table empties and the device is known again.
  rate_limit::advance_clock_for_testing(rate_limit::RESET_AFTER + 1);
  EXPECT_EQ(hub_device_throttle::tracked_for_testing(), 0u);
  spend_budget(300);
  EXPECT_EQ(sign_in(201, kRight, cookie_head(known)).status, 200);
}

}  // namespace
}  // namespace corvance::testing
