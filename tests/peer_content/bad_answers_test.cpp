// Outside services that answer wrongly, each on a loopback fake and reached
// through the routes over the socket: what a peer sends that can't be used is
// that peer's failure, said in a sentence naming it, and costs nothing
// else: no 500, no 400 blaming the clerk, nothing stored half.
#include <string>

#include "db/repository/ebay_repo.h"
#include "db/repository/item_photo_repo.h"
#include "db/repository/settings_repo.h"
#include "ebay/fixtures.h"
#include "leads/fixtures.h"
#include "sms/fixtures.h"
#include "integrations/kitco/fetcher.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using Json = nlohmann::ordered_json;
using ebay_test::Answer;
using ebay_test::kToken;

std::string deep_json(std::size_t levels) {
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}
const std::string kDigits400(400, '7');
const std::string kNotConnected =
    "eBay is not connected \xE2\x80\x94 connect the shop's eBay account on the Integrations page.";
const std::string kUnreachable = "eBay cut its reply short.";
const std::string kNotJson = "eBay's answer could not be read: it is not JSON.";
const std::string kTooDeep = "eBay's answer could not be read: its JSON nests too deep.";
const std::string kOutOfRange = "eBay's answer could not be read: it holds a number out of range.";
const std::string kLifetime =
    "eBay's token answer could not be used: its lifetime (expires_in) is not a number of seconds between 1 "
    "and a year.";
std::string unavailable(int status) {
  return "eBay's sign-in service is unavailable (HTTP " + std::to_string(status) +
         "). The shop's eBay connection is kept; try again in a few minutes.";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- eBay

const std::string kInventory = "PUT /sell/inventory/v1/inventory_item/item-1";
const std::string kFindOffer = "GET /sell/inventory/v1/offer";
const std::string kNewOffer = "POST /sell/inventory/v1/offer";
const std::string kPublish = "POST /sell/inventory/v1/offer/OF-1/publish";

class EbayAnswers : public ebay_test::EbayDb {
 protected:
  testing::TestClient c_;
  db::Item ring_;
  long long listing_ = 0;

  void SetUp() override {
    EbayDb::SetUp();
    if (IsSkipped()) return;
    testing::sign_in(c_, db::EmployeeRole::admin);
    configure_app();
    complete_setup();
    ring_ = item({.description = "14k ring", .condition = db::ItemCondition::good});
    ASSERT_EQ(ring_.id, 1);  // the SKU below
    listing_ = ebay_repo::upsert_draft(ring_.id, {{"title", "14k Gold Ring"},
                                                  {"ebay_category", "164332 - Rings"},
                                                  {"suggested_price", 50}})
                   .id;
    fake_.on(kInventory, {204, ""});
    fake_.on(kFindOffer, ebay_test::json({{"offers", Json::array()}}));
    fake_.on(kNewOffer, ebay_test::json({{"offerId", "OF-1"}}, 201));
    fake_.on(kPublish, ebay_test::json({{"listingId", "L-9"}}));
  }

  // A record whose access token has run out, so the next look-up refreshes.
  static void connect_expired() {
    secrets_repo::set_secret("ebay_oauth_token",
                             Json{{"access_token", "OLD"}, {"refresh_token", "REFRESH-1"}, {"_obtained_at", 0}}.dump());
  }
  testing::TestResponse publish() {
    return c_.post("/api/ebay/listings/" + std::to_string(listing_) + "/publish");
  }
};

// Each kind of wrong answer, from the token refresh and from each Sell API
// step: a 502 whose sentence names eBay, the failure audited, the draft and
// the stored token as they were.
TEST_F(EbayAnswers, PublishAnswersEbaysFailureAs502) {
  struct Case {
    std::string name, key;
    Answer answer;
    std::string detail;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"token: not JSON", "POST " + kToken, {200, "<html>Service Unavailable</html>", "text/html"}, kNotJson},
      {"token: empty", "POST " + kToken, {200, ""},
       "eBay's token answer could not be used: it holds no access token."},
      {"token: cut short", "POST " + kToken, {200, R"({"access_token":"NEW","exp)", "application/json", true},
       kUnreachable},
      {"token: expires_in 1e400", "POST " + kToken, {200, R"({"access_token":"NEW","expires_in":1e400})"},
       kOutOfRange},
      {"token: expires_in of 400 digits", "POST " + kToken,
       {200, R"({"access_token":"NEW","expires_in":)" + kDigits400 + "}"}, kOutOfRange},
      {"token: expires_in 1e300", "POST " + kToken, {200, R"({"access_token":"NEW","expires_in":1e300})"},
       kLifetime},
      {"token: expires_in negative", "POST " + kToken, {200, R"({"access_token":"NEW","expires_in":-5})"},
       kLifetime},
      {"token: expires_in not a number", "POST " + kToken,
       {200, R"({"access_token":"NEW","expires_in":"soon"})"}, kLifetime},
      {"token: nested 10,000 deep", "POST " + kToken, {200, deep_json(10000)}, kTooDeep},
      {"token: 500", "POST " + kToken, {500, "<html>oops</html>", "text/html"}, unavailable(500)},
      {"token: 429", "POST " + kToken, {429, R"({"error":"rate limited"})"}, unavailable(429)},
      // Only a refusal of the token means the shop must connect again.
      {"token: invalid_grant", "POST " + kToken, {400, R"({"error":"invalid_grant"})"}, kNotConnected},
      {"inventory item: cut short", kInventory, {200, "{\"warn", "application/json", true}, kUnreachable},
      {"offer look-up: nested 10,000 deep", kFindOffer, {200, deep_json(10000)}, kTooDeep},
      {"offer: 201 not JSON", kNewOffer, {201, "Created", "text/plain"}, kNotJson},
      {"offer: cut short", kNewOffer, {201, R"({"offerId":"OF)", "application/json", true}, kUnreachable},
      {"publish: 200 not JSON", kPublish, {200, "<ok/>", "text/xml"}, kNotJson},
      {"publish: 1e400", kPublish, {200, R"({"listingId":1e400})"}, kOutOfRange},
      {"publish: an id too long to keep", kPublish, ebay_test::json({{"listingId", std::string(65, '9')}}),
       "eBay's publish answer could not be used: its listing id is longer than 64 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool token = c.key == "POST " + kToken;
    if (token)
      connect_expired();
    else
      connect();
    const Json token_before = stored_token();
    fake_.then(c.key, c.answer);
    const std::size_t failures = audits("ebay.publish_failed").size();

    auto r = publish();
    ASSERT_EQ(r.status, 502) << r.body;
    if (c.detail.ends_with(": "))
      EXPECT_TRUE(starts_with(r.detail(), c.detail)) << r.detail();
    else
      EXPECT_EQ(r.detail(), c.detail);
    auto failed = audits("ebay.publish_failed");
    ASSERT_EQ(failed.size(), failures + 1);
    EXPECT_EQ(failed.back().detail, "eBay publish failed for item #1: " + r.detail());
    EXPECT_EQ(ebay_repo::get_draft(listing_)->status, "draft");
    EXPECT_EQ(stored_token(), token_before);
  }
  // The same road with eBay answering properly publishes.
  connect();
  auto ok = publish();
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["ebay_item_id"], "L-9");
}

// The other routes that call eBay answer its failure with a sentence naming
// eBay, never as a 500: 502, but the code exchange's 400, which every failed
// exchange answers.
TEST_F(EbayAnswers, OtherRoutesAnswerEbaysFailureNamingEbay) {
  struct Case {
    std::string name, method, path;
    Json body;
    Answer token;
    std::string detail;
    int status = 502;
  };
  const Case cases[] = {
      {"exchange: token answer not JSON", "POST", "/api/ebay/connection/exchange", {{"code", "C-1"}},
       {200, "<html></html>", "text/html"}, kNotJson, 400},
      {"exchange: token answer nested deep", "POST", "/api/ebay/connection/exchange", {{"code", "C-1"}},
       {200, deep_json(10000)}, kTooDeep, 400},
      {"exchange: expires_in 400 digits", "POST", "/api/ebay/connection/exchange", {{"code", "C-1"}},
       {200, R"({"access_token":"NEW","expires_in":)" + kDigits400 + "}"}, kOutOfRange, 400},
      {"policies: refresh 503", "GET", "/api/ebay/selling-setup/options", nullptr, {503, ""}, unavailable(503)},
      {"eBay draft: refresh not JSON", "POST", "/api/ebay/items/1/generate?source=ebay", nullptr,
       {200, "nope", "text/plain"}, kNotJson},
  };
  setting("ebay_environment", "production");  // where eBay's drafts run
  item_photo_repo::add_photo(ring_.id, "jpeg bytes", "image/jpeg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect_expired();
    const Json token_before = stored_token();
    fake_.then("POST " + kToken, c.token);
    auto r = c.method == "GET" ? c_.get(c.path) : c_.post(c.path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(stored_token(), token_before);
  }
  // A policy list that is no JSON is eBay's failure too, not an empty list.
  connect();
  fake_.then("GET /sell/account/v1/fulfillment_policy", {200, "<html/>", "text/html"});
  auto r = c_.get("/api/ebay/selling-setup/options");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.detail(), kNotJson);
}

// ---- the Claude writer's price

// A price Claude got wrong is not kept, and the answer says so; the rest of
// the draft is stored as written.
TEST_F(EbayAnswers, ADraftKeepsAllButAPriceItCannotKeep) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk");
  const std::string lead = "The suggested price ";
  const std::string too_large = " was not kept: it is more than 99,999,999.99.";
  const std::string not_above_zero = " was not kept: it is not a price above zero.";
  struct Case {
    std::string price;  // as it stands in Claude's JSON
    std::string warning;
  };
  const Case cases[] = {
      {"1234567890", lead + "1234567890" + too_large},
      {"\"abc\"", lead + "abc was not kept: it is not a number."},
      {kDigits400, lead + std::string(40, '7') + too_large},
      {"\"" + kDigits400 + "\"", lead + std::string(40, '7') + too_large},
      {"1e400", lead + "1e400" + too_large},
      {"-2.5E+400", lead + "-2.5E+400" + too_large},
      {"0.0002e312", lead + "0.0002e312" + too_large},
      {"-5", lead + "-5" + not_above_zero},
      {"0", lead + "0" + not_above_zero},
      {"0.004", lead + "0.004" + not_above_zero},
      {"{}", lead + "{} was not kept: it is not a number."},
  };
  const std::string path = "/api/ebay/items/" + std::to_string(ring_.id) + "/generate?source=claude";
  auto says = [&](const std::string& price) {
    const std::string text = R"({"title":"Gold Ring","ebay_category":"Rings","condition":"","description":"Solid.",)"
                             R"("item_specifics":[{"name":"Metal","value":"Gold"}],"keywords":["ring"],)"
                             R"("suggested_price_usd":)" + price + "}";
    fake_.on("POST /anthropic/v1/messages", ebay_test::json({{"content", {{{"type", "text"}, {"text", text}}}}}));
  };
  item_photo_repo::add_photo(ring_.id, "jpeg bytes", "image/jpeg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price.substr(0, 20));
    says(c.price);
    auto r = c_.post(path);
    ASSERT_EQ(r.status, 200) << r.body;
    Json d = r.json();
    EXPECT_EQ(d["title"], "Gold Ring");
    EXPECT_EQ(d["description"], "Solid.");
    EXPECT_EQ(d["item_specifics"], Json::parse(R"([{"name":"Metal","value":"Gold"}])"));
    EXPECT_EQ(d["suggested_price"], 50.0);  // the draft's earlier price stays
    EXPECT_EQ(d["warning"], c.warning);
    EXPECT_EQ(ebay_repo::get_draft(listing_)->suggested_price, Decimal("50.00"));
  }
  says("19.99");
  auto good = c_.post(path);
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.json()["suggested_price"], 19.99);
  EXPECT_EQ(good.json()["warning"], nullptr);
  // An employee's own price out of range is still the employee's to fix.
  auto edit = c_.patch("/api/ebay/listings/" + std::to_string(listing_), {{"suggested_price", 1234567890}});
  EXPECT_EQ(edit.status, 400);
}

// ---- GoldAPI

class SpotAnswers : public testing::ShopDbTest {
 protected:
  ebay_test::FakeEbay goldapi_;  // answers any path as told
  testing::ScopedEnv base_{"GOLDAPI_BASE", goldapi_.url("/api").c_str()};
  testing::ScopedEnv key_{"GOLDAPI_KEY", "gold-key"};
  testing::TestClient c_;

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean("spot_prices", {"goldapi_key"});
    testing::sign_in(c_, db::EmployeeRole::associate);
  }
  static long long rows(const std::string& metal) {
    return count("SELECT count(*) FROM spot_prices WHERE metal = '" + metal + "'");
  }
};

// A gold price GoldAPI got wrong is GoldAPI's failure for gold alone: not
// stored, never a buy-offer basis, and the other metals' prices are kept.
TEST_F(SpotAnswers, OneWrongMetalLosesOnlyItself) {
  goldapi_.on("GET /api/XAG/USD", {200, R"({"price": 25.5})"});
  goldapi_.on("GET /api/XPT/USD", {200, R"({"price": "900.1"})"});
  const std::string gold[] = {R"({"price": 12345678})",           R"({"price": -2400.5})",
                              R"({"price": ")" + kDigits400 + "\"}", R"({"price": )" + kDigits400 + "}",
                              R"({"price": 1e400})",              R"({"price": "abc"})",
                              R"({"price": 0.00001})",            deep_json(10000)};
  long long silver = 0;
  for (const auto& body : gold) {
    SCOPED_TRACE(body.substr(0, 30));
    goldapi_.then("GET /api/XAU/USD", {200, body});
    auto r = c_.post("/api/spot/fetch");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"reason", "Spot prices updated."},
                              {"prices", {{"silver", 25.5}, {"platinum", 900.1}}}}));
    EXPECT_EQ(rows("gold"), 0);
    EXPECT_EQ(rows("silver"), ++silver);
    EXPECT_EQ(rows("platinum"), silver);
  }
  auto calc = c_.get("/api/spot/calc?weight_grams=10&purity=0.585");
  EXPECT_EQ(calc.json(), (Json{{"error", "No spot price available. Fetch first."}}));
}

// ---- Twilio and textbee

class SmsAnswers : public sms_test::SmsDb {
 protected:
  testing::TestClient c_;
  void SetUp() override {
    SmsDb::SetUp();
    if (IsSkipped()) return;
    testing::sign_in(c_, db::EmployeeRole::manager);
  }
};

// A provider's error page or message of tens of KiB (within the reply cap) is
// kept as its first 300 characters, in the message row and in the answer
// alike; past the cap it is the provider's failure, with nothing of it kept.
TEST_F(SmsAnswers, AProvidersErrorIsStoredCut) {
  const std::string page = "<html>" + std::string(48 * 1024, 'x') + "</html>";
  const std::string huge = "<html>" + std::string(10 * 1024 * 1024, 'x') + "</html>";
  const std::string words(40 * 1024, 'w');
  testing::FakeTextbee textbee;
  testing::ScopedEnv textbee_key("TEXTBEE_API_KEY", "tb-key");
  setting("textbee_base_url", textbee.base());
  struct Case {
    std::string provider;
    int status;
    std::string reply, error;
  };
  const Case cases[] = {
      {"twilio", 500, page, "HTTP 500: " + page.substr(0, 300)},
      {"twilio", 400, Json{{"code", 21211}, {"message", words}}.dump(), "HTTP 400: [21211] " + words.substr(0, 300)},
      {"textbee", 500, Json{{"message", words}}.dump(), "HTTP 500: " + words.substr(0, 300)},
      {"textbee", 502, page, "HTTP 502: " + page.substr(0, 300)},
      {"twilio", 500, huge, "Twilio sent a reply too large to read"},
  };
  const db::Loan due = loan(texter(), utc_now() - std::chrono::days(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.status));
    setting("sms_provider", c.provider);
    if (c.provider == "twilio")
      twilio_.answer(c.status, c.reply);
    else
      textbee.answer(c.status, c.reply);
    auto r = c_.post("/api/sms/loans/" + std::to_string(due.id) + "/remind");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()["status"], "failed");
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_EQ(messages().back().error, c.error);
  }
}

// ---- LeadsOnline

class LeadsAnswers : public leads_test::LeadsDb {
 protected:
  testing::TestClient c_;
  void SetUp() override {
    LeadsDb::SetUp();
    if (IsSkipped()) return;
    testing::sign_in(c_, db::EmployeeRole::admin);
  }
};

// A redirect is answered as LeadsOnline's, status named, as other non-200s
// are; it is not followed (the password stays with the endpoint).
TEST_F(LeadsAnswers, ARedirectIsNamedAsSuch) {
  fake_.answer({302, ""});
  auto r = c_.post("/api/leads/connection/test");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(r.json()["error"], "HTTP 302: LeadsOnline redirected the request instead of answering it.");
  EXPECT_EQ(fake_.calls(), 1u);
}

}  // namespace
}  // namespace corvance
