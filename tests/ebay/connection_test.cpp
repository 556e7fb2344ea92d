// The shop's eBay connection: keyset, consent, code exchange, token refresh,
// the application token and the admin routes that drive them.
#include "core/encoding.h"
#include "core/text.h"
#include "fixtures.h"
#include "integrations/ebay/client.h"
#include "integrations/ebay/config.h"
#include "integrations/ebay/selling_options.h"
#include "support/answer_check.h"
#include "support/test_client.h"

namespace corvance::ebay_test {
namespace {

using Connection = EbayDb;

// The query parameters of an address, decoded.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  // Without a '?' find() gives npos, and npos + 1 wraps to 0, so the whole text is read as the
  // query.
  std::string q = url.substr(url.find('?') + 1);
  std::size_t pos = 0;
  while (pos < q.size()) {
    std::size_t amp = q.find('&', pos);
    std::string part = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = part.find('=');
    // Only the value is decoded, and a name that comes twice keeps its last value.
    out[part.substr(0, eq)] = text::url_decode(part.substr(eq + 1));
    // Leaves after the last part. Without this, pos would wrap from npos to 0 and the loop would
    // start over for ever.
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Turns the URL-safe base64 alphabet back into the standard one and pads to a multiple of four, so
// 22 characters gain "==", then parses the JSON inside. Throws if that isn't JSON.
Json decode_state(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return Json::parse(security::base64_decode(s));
}

// The reverse of decode_state: it packs any JSON as a state, which lets a test forge states that
// consent_url would not produce.
std::string state_with(const Json& j) {
  std::string s = security::base64_encode(j.dump());
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}


// One text covers every way a state can fail, whether stale, malformed or without a nonce, so the
// cases below all compare with it.
const std::string kRefused =
    "This eBay approval doesn't match the connect request from this shop. Click \"Connect eBay account\" again.";

TEST_F(Connection, RoundTripThroughTheAdminRoutesWithTokenRefresh) {
  testing::TestClient c;
  testing::sign_in(c, db::EmployeeRole::admin);
  // The port shows up again in the return address checked further down, as ":8443/".
  testing::ScopedEnv port("HTTPS_PORT", "8443");

  // The environment is given with a capital and the app id with spaces around it. The view must
  // show both normalised, "sandbox" and "APP-1".
  auto saved = c.put("/api/ebay/connection/app", {{"environment", "Sandbox"},
                                                    {"app_id", " APP-1 "},
                                                    {"ru_name", "Shop-RuName"},
                                                    {"cert_id", "CERT-SECRET-1234"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json view = saved.json();
  EXPECT_EQ(view["environment"], "sandbox");
  EXPECT_EQ(view["app_id"], "APP-1");
  // The saved secret is never echoed by the view; only its masked form comes back.
  EXPECT_EQ(view["cert_id"], secrets_repo::mask("CERT-SECRET-1234"));
  EXPECT_EQ(view["app_configured"], true);
  EXPECT_EQ(view["is_connected"], false);
  // SetUp cleared all four selling settings, so each is named here, in this fixed order.
  EXPECT_EQ(view["selling_setup_missing"],
            Json({"a shipping policy", "a payment policy", "a return policy", "a shipping-from location"}));

  auto consent = c.post("/api/ebay/connection/connect", Json::object(),
                        {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example"}});
  ASSERT_EQ(consent.status, 200) << consent.body;
  std::string url = consent.json()["url"];
  // rfind with position 0 can only match at the start, so this is a prefix test. It also fixes the
  // order of client_id and redirect_uri.
  EXPECT_EQ(url.rfind(fake_.url("/signin/oauth2/authorize?client_id=APP-1&redirect_uri=Shop-RuName"), 0), 0u)
      << url;
  auto q = query_of(url);
  EXPECT_EQ(q["scope"], ebay_config::SCOPES);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["prompt"], "login");
  Json state = decode_state(q["state"]);
  // "n" is the nonce that the exchange later compares with the stored one, and "r" is the return
  // address.
  EXPECT_EQ(state["n"].get<std::string>().size(), 24u);
  // The return address is the server's own, whatever the request said.
  std::string back = state["r"];
  EXPECT_EQ(back.find("evil"), std::string::npos);
  EXPECT_NE(back.find(":8443/"), std::string::npos) << back;

  fake_.on("POST " + kToken, json({{"access_token", "A1"}, {"expires_in", 7200}, {"refresh_token", "R1"}}));
  // The code is percent-encoded as in a browser's address bar. It is decoded to v^1.1#abc when
  // parsed and encoded again for the token request, which is why the body below shows the same
  // escapes.
  auto pasted = "https://landing.example/done?code=v%5E1.1%23abc&state=" + q["state"];
  auto ok = c.post("/api/ebay/connection/exchange", {{"code", pasted}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["is_connected"], true);
  // at(0) throws if no token request was recorded, so a missing call fails the test instead of
  // reading past the end.
  auto call = fake_.calls("POST " + kToken).at(0);
  EXPECT_EQ(call.header("Authorization"), "Basic " + security::base64_encode("APP-1:CERT-SECRET-1234"));
  EXPECT_EQ(call.body, "grant_type=authorization_code&code=v%5E1.1%23abc&redirect_uri=Shop-RuName");
  // A successful exchange clears the stored nonce; an absent secret reads as empty text.
  EXPECT_EQ(secrets_repo::get_secret("ebay_oauth_state"), "");
  EXPECT_EQ(ebay_oauth::valid_access_token(), "A1");
  EXPECT_EQ(fake_.calls("POST " + kToken).size(), 1u);  // fresh: no refresh

  // The same approval again: its nonce was used up.
  auto replay = c.post("/api/ebay/connection/exchange", {{"code", pasted}});
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.detail(), kRefused);

  // Near expiry the token is refreshed; a reply without a refresh token
  // keeps the old one, and other old members are gone.
  Json stale = stored_token();
  // Moves the time of issue back by 7100 of the token's 7200 seconds. About 100 seconds are left,
  // which is close enough to expiry to cause a refresh.
  stale["_obtained_at"] = stale["_obtained_at"].get<long long>() - 7100;
  stale["extra"] = "old";
  secrets_repo::set_secret("ebay_oauth_token", stale.dump());
  fake_.on("POST " + kToken, json({{"access_token", "A2"}, {"expires_in", 7200}}));
  EXPECT_EQ(ebay_oauth::valid_access_token(), "A2");
  auto refresh = fake_.calls("POST " + kToken).back();
  EXPECT_EQ(refresh.body, "grant_type=refresh_token&refresh_token=R1&scope=" +
                              ebay_common::form_encode(ebay_config::SCOPES));
  Json renewed = stored_token();
  EXPECT_EQ(renewed["refresh_token"], "R1");
  EXPECT_FALSE(renewed.contains("extra"));

  // A refused refresh answers absent and keeps the record.
  renewed["_obtained_at"] = 0;
  secrets_repo::set_secret("ebay_oauth_token", renewed.dump());
  fake_.on("POST " + kToken, json({{"error", "invalid_grant"}}, 400));
  EXPECT_EQ(ebay_oauth::valid_access_token(), std::nullopt);
  // Compares the whole record, so a refused refresh may not alter any member, the time of issue
  // included.
  EXPECT_EQ(stored_token(), renewed);

  auto off = c.post("/api/ebay/connection/disconnect", Json::object());
  EXPECT_EQ(off.json()["is_connected"], false);
  // Only the recorded calls are dropped. The 400 answer for the token route stays set, so an
  // attempted refresh would still be recorded and fail the last check.
  fake_.clear();
  EXPECT_EQ(ebay_oauth::valid_access_token(), std::nullopt);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(Connection, TheRoutesAreForAdminsAndNeedAKeyset) {
  testing::TestClient c;
  testing::sign_in(c, db::EmployeeRole::manager);
  EXPECT_EQ(c.get("/api/ebay/connection").status, 403);
  // No keyset is saved at this point either, yet the answer is 403: the role is checked before the
  // configuration.
  EXPECT_EQ(c.post("/api/ebay/connection/connect", Json::object()).status, 403);
  testing::sign_in(c, db::EmployeeRole::admin);
  auto r = c.post("/api/ebay/connection/connect", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "eBay app credentials (App ID / Cert ID / RuName) are not configured.");
  // The exchange route stops at the same missing keyset with the same text, whatever code it is
  // given.
  EXPECT_EQ(c.post("/api/ebay/connection/exchange", {{"code", "abc"}}).detail(), r.detail());

  // Part of the setup can be saved on its own. Values are trimmed, and the missing list shrinks to
  // the two policies not given.
  auto setup = c.put("/api/ebay/selling-setup", {{"ebay_return_policy_id", " RP "}, {"ebay_location_key", "LOC"}});
  EXPECT_EQ(setup.json()["selling_setup"]["ebay_return_policy_id"], "RP");
  EXPECT_EQ(setup.json()["selling_setup_missing"], Json({"a shipping policy", "a payment policy"}));
}

TEST_F(Connection, SellingOptionsListThePoliciesAndLocationsAtEbay) {
  testing::TestClient c;
  testing::sign_in(c, db::EmployeeRole::admin);
  auto off = c.get("/api/ebay/selling-setup/options");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.detail(), ebay_client::NOT_CONNECTED_MESSAGE);
  // Stores a fresh token directly. No keyset is saved in this test, so the options need only a
  // usable token, and one this fresh needs no refresh.
  connect("TOK");
  // The extra pair of braces makes a list holding one object; without it the name and value pairs
  // would form the object itself.
  fake_.on("GET /sell/account/v1/fulfillment_policy",
           json({{"fulfillmentPolicies", {{{"fulfillmentPolicyId", "F1"}, {"name", "Ground"}}}}}));
  fake_.on("GET /sell/account/v1/payment_policy", json({{"paymentPolicies", Json::array()}}));
  fake_.on("GET /sell/account/v1/return_policy", json({{"returnPolicies", {{{"returnPolicyId", "R1"}, {"name", "30 days"}}}}}));
  fake_.on("GET /sell/inventory/v1/location", json({{"locations", {{{"merchantLocationKey", "SHOP"}, {"name", "Front"}}}}}));
  auto r = c.get("/api/ebay/selling-setup/options");
  ASSERT_EQ(r.status, 200) << r.body;
  // eBay names the id differently in each list; the answer brings them all to plain id and name
  // pairs, and an empty list stays an empty list.
  EXPECT_EQ(r.json(), Json::parse(R"({"fulfillment_policies":[{"id":"F1","name":"Ground"}],"payment_policies":[],
      "return_policies":[{"id":"R1","name":"30 days"}],"locations":[{"id":"SHOP","name":"Front"}]})"));
  EXPECT_EQ(fake_.calls("GET /sell/account/v1/payment_policy").at(0).param("marketplace_id"), "EBAY_US");
  // The other three lookups still succeed, but one failure fails the whole answer. The message
  // names the list by eBay's member name and carries its status and body.
  fake_.on("GET /sell/account/v1/payment_policy", {500, "down"});
  auto failed = c.get("/api/ebay/selling-setup/options");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.detail(), "eBay paymentPolicies lookup failed (500): down");
  // A list past what a seller's list comes to is eBay's failure too.
  fake_.on("GET /sell/account/v1/payment_policy",
           json({{"paymentPolicies", Json::array()}, {"note", std::string(ebay_options::kMostListReply, 'x')}}));
  // The note alone is as long as the limit, so the JSON around it takes the reply just over. The
  // policy list is empty, so size is the only thing that can be refused.
  auto large = c.get("/api/ebay/selling-setup/options");
  EXPECT_EQ(large.status, 502);
  EXPECT_EQ(large.detail(), "eBay sent a reply too large to read.");
}

// The connection page through every admin route that answers it, and the
// consent address and selling options, match their descriptions.
TEST_F(Connection, AnswersMatchTheirDescription) {
  testing::TestClient c;
  testing::sign_in(c, db::EmployeeRole::admin);
  testing::AnswerCheck check(c);
  // The requests follow the order of a real setup because later ones need earlier ones: connect
  // needs the saved keyset, and the options need a stored token.
  check.add("GET", "/api/ebay/connection", c.get("/api/ebay/connection"));
  check.add("PUT", "/api/ebay/connection/app",
            c.put("/api/ebay/connection/app", {{"environment", "sandbox"},
                                               {"app_id", "APP-1"},
                                               {"ru_name", "Shop-RuName"},
                                               {"cert_id", "CERT-SECRET-1234"}}));
  check.add("POST", "/api/ebay/connection/connect", c.post("/api/ebay/connection/connect"));
  check.add("PUT", "/api/ebay/selling-setup",
            c.put("/api/ebay/selling-setup",
                  {{"ebay_fulfillment_policy_id", "F1"}, {"ebay_location_key", "SHOP"}}));
  connect("TOK");
  fake_.on("GET /sell/account/v1/fulfillment_policy",
           json({{"fulfillmentPolicies", {{{"fulfillmentPolicyId", "F1"}, {"name", "Ground"}}}}}));
  fake_.on("GET /sell/account/v1/payment_policy", json({{"paymentPolicies", Json::array()}}));
  fake_.on("GET /sell/account/v1/return_policy", json({{"returnPolicies", Json::array()}}));
  // This location has no name, unlike the one in the test above, so the description has to fit an
  // unnamed entry too.
  fake_.on("GET /sell/inventory/v1/location",
           json({{"locations", {{{"merchantLocationKey", "SHOP"}}}}}));
  check.add("GET", "/api/ebay/selling-setup/options", c.get("/api/ebay/selling-setup/options"));
  // Read a second time because the page now shows a configured and connected shop, where the first
  // read showed an empty one.
  check.add("GET", "/api/ebay/connection", c.get("/api/ebay/connection"));
  check.add("POST", "/api/ebay/connection/disconnect", c.post("/api/ebay/connection/disconnect"));
  check.expect_all_match();
}

TEST_F(Connection, StatesAreCheckedAgainstTheLatestNonce) {
  configure_app();
  fake_.on("POST " + kToken, json({{"access_token", "A1"}}));
  auto first = query_of(ebay_oauth::consent_url("https://shop/x"))["state"];
  // The return address is cut to 200 characters inside the state; here 50 of the 250 are dropped.
  auto second = query_of(ebay_oauth::consent_url(std::string(250, 'r')))["state"];
  EXPECT_EQ(decode_state(second)["r"], std::string(200, 'r'));
  EXPECT_FALSE(decode_state(query_of(ebay_oauth::consent_url(std::nullopt))["state"]).contains("r"));
  // Each consent_url call replaces the stored nonce, including the one just above without a return
  // address. The valid state must therefore come from the last call before the cases run.
  second = query_of(ebay_oauth::consent_url(""))["state"];

  struct Case {
    std::string code;
    std::optional<std::string> state;
    std::string message;  // empty: accepted
  };
  // The accepted row has to stay last, because success uses up the nonce. That it still passes
  // also shows that the refused rows before it left the nonce in place.
  const std::vector<Case> cases = {
      {"CODE", first, kRefused},                                   // replaced by a later request
      {"CODE", state_with(Json::array({1})), kRefused},            // not an object
      {"CODE", state_with({{"x", 1}}), kRefused},                  // no nonce
      {"CODE", state_with({{"n", ""}}), kRefused},                 // empty nonce
      {"CODE", "%%%not-base64", kRefused},
      {"code=&state=" + second, std::nullopt, "No authorization code found in what was pasted."},
      {"   ", std::nullopt, "No authorization code found in what was pasted."},
      {"code=C1&state=" + first, std::nullopt, kRefused},          // pasted state, no "?"
      {"code=C1&state=" + first, second, ""},                      // the argument wins
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code + " / " + k.state.value_or("(none)"));
    // Stays empty when nothing is thrown, which is what the accepted row expects.
    std::string got;
    try {
      ebay_oauth::exchange_code(k.code, k.state);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, k.message);
  }
  // The nonce is gone now; a bare code with no state still passes.
  EXPECT_EQ(secrets_repo::get_secret("ebay_oauth_state"), "");
  EXPECT_NO_THROW(ebay_oauth::exchange_code("BARE"));

  fake_.on("POST " + kToken, {500, std::string(400, 'x')});
  try {
    ebay_oauth::exchange_code("BARE");
    FAIL();
  } catch (const std::runtime_error& e) {
    // Only the first 300 of the 400 characters in eBay's reply are quoted.
    EXPECT_EQ(std::string(e.what()), "eBay token exchange failed (500): " + std::string(300, 'x'));
  }
  // A failed exchange leaves the token from the earlier successful one in place.
  EXPECT_EQ(stored_token()["access_token"], "A1");
}

TEST_F(Connection, PastedTextsYieldTheirCodeAndState) {
  struct Case {
    std::string text, code;
    std::optional<std::string> state;
  };
  // A '+' depends on the form of the text. In a bare code it is kept, so "a+b%2B" gives "a+b+",
  // while in a query it means a space, so "code=A+B" gives "A B". Likewise "#abc" belongs to a
  // bare code, but "#frag" is cut from an address.
  const std::vector<Case> cases = {
      {"  v^1.1#abc  ", "v^1.1#abc", std::nullopt},
      {"v%5E1.1%23abc", "v^1.1#abc", std::nullopt},
      {"a+b%2B", "a+b+", std::nullopt},
      {"https://x/y?code=v%5E1&state=S1#frag", "v^1", "S1"},
      {"code=A+B&state=S2", "A B", "S2"},
      {"https://x/?state=S3&code=", "", "S3"},
  };
  for (const auto& k : cases) {
    auto p = ebay_oauth::parse_pasted(k.text);
    EXPECT_EQ(p.code, k.code) << k.text;
    EXPECT_EQ(p.state, k.state) << k.text;
  }
  EXPECT_EQ(ebay_oauth::parse_pasted(std::nullopt).code, "");
}

TEST_F(Connection, TheApplicationTokenIsCachedPerEnvironment) {
  EXPECT_EQ(ebay_oauth::app_access_token(), std::nullopt);  // no keyset: no call
  EXPECT_TRUE(fake_.calls().empty());
  configure_app();
  fake_.on("POST " + kToken, {503, "down"});
  // A failed request gives no token and isn't cached, so the next call asks eBay again.
  EXPECT_EQ(ebay_oauth::app_access_token(), std::nullopt);
  fake_.on("POST " + kToken, json({{"access_token", "APP-S"}, {"expires_in", 7200}}));
  EXPECT_EQ(ebay_oauth::app_access_token(), "APP-S");
  EXPECT_EQ(fake_.calls("POST " + kToken).back().body,
            "grant_type=client_credentials&scope=https%3A%2F%2Fapi.ebay.com%2Foauth%2Fapi_scope");
  setting("ebay_environment", "PRODUCTION");
  fake_.on("POST " + kToken, json({{"access_token", "APP-P"}}));
  EXPECT_EQ(ebay_oauth::app_access_token(), "APP-P");
  setting("ebay_environment", "sandbox");
  // The fake would now answer APP-P, so getting APP-S proves that the sandbox token survived the
  // switch to production and back.
  EXPECT_EQ(ebay_oauth::app_access_token(), "APP-S");
  // The three are the 503, the sandbox token and the production token; the return to sandbox made
  // no request.
  EXPECT_EQ(fake_.calls("POST " + kToken).size(), 3u);
}

TEST_F(Connection, ConfigurationReadsTrimmedValuesAndTheEnvironment) {
  // Case is ignored and "prod-x" counts as production, but a leading space or an empty value gives
  // sandbox.
  for (auto [saved, want] : std::vector<std::pair<std::string, std::string>>{
           {"PRODUCTION", "production"}, {"prod-x", "production"}, {" production", "sandbox"}, {"", "sandbox"}}) {
    setting("ebay_environment", saved);
    EXPECT_EQ(ebay_config::environment(), want) << saved;
  }
  // The address override set by the fixture applies although the environment is sandbox at this
  // point.
  EXPECT_EQ(ebay_config::endpoints().api, fake_.url());
  // The RuName and cert id are both present below, so the blank app id alone makes the keyset
  // incomplete.
  setting("ebay_app_id", "   ");
  setting("ebay_ru_name", "R");
  // No cert id is stored, so it is read from the environment variable, and trimmed.
  testing::ScopedEnv cert("EBAY_CERT_ID", " C ");
  EXPECT_EQ(ebay_config::cert_id(), "C");
  EXPECT_FALSE(ebay_config::is_app_configured());
  setting("ebay_return_policy_id", "  ");
  // A setting of only spaces counts as missing, so all four are still listed.
  EXPECT_EQ(ebay_config::selling_setup_missing().size(), 4u);
  // Being connected means only that a record is stored. Reading a token also has to parse it, and
  // an unreadable record gives no token instead of an exception.
  secrets_repo::set_secret("ebay_oauth_token", "not json");
  EXPECT_TRUE(ebay_config::is_connected());
  EXPECT_EQ(ebay_oauth::valid_access_token(), std::nullopt);
}

}  // namespace
}  // namespace corvance::ebay_test
