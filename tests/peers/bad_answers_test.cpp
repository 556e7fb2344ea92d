// Every outside client of the shop against a peer answering badly in each
// named way: each reports its own peer's failure in its own result shape,
// in bounded time, and no reply is held whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/ai/ebay_lister.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/offsite.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/media.h"
#include "integrations/http_client.h"
#include "integrations/kitco/fetcher.h"
#include "integrations/leads/soap_client.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"
#include "support/bad_peer.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using Way = BadPeer::Way;

// The gold price client prints its failure and answers no price.
std::string gold_price_failure() {
  ::testing::internal::CaptureStdout();
  const auto price = fetcher::fetch_spot_price("gold");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (price) return "a price was kept";
  const std::string tag = "GoldAPI error for gold: ";
  const auto at = printed.find(tag);
  return at == std::string::npos ? printed : printed.substr(at, printed.find('\n', at) - at);
}

class BadAnswers : public ShopDbTest, public ::testing::WithParamInterface<Way> {
 protected:
  BadPeer peer{GetParam()};
  ScopedEnv gold_base{"GOLDAPI_BASE", peer.url().c_str()}, gold_key{"GOLDAPI_KEY", "k"};
  ScopedEnv ai_base{"ANTHROPIC_BASE_URL", peer.url().c_str()}, ai_key{"ANTHROPIC_API_KEY", "k"};
  ScopedEnv ebay_base{"EBAY_API_BASE", peer.url().c_str()};
  ScopedEnv twilio_base{"TWILIO_API_BASE", peer.url("/2010-04-01").c_str()},
      twilio_sid{"TWILIO_ACCOUNT_SID", "AC1"}, twilio_token{"TWILIO_AUTH_TOKEN", "t"},
      twilio_from{"TWILIO_FROM_NUMBER", "+15550000000"};
  ScopedEnv textbee_key{"TEXTBEE_API_KEY", "k"};
  ShortBounds short_bounds;
  fs::path dir = fresh_scratch_dir("bad-answers");

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    std::vector<std::string> settings = {"goldapi_key", "ebay_environment", "textbee_base_url",
                                         "anthropic_model"};
    for (const char* s : {"anthropic_api_key", "twilio_account_sid", "twilio_auth_token",
                          "twilio_from_number", "textbee_api_key", "textbee_device_id"})
      settings.push_back(secrets_repo::row_key(s));
    start_clean("sms_messages", settings);
    settings_repo::set_setting("textbee_base_url", peer.url());
    fs::create_directories(dir);
    backup_engine::set_backup_dir(dir.string());
    std::ofstream(dir / "shop_2024-01-01_000000.sql.gz") << "pretend gzip bytes";
    offsite::set_config({.enabled = true,
                         .endpoint = peer.url(),
                         .bucket = "shop-bucket",
                         .access_key = "AK",
                         .secret_key = "SK",
                         .region = "us-west-001",
                         .encryption_key = "pass phrase"});
  }
  void TearDown() override {
    offsite::set_config(offsite::Config{});
    backup_engine::set_backup_dir(std::nullopt);
    ShopDbTest::TearDown();
  }
};

TEST_P(BadAnswers, EachClientReportsItsPeersFailure) {
  const soap_client::LeadsCreds leads{
      .store_id = "1", .username = "u", .password = "s3cret-pw", .endpoint = peer.url()};
  expect_peer_failures(
      GetParam(),
      {{"The gold price service", gold_price_failure},
       {"Anthropic",
        [] {
          return thrown<ebay_common::ServiceCallError>([] {
            ebay_lister::generate_listing({{"\xFF\xD8 photo", "image/jpeg"}}, {}, std::nullopt);
          });
        }},
       {"eBay",
        [] {
          return thrown<ebay_common::ServiceCallError>(
              [] { ebay_media::upload_image("\xFF\xD8 photo", "image/jpeg", "token"); });
        }},
       {"Twilio", [] { return twilio_client::send_sms("+15551234567", "Your loan is due").error; }},
       {"The textbee gateway",
        [] { return textbee_client::send_sms("+15551234567", "Your loan is due").error; }},
       {"LeadsOnline", [&] { return soap_client::check_login(leads)["error"].get<std::string>(); }},
       {"The off-site storage service", [] {
          return offsite::push_to_offsite("shop_2024-01-01_000000.sql.gz")["reason"]
              .get<std::string>();
        }}});
}

// The integrations page's connection checks, over the socket: a peer's bad
// answer is a failed check naming that peer, never the route's own error.
TEST_P(BadAnswers, ConnectionChecksAnswerThePeersFailure) {
  ScopedEnv leads_url("LEADS_SANDBOX_URL", peer.url("/ticketWS.asmx").c_str());
  const std::string token = make_signed_in(db::EmployeeRole::admin).token;
  auto check = [&token](const std::string& route, const char* service,
                        nlohmann::ordered_json body) {
    return PeerCall{service, [token, route, body] {
                      const auto r = TestClient().with_token(token).post(
                          "/api/integrations/" + route + "/test", body);
                      if (r.status != 200)
                        return "HTTP " + std::to_string(r.status) + ": " + r.body;
                      return r.json().value("error", std::string("no failure"));
                    }};
  };
  const std::vector<PeerCall> calls = {
      check("anthropic", "Anthropic", {{"api_key", "k"}}),
      check("twilio", "Twilio", {{"account_sid", "AC1"}, {"auth_token", "t"}}),
      check("textbee", "The textbee gateway", {{"api_key", "k"}}),
      check("leads", "LeadsOnline",
            {{"store_id", "1"},
             {"username", "u"},
             {"password", "s3cret-pw"},
             {"environment", "sandbox"}})};
  expect_peer_failures(GetParam(), calls);
}

// A reply past the cap its call reads against, though far under the 8 MB
// an API call may hold: a token, a text's receipt, a price, a check's
// answer are tens of KiB at most, so 300 KiB is the peer's failure, named
// in the route's own answer, over the socket, never our 500 nor a success.
class RepliesPastTheirCap : public ShopDbTest {
 protected:
  static constexpr std::size_t kPast = 300u << 10;
  BadPeer peer{Way::too_large_unannounced, kPast};
  ScopedEnv gold_base{"GOLDAPI_BASE", peer.url().c_str()}, gold_key{"GOLDAPI_KEY", "k"};
  ScopedEnv ai_base{"ANTHROPIC_BASE_URL", peer.url().c_str()};
  ScopedEnv ebay_api{"EBAY_API_BASE", peer.url().c_str()};
  ScopedEnv twilio_base{"TWILIO_API_BASE", peer.url("/2010-04-01").c_str()},
      twilio_sid{"TWILIO_ACCOUNT_SID", "AC1"}, twilio_token{"TWILIO_AUTH_TOKEN", "t"},
      twilio_from{"TWILIO_FROM_NUMBER", "+15550000000"};
  ScopedEnv leads_url{"LEADS_SANDBOX_URL", peer.url("/ticketWS.asmx").c_str()};
  ScopedEnv cert_env{"EBAY_CERT_ID", nullptr}, at_rest_key{"DOC_ENCRYPTION_KEY", "replies test at-rest key"};
  ShortBounds short_bounds;

  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    std::vector<std::string> settings = {"goldapi_key", "ebay_environment", "textbee_base_url", "ebay_app_id",
                                         "ebay_ru_name"};
    for (const char* s : {"twilio_account_sid", "twilio_auth_token", "twilio_from_number", "ebay_cert_id"})
      settings.push_back(secrets_repo::row_key(s));
    start_clean("sms_messages", settings);
    settings_repo::set_setting("textbee_base_url", peer.url());
    settings_repo::set_setting("ebay_app_id", "APP");
    settings_repo::set_setting("ebay_ru_name", "Ru-Name");
    secrets_repo::set_secret("ebay_cert_id", "CERT");
  }
};

TEST_F(RepliesPastTheirCap, AreThePeersFailureInTheRoutesOwnAnswer) {
  static_assert(kPast < http::kMostApiReply);
  const std::string token = make_signed_in(db::EmployeeRole::admin).token;
  const std::string too_large = " sent a reply too large to read";
  struct Check {
    std::string route, service;
    nlohmann::ordered_json body;
  };
  const Check checks[] = {
      {"anthropic", "Anthropic", {{"api_key", "k"}}},
      {"twilio", "Twilio", {{"account_sid", "AC1"}, {"auth_token", "t"}}},
      {"textbee", "The textbee gateway", {{"api_key", "k"}}},
      {"leads", "LeadsOnline",
       {{"store_id", "1"}, {"username", "u"}, {"password", "pw"}, {"environment", "sandbox"}}}};
  for (const auto& c : checks) {
    const auto r = TestClient().with_token(token).post("/api/integrations/" + c.route + "/test", c.body);
    ASSERT_EQ(r.status, 200) << c.route << ": " << r.body;
    EXPECT_FALSE(r.json().value("ok", true)) << c.route;
    EXPECT_NE(r.json().value("error", std::string()).find(c.service + too_large), std::string::npos)
        << c.route << ": " << r.body;
  }
  // The code exchange answers every failed exchange as a refused code
  // naming eBay; the price fetch as no price fetched.
  const auto exchange = TestClient().with_token(token).post("/api/ebay/connection/exchange", {{"code", "C"}});
  EXPECT_EQ(exchange.status, 400) << exchange.body;
  EXPECT_NE(exchange.body.find("eBay" + too_large), std::string::npos) << exchange.body;
  const auto spot = TestClient().with_token(token).post("/api/spot/fetch", nlohmann::ordered_json::object());
  ASSERT_EQ(spot.status, 200) << spot.body;
  EXPECT_FALSE(spot.json().value("ok", true)) << spot.body;
  // A text's receipt, as every reminder and notice sends it.
  EXPECT_NE(twilio_client::send_sms("+15551234567", "Your loan is due").error.find("Twilio" + too_large),
            std::string::npos);
}

// A client that sets no bounds of its own still gets a reply cap and a
// deadline; an upload that a peer takes and never answers ends at the wait
// for its answer.
TEST(HttpBounds, ARequestWithoutBoundsOfItsOwnIsStillBounded) {
  ShortBounds short_bounds;
  struct Case {
    Way way;
    std::string method, body, kind;
  };
  const Case cases[] = {{Way::too_large_unannounced, "GET", "", "reply too large"},
                        {Way::trickle, "GET", "", "read timeout"},
                        {Way::silent, "PUT", std::string(1 << 20, 'x'), "no answer"}};
  for (const auto& c : cases) {
    BadPeer peer(c.way);
    http::Request req;
    req.method = c.method;
    req.url = peer.url("/x");
    req.body = c.body;
    if (c.method == "PUT") req.limits = http::upload(c.body.size());
    const http::Response res = http::send(req);
    EXPECT_FALSE(res.ok) << BadPeer::name(c.way);
    EXPECT_EQ(res.error_kind, c.kind) << BadPeer::name(c.way);
    EXPECT_EQ(peer.requests(), 1) << BadPeer::name(c.way);
  }
}

// An address curl can't parse (a blank or a line break in it) is said to
// be malformed, not to have the wrong scheme.
TEST(HttpAddress, AMalformedAddressIsToldFromAnUnsupportedScheme) {
  struct Case {
    std::string url, kind, sentence;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/a b", "malformed address", "The address of the request to eBay is malformed"},
      {"http://127.0.0.1:1/a\r\nX: y", "malformed address", "The address of the request to eBay is malformed"},
      {"ftp://127.0.0.1:1/a", "unsupported scheme", "eBay's address is not an http or https address"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url = c.url;
    const http::Response res = http::send(req);
    EXPECT_FALSE(res.ok) << c.url;
    EXPECT_EQ(res.error_kind, c.kind) << c.url;
    EXPECT_EQ(http::failure_sentence("eBay", res), c.sentence) << c.url;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, BadAnswers, ::testing::ValuesIn(BadPeer::kWays),
                         BadPeer::TestName());

}  // namespace
}  // namespace corvance::testing
