// The connection checks of the integrations page against a loopback fake
// answering 200, 401 and 500, and one that never answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "../settings/helpers.h"
#include "db/repository/audit_repo.h"
#include "integrations/ai/anthropic_config.h"
#include "integrations/leads/soap_client.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"
#include "support/answer_check.h"
#include "support/loopback_server.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using Json = nlohmann::ordered_json;

// A fake answering every request with the status and body set last, or
// sleeping past any client time-out. Its server stops first when it goes,
// so no request still being answered reads what is destroyed after it.
class FakePeer {
 public:
  FakePeer() {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      if (hang_) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.http.Get(".*", handler);
    server_.http.Post(".*", handler);
    server_.start();
  }
  ~FakePeer() { server_.stop(); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    hang_ = false;
  }
  void hang() { hang_ = true; }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::atomic<bool> hang_{false};
  testing::LoopbackServer server_;
};

class ChecksTest : public testing::SettingsDbTest {
 protected:
  void SetUp() override {
    SettingsDbTest::SetUp();
    if (IsSkipped()) return;
    env_.set("TWILIO_API_BASE", peer_.url())
        .set("ANTHROPIC_BASE_URL", peer_.url())
        .set("TEXTBEE_BASE_URL", peer_.url())
        .set("LEADS_SANDBOX_URL", peer_.url() + "/ticketWS.asmx");
  }
  FakePeer peer_;
};

TEST_F(ChecksTest, EachCheckReportsSuccessRefusalAndServerError) {
  using Check = std::function<Json(double)>;
  struct Service {
    const char* name;
    Check check;
    std::string ok_body;
    std::string ok_detail;
    std::string refused;
  };
  soap_client::LeadsCreds leads{"S1", "user", "pw", "sandbox", peer_.url() + "/ticketWS.asmx"};
  const Service services[] = {
      {"twilio", [](double t) { return twilio_client::verify("AC1", "tok", t); },
       R"({"friendly_name":"Main"})", "Account verified (Main).",
       "Authentication failed \xE2\x80\x94 SID or Auth Token is invalid."},
      {"textbee", [](double t) { return textbee_client::verify("key", std::nullopt, t); },
       R"({"data":[{"brand":"Pixel"},{"model":"A5"}]})", "2 device(s) registered (Pixel, A5).",
       "Authentication failed \xE2\x80\x94 the API key is invalid."},
      {"anthropic", [](double t) { return anthropic_config::verify("sk-1", nullptr, t); },
       R"({"data":[{"id":"claude-x"}]})", "Key valid (reached claude-x).",
       "Authentication failed \xE2\x80\x94 the API key is invalid or revoked."},
  };
  for (const auto& s : services) {
    peer_.answer(200, s.ok_body);
    EXPECT_EQ(s.check(5), (Json{{"ok", true}, {"detail", s.ok_detail}})) << s.name;
    peer_.answer(401, R"({"error":"nope"})");
    EXPECT_EQ(s.check(5), (Json{{"ok", false}, {"error", s.refused}})) << s.name;
    peer_.answer(500, "boom");
    Json failed = s.check(5);
    EXPECT_EQ(failed["ok"], false) << s.name;
    EXPECT_NE(failed["error"].get<std::string>().find("500"), std::string::npos) << s.name;
    peer_.hang();
    Json slow = s.check(0.3);
    EXPECT_EQ(slow["ok"], false) << s.name;
    EXPECT_FALSE(slow["error"].get<std::string>().empty()) << s.name;
  }

  const std::string ok_xml =
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><CheckLoginResponse><CheckLoginResult><errorCode>0</errorCode><errorResponse/>"
      "</CheckLoginResult></CheckLoginResponse></soap:Body></soap:Envelope>";
  peer_.answer(200, ok_xml);
  EXPECT_EQ(soap_client::check_login(leads, 5)["ok"], true);
  peer_.answer(401, "denied");
  EXPECT_EQ(soap_client::check_login(leads, 5)["error"], "HTTP 401: denied");
  peer_.answer(500, "<soap:Envelope xmlns:soap=\"x\"><soap:Body><soap:Fault><faultstring> Bad login "
                    "</faultstring></soap:Fault></soap:Body></soap:Envelope>");
  EXPECT_EQ(soap_client::check_login(leads, 5)["error"], "Bad login");
  peer_.hang();
  EXPECT_EQ(soap_client::check_login(leads, 0.3)["ok"], false);
}

// A 200 is no proof of a key unless it carries a model list: a captive
// portal or a proxy answers 200 too.
TEST_F(ChecksTest, TheAnthropicKeyTestTakesOnlyAModelListAsProof) {
  testing::TestClient c;
  c.with_token(testing::make_signed_in(db::EmployeeRole::admin).token);
  std::string long_id;
  for (int i = 0; i < 150; ++i) long_id += "\xC3\xA9";  // two bytes a character
  const std::string not_read = "Anthropic's answer could not be read: ";
  struct Case {
    std::string body;
    Json want;
  };
  const Case cases[] = {
      {"<html><body>Sign in to use the Wi-Fi</body></html>", {{"ok", false}, {"error", not_read + "it is not readable JSON."}}},
      {"OK", {{"ok", false}, {"error", not_read + "it is not readable JSON."}}},
      {R"({"data": [{"id": 5)", {{"ok", false}, {"error", not_read + "it is not readable JSON."}}},
      {"", {{"ok", false}, {"error", not_read + "it is not readable JSON."}}},
      {R"({"models": [{"id": "claude-x"}]})", {{"ok", false}, {"error", not_read + "it holds no list of models."}}},
      {R"([{"id": "claude-x"}])", {{"ok", false}, {"error", not_read + "it holds no list of models."}}},
      {R"({"data": {"id": "claude-x"}})", {{"ok", false}, {"error", not_read + "it holds no list of models."}}},
      {R"({"data": [{"id": 5}]})", {{"ok", false}, {"error", not_read + "its first model has no id."}}},
      {R"({"data": ["claude-x"]})", {{"ok", false}, {"error", not_read + "its first model has no id."}}},
      {R"({"data": []})", {{"ok", true}, {"detail", "Key valid (reached ok)."}}},
      {R"({"data": [{"id": ")" + long_id + R"("}]})",
       {{"ok", true}, {"detail", "Key valid (reached " + long_id.substr(0, 200) + ")."}}},
  };
  for (const auto& k : cases) {
    peer_.answer(200, k.body);
    auto r = c.post("/api/integrations/anthropic/test", {{"api_key", "k4"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), k.want) << k.body.substr(0, 60);
  }
}

TEST_F(ChecksTest, TestRoutesFallBackToSavedValuesAuditAndSaveNothing) {
  testing::TestClient c;
  c.with_token(testing::make_signed_in(db::EmployeeRole::admin).token);
  env_.set("TWILIO_AUTH_TOKEN", "saved-token");
  peer_.answer(200, "{}");
  auto r = c.post("/api/integrations/twilio/test", {{"account_sid", "AC9"}, {"auth_token", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Each outcome sends its own member only.
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"detail", "Account verified."}}));

  auto leads = c.post("/api/integrations/leads/test", Json::object());
  EXPECT_EQ(leads.json(), (Json{{"ok", false}, {"error", "Enter store ID, API username, and password first."}}));
  EXPECT_EQ(c.post("/api/integrations/anthropic/test").status, 422);

  auto events = audit_repo::list_events({.action_prefix = "settings.integrations.test"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, "Tested LeadsOnline login: failed");
  EXPECT_EQ(events[1].detail, "Tested Twilio credentials: ok");
  EXPECT_FALSE(has_row("secret::twilio_account_sid"));

  testing::TestClient manager;
  manager.with_token(testing::make_signed_in(db::EmployeeRole::manager).token);
  EXPECT_EQ(manager.post("/api/integrations/twilio/test", Json::object()).status, 403);
}

TEST_F(ChecksTest, IntegrationsUpdateChecksEverythingBeforeSavingAnything) {
  testing::TestClient c;
  c.with_token(testing::make_signed_in(db::EmployeeRole::admin).token);
  // Unknown provider next to a credential: 400, the credential not saved.
  with_key();
  auto bad = c.patch("/api/integrations", {{"twilio_auth_token", "t1"}, {"sms_provider", " other "}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "Unknown SMS provider 'other'.");
  EXPECT_FALSE(has_row("secret::twilio_auth_token"));

  auto ok = c.patch("/api/integrations", {{"leads_environment", " Production "},
                                          {"twilio_from_number", ""},
                                          {"anthropic_api_key", "sk-ant-123456"},
                                          {"sms_provider", " TextBee "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json s = ok.json();
  EXPECT_EQ(s["anthropic"]["masked"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "3456");
  EXPECT_EQ(s["sms"]["provider"], "textbee");
  EXPECT_EQ(ok.body.find("sk-ant-123456"), std::string::npos);
  EXPECT_EQ(raw_setting("leads_environment"), "production");
  auto events = audit_repo::list_events({.action_prefix = "settings.integrations"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail,
            "Updated integration credentials: twilio_from_number (cleared), anthropic_api_key, "
            "sms_provider=textbee, leads_environment");
}

// The page before and after credentials are saved, and each connection
// test passing and failing, answer as described.
TEST_F(ChecksTest, AnswersMatchTheirDescription) {
  testing::TestClient c;
  c.with_token(testing::make_signed_in(db::EmployeeRole::admin).token);
  testing::AnswerCheck check(c);
  check.add("GET", "/api/integrations", c.get("/api/integrations"));
  with_key();
  check.add("PATCH", "/api/integrations",
            c.patch("/api/integrations", {{"twilio_account_sid", "AC1"},
                                          {"twilio_auth_token", "tok"},
                                          {"textbee_base_url", "https://tb.example"},
                                          {"leads_store_id", "9"},
                                          {"anthropic_api_key", "sk-ant-123456"}}));
  peer_.answer(200, "{}");
  check.add("POST", "/api/integrations/twilio/test",
            c.post("/api/integrations/twilio/test", Json::object()));
  peer_.answer(401, "denied");
  check.add("POST", "/api/integrations/anthropic/test",
            c.post("/api/integrations/anthropic/test", Json::object()));
  check.add("POST", "/api/integrations/textbee/test",
            c.post("/api/integrations/textbee/test", Json::object()));
  check.add("POST", "/api/integrations/leads/test",
            c.post("/api/integrations/leads/test", Json::object()));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
