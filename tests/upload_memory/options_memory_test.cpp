// The eBay selling set-up's options cost bounded memory whatever eBay
// sends: each of the four Sell API lists is read against its cap, walked
// where it lies, and of its records only the ids and names are kept,
// written straight into the answer, whose growth is reserved first. Forty
// at once, from two admins, against the real server and an eBay on
// loopback answering each list just under its cap.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/ebay/selling_options.h"
#include "support/loopback_server.h"
#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

// A Sell API list of records as eBay writes them, as many as fit just
// under the cap.
std::string list_reply(const char* list, const char* id_key) {
  std::string out = std::string(R"({"total":0,")") + list + R"(":[)";
  const std::string end = "]}";
  for (long long i = 0;; ++i) {
    std::string record = std::string(i ? "," : "") + R"({"name":"Policy )" + std::to_string(i) +
                         R"( - ground shipping, handled in one business day, insured","marketplaceId":"EBAY_US",)"
                         R"("categoryTypes":[{"name":"ALL_EXCLUDING_MOTORS_VEHICLES","default":true}],)"
                         R"("description":"What the shop ships with, and how it is packed and handled.",")" +
                         id_key + R"(":")" + std::to_string(6100000000000LL + i) + R"("})";
    if (out.size() + record.size() + end.size() > ebay_options::kMostListReply - 64) break;
    out += record;
  }
  return out + end;
}

class OptionsFlood : public MemoryFlood {
 protected:
  void SetUp() override {
    auto json = [](httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); };
    ebay_.http.Post("/identity/v1/oauth2/token", [json](const httplib::Request&, httplib::Response& res) {
      json(res, R"({"access_token":"USER-TOKEN","expires_in":7200,"refresh_token":"REFRESH",)"
                R"("refresh_token_expires_in":47304000})");
    });
    const struct {
      const char* path;
      const char* list;
      const char* id_key;
    } lists[] = {{"/sell/account/v1/fulfillment_policy", "fulfillmentPolicies", "fulfillmentPolicyId"},
                 {"/sell/account/v1/payment_policy", "paymentPolicies", "paymentPolicyId"},
                 {"/sell/account/v1/return_policy", "returnPolicies", "returnPolicyId"},
                 {"/sell/inventory/v1/location", "locations", "merchantLocationKey"}};
    for (const auto& l : lists) {
      replies_.push_back(list_reply(l.list, l.id_key));
      ebay_.http.Get(l.path, [json, body = replies_.back()](const httplib::Request&, httplib::Response& res) {
        json(res, body);
      });
    }
    ebay_.start();
    api_.emplace("EBAY_API_BASE", ebay_.url().c_str());
    auth_.emplace("EBAY_AUTH_BASE", ebay_.url("/signin").c_str());
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admins_[0] = make_signed_in(db::EmployeeRole::admin);
    admins_[1] = make_signed_in(db::EmployeeRole::admin);
    // Connected as a shop connects, through the server.
    httplib::Client c("127.0.0.1", port_);
    const httplib::Headers auth = {{"Authorization", "Bearer " + admins_[0].token}};
    const auto app = c.Put("/api/ebay/connection/app", auth,
                           R"({"environment":"production","app_id":"APP-1","ru_name":"Shop-RuName","cert_id":"CERT-1"})",
                           "application/json");
    ASSERT_TRUE(app && app->status == 200) << (app ? app->body : "no answer");
    const auto code = c.Post("/api/ebay/connection/exchange", auth, R"({"code":"CODE"})", "application/json");
    ASSERT_TRUE(code && code->status == 200) << (code ? code->body : "no answer");
  }
  std::vector<std::string> lookups() const {
    std::vector<std::string> out;
    for (int i = 0; i < kAtOnce; ++i)
      out.push_back("GET /api/ebay/selling-setup/options HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " +
                    admins_[i % 2].token + "\r\nConnection: close\r\n\r\n");
    return out;
  }

  LoopbackServer ebay_;
  std::vector<std::string> replies_;
  std::optional<ScopedEnv> api_, auth_;
  SignedIn admins_[2];
};

TEST_F(OptionsFlood, FortyAtOnceWithEveryListAtItsCapStayBounded) {
  const std::vector<std::string> flood = lookups();
  {
    RawConnection c(port_);
    c.write(flood[0]);
    const TestResponse one = c.read_response();
    ASSERT_EQ(one.status, 200) << one.body;
    const auto answer = nlohmann::json::parse(one.body);
    for (const char* list : {"fulfillment_policies", "payment_policies", "return_policies", "locations"})
      EXPECT_GT(answer[list].size(), 10000u) << list;
    EXPECT_EQ(answer["locations"][0], nlohmann::json({{"id", "6100000000000"},
                                                      {"name", "Policy 0 - ground shipping, handled in one "
                                                               "business day, insured"}}));
  }
  const std::uint64_t idle = quiet_rss();
  std::vector<const std::string*> at_once;
  for (const auto& r : flood) at_once.push_back(&r);
  EXPECT_GT(run_rounds(at_once, idle, "selling options"), 0);
}

}  // namespace
}  // namespace corvance::testing
