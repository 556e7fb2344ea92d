// Session tokens, the signed-in employee, role guards and client_ip.
#include <gtest/gtest.h>

#include "api/auth.h"
#include "core/errors.h"
#include "db/repository/employee_repo.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using testing::ScopedEnv;

// Made in memory, with no row behind it: the token tests need only the id and the role.
db::Employee employee(long long id, db::EmployeeRole role = db::EmployeeRole::manager) {
  db::Employee e;
  e.id = id;
  e.role = role;
  return e;
}

TEST(Token, ShapeAndRoundTrip) {
  // The signing key comes from PIN_SALT, so a fixed value makes the whole token predictable and
  // lets it be compared letter by letter.
  ScopedEnv salt("PIN_SALT", "shop-secret");
  // The lifetime is added and the fraction dropped: 1700000000.75 plus 43200 seconds (12 hours)
  // gives the exp of 1700043200.
  std::string t = auth::make_token_at(employee(42), auth::TOKEN_TTL_SECONDS, 1700000000.75);
  // {"sub":42,"role":"manager","exp":1700043200}, signed with HMAC-SHA256.
  EXPECT_EQ(t,
            "eyJzdWIiOjQyLCJyb2xlIjoibWFuYWdlciIsImV4cCI6MTcwMDA0MzIwMH0."
            "rSYvWEztKN3wRxHuZU3m0d8qpA-ChOR2NY-MEYtUw9k");

  auto p = auth::verify_token_at(t, 1700043200.0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sub, 42);
  EXPECT_EQ(p->role, "manager");
  EXPECT_FALSE(auth::verify_token_at(t, 1700043200.5));  // valid up to and including exp
}

TEST(Token, DefectsGiveNothing) {
  ScopedEnv salt("PIN_SALT", "shop-secret");
  const double now = 1700000000;
  std::string t = auth::make_token_at(employee(7), 3600, now);
  auto dot = t.find('.');
  // Always changes the character: 'A' becomes 'B', and anything else becomes 'A'.
  auto flip = [](std::string s, std::size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  // The signature's last character carries two unused low bits: 'A'..'D'
  // style neighbours decode to the same bytes but are not our encoding.
  std::string low_bits = t;
  char& last = low_bits.back();
  last = static_cast<char>(last ^ 1);

  // The flip at 3 damages the payload and the one at dot + 5 the signature. The rest change the
  // form: no dot, a third part, or base64 padding, which must be refused even where it would
  // decode to the same bytes.
  for (const std::string& bad : {std::string(), std::string("nodot"), t + ".x", flip(t, 3),
                                 flip(t, dot + 5), t.substr(0, dot) + "=." + t.substr(dot + 1), t + "=",
                                 low_bits}) {
    EXPECT_FALSE(auth::verify_token_at(bad, now)) << bad;
  }
  // The untouched token still passes with the same key and time, so the refusals above come from
  // the changes alone.
  EXPECT_TRUE(auth::verify_token_at(t, now));
}

TEST(Token, KeyFollowsPinSalt) {
  std::string t;
  {
    ScopedEnv salt("PIN_SALT", "one");
    t = auth::make_token(employee(1));
    EXPECT_TRUE(auth::verify_token(t));
  }
  {
    ScopedEnv salt("PIN_SALT", "two");
    // The key follows the variable as it stands at the call, so changing PIN_SALT ends the tokens
    // signed before.
    EXPECT_FALSE(auth::verify_token(t));
  }
  {
    // Unset or empty: a random per-process key, never a built-in one.
    ScopedEnv salt("PIN_SALT", "");
    std::string r = auth::make_token(employee(1));
    // The random key has to stay the same within the process, or a token would fail right after it
    // was made.
    EXPECT_TRUE(auth::verify_token(r));
    EXPECT_FALSE(auth::verify_token(t));
  }
}

TEST(ClientIp, PeerOrTheProxyAppendedEntry) {
  const std::string long_xff = "1.2.3.4, " + std::string(100, 'x');
  struct Case {
    const char* proxy;
    const char* xff;
    const char* peer;
    std::string expected;
  } cases[] = {
      {nullptr, "10.0.0.9", "192.168.1.5", "192.168.1.5"},
      {" Yes ", " 10.0.0.9 , 10.0.0.1 ", "192.168.1.5", "10.0.0.1"},
      {"yes", "10.0.0.9", "192.168.1.5", "10.0.0.9"},
      {"yes", ",", "192.168.1.5", ""},
      {"yes", nullptr, "192.168.1.5", "192.168.1.5"},
      {"on", "10.0.0.9", "192.168.1.5", "192.168.1.5"},
      {"1", long_xff.c_str(), "p", std::string(64, 'x')},
      {nullptr, nullptr, "", ""},
  };
  for (const auto& k : cases) {
    ScopedEnv proxy("TRUSTED_PROXY", k.proxy);
    api::Request req;
    req.remote_addr = k.peer;
    // A null leaves the header out altogether, which is not the same case as a header with an
    // empty entry.
    if (k.xff) req.headers.add("X-Forwarded-For", k.xff);
    EXPECT_EQ(auth::client_ip(req), k.expected) << (k.proxy ? k.proxy : "-") << " / " << (k.xff ? k.xff : "-");
  }
}

// ---------------------------------------------------------------- with DB

class Guards : public testing::DbTest {};

api::Request with_header(const std::string& value) {
  api::Request req;
  req.headers.add("Authorization", value);
  return req;
}

TEST_F(Guards, CurrentEmployeeRefusals) {
  auto who = testing::make_signed_in(db::EmployeeRole::associate);
  // The lower-case scheme fails the prefix test. With two spaces the prefix matches, but the token
  // then starts with a space and doesn't verify, hence the other message.
  struct Case {
    std::string header;
    const char* detail;
  } cases[] = {
      {"", "Not authenticated"},
      {"bearer " + who.token, "Not authenticated"},
      {"Bearer  " + who.token, "Invalid or expired session"},
      {"Bearer garbage", "Invalid or expired session"},
  };
  for (const auto& k : cases) {
    auto req = with_header(k.header);
    try {
      auth::get_current_employee(req);
      // Reached only if the call didn't throw; without it a missing refusal would pass unseen.
      ADD_FAILURE() << k.header;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_STREQ(e.what(), k.detail);
    }
    // A request of its own for the second call, so nothing the first one may have set on it can
    // play a part.
    auto again = with_header(k.header);
    EXPECT_FALSE(auth::get_current_employee_optional(again));
  }

  auto good = with_header("Bearer " + who.token);
  EXPECT_EQ(auth::get_current_employee(good).id, who.employee.id);
  // The signature and the expiry stay good; it is the inactive row that now refuses the token.
  employee_repo::deactivate_employee(who.employee.id);
  auto after = with_header("Bearer " + who.token);
  try {
    auth::get_current_employee(after);
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "Account inactive");
  }
  // The optional form reports the same refusal as an empty result, not as an exception.
  auto opt = with_header("Bearer " + who.token);
  EXPECT_FALSE(auth::get_current_employee_optional(opt));
}

TEST_F(Guards, RolesUseTheRowNotTheToken) {
  using R = db::EmployeeRole;
  struct Case {
    R role;
    const char* admin;    // nullptr: passes
    const char* manager;
  } cases[] = {
      {R::admin, nullptr, nullptr},
      {R::manager, "Admin access required", nullptr},
      {R::associate, "Admin access required", "Manager or admin access required"},
  };
  for (const auto& k : cases) {
    auto who = testing::make_signed_in(k.role);
    // Takes the guard as `auto` so that one body tests both. A pass must return the signed-in
    // employee, and must be expected: a non-null `expected` there is a failure.
    auto check = [&](auto guard, const char* expected) {
      auto req = with_header("Bearer " + who.token);
      try {
        EXPECT_EQ(guard(req).id, who.employee.id);
        EXPECT_EQ(expected, nullptr);
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 403);
        // ASSERT leaves only this lambda, so the other guard and the remaining roles are still
        // checked.
        ASSERT_NE(expected, nullptr);
        EXPECT_STREQ(e.what(), expected);
      }
    };
    check(auth::require_admin, k.admin);
    check(auth::require_manager, k.manager);
  }

  // Promoted after sign-in: the old token passes on the next request.
  auto who = testing::make_signed_in(R::manager);
  employee_repo::set_role(who.employee.id, R::admin);
  auto req = with_header("Bearer " + who.token);
  // The token still says manager, so passing here proves that the role is read from the row.
  EXPECT_EQ(auth::require_admin(req).role, R::admin);
}

}  // namespace
}  // namespace corvance
