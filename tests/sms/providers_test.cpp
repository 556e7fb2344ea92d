// The two providers behind the gateway, against fakes on 127.0.0.1: what
// a send and a status question answer, and where the shop's credentials go.
#include <gtest/gtest.h>

#include "db/repository/settings_repo.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"
#include "sms/fixtures.h"

namespace corvance {
namespace {

using namespace sms_test;

using Providers = SmsDb;

TEST_F(Providers, TwilioSendReplies) {
  struct Case {
    int status;
    std::string reply;
    bool sent;
    std::optional<std::string> sid;
    std::string error;
    std::optional<long long> code;
  };
  const Case cases[] = {
      {201, R"({"sid": "SM77"})", true, "SM77", "", std::nullopt},
      // Twilio took the text; an unreadable reply must not make it a failure
      // (the next pass would text the customer again).
      {200, "<html>ok</html>", true, std::nullopt, "", std::nullopt},
      {201, " ", true, std::nullopt, "", std::nullopt},
      {400, R"({"code": 21610, "message": "Unsubscribed"})", false, std::nullopt,
       "HTTP 400: [21610] Unsubscribed", 21610},
      {400, R"({"code": 0, "message": "Bad To"})", false, std::nullopt, "HTTP 400: Bad To", 0},
      {400, R"({"code": "21610", "message": "as text"})", false, std::nullopt,
       "HTTP 400: [21610] as text", std::nullopt},
      {500, "down", false, std::nullopt, "HTTP 500: down", std::nullopt},
  };
  for (const auto& c : cases) {
    twilio_.answer(c.status, c.reply);
    sms::SendResult r = twilio_client::send_sms("+15551234567", "hi");
    EXPECT_EQ(r.sent, c.sent) << c.reply;
    EXPECT_EQ(r.sid, c.sid) << c.reply;
    EXPECT_FALSE(r.skipped) << c.reply;
    EXPECT_EQ(r.error, c.error) << c.reply;
    EXPECT_EQ(r.code, c.code) << c.reply;
  }
}

TEST_F(Providers, TwilioStatusAnswers) {
  twilio_.state("SMdel", 200, R"({"status": "delivered", "error_code": null, "error_message": null})");
  twilio_.state("SMund", 200,
                R"({"status": "undelivered", "error_code": 30034, "error_message": "Blocked"})");
  twilio_.state("SMempty", 200, R"({"status": "sent", "error_code": ""})");
  twilio_.state("SMcreated", 201, R"({"status": "sent"})");
  twilio_.state("SMjunk", 200, "not json");

  auto del = twilio_client::fetch_status("SMdel");
  EXPECT_TRUE(del.ok);
  EXPECT_EQ(del.status, "delivered");
  EXPECT_EQ(del.error_code, std::nullopt);
  EXPECT_EQ(del.error, std::nullopt);

  auto und = twilio_client::fetch_status("SMund");
  EXPECT_TRUE(und.ok);
  EXPECT_EQ(und.error_code, "30034") << "a numeric code comes back as text";
  EXPECT_EQ(und.error, "Blocked");

  EXPECT_EQ(twilio_client::fetch_status("SMempty").error_code, std::nullopt);

  auto created = twilio_client::fetch_status("SMcreated");
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, R"(HTTP 201: {"status": "sent"})");
  EXPECT_EQ(twilio_client::fetch_status("SMnobody").error,
            R"(HTTP 404: {"code": 20404, "message": "not found"})");
  EXPECT_FALSE(twilio_client::fetch_status("SMjunk").ok);
  EXPECT_FALSE(twilio_client::fetch_status("SMjunk").unsupported);

  const auto asked = twilio_.paths().size();
  EXPECT_EQ(twilio_client::fetch_status("").error, "No message id to look up.");
  {
    ScopedEnv no_token("TWILIO_AUTH_TOKEN", nullptr);
    ScopedEnv no_from("TWILIO_FROM_NUMBER", nullptr);
    EXPECT_EQ(twilio_client::fetch_status("SMdel").error, "Twilio not configured.");
  }
  EXPECT_EQ(twilio_.paths().size(), asked) << "neither asked Twilio";
  // The sending number is not needed to ask.
  ScopedEnv no_from("TWILIO_FROM_NUMBER", nullptr);
  EXPECT_TRUE(twilio_client::fetch_status("SMdel").ok);
}

TEST_F(Providers, ValuesInTwilioPathsStayOneSegmentAndCredentialsTravelAsBasicAuth) {
  // A message id (from the log) and an account SID (from the settings)
  // that try to leave their segment, add a query or name another host.
  twilio_client::fetch_status("../../Accounts/ACother/Messages/x.json?u=1#f");
  twilio_client::verify(std::string("AC1/../x@evil.example:80"), std::string("tok"));
  ScopedEnv odd_sid("TWILIO_ACCOUNT_SID", "AC9?x=1");
  twilio_client::send_sms("+15551234567", "hi");
  const auto paths = twilio_.paths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0],
            "/2010-04-01/Accounts/AC123/Messages/"
            "%2E%2E%2F%2E%2E%2FAccounts%2FACother%2FMessages%2Fx%2Ejson%3Fu%3D1%23f.json");
  EXPECT_EQ(paths[1], "/2010-04-01/Accounts/AC1%2F%2E%2E%2Fx%40evil%2Eexample%3A80.json");
  EXPECT_EQ(paths[2], "/2010-04-01/Accounts/AC9%3Fx%3D1/Messages.json");
  ASSERT_EQ(twilio_.texts().size(), 1u);
  // base64("AC9?x=1:secret-token")
  EXPECT_EQ(twilio_.texts()[0].auth, "Basic QUM5P3g9MTpzZWNyZXQtdG9rZW4=");
}

// What a provider answers is cut to a number of characters, never through
// one: each cut at its edge, with texts of two-, three- and four-byte
// characters.
TEST_F(Providers, RepliesAreCutByCharacters) {
  const auto rep = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  testing::FakeTextbee textbee;
  settings_repo::set_setting("textbee_base_url", textbee.base());
  ScopedEnv key("TEXTBEE_API_KEY", "tb-key");
  enum Call { TextbeeSend, TextbeeVerify, TwilioStatus, TwilioVerify, TwilioSend };
  struct Case {
    Call call;
    int status;
    std::string reply, error;
  };
  const Case cases[] = {
      // textbee's send: a reply that names no message, 300 characters of it.
      {TextbeeSend, 500, rep("E", 299) + e_acute + "tail", "HTTP 500: " + rep("E", 299) + e_acute},
      {TextbeeSend, 500, rep(e_acute, 301), "HTTP 500: " + rep(e_acute, 300)},
      {TextbeeSend, 502, rep(grin, 300), "HTTP 502: " + rep(grin, 300)},
      // textbee's key check: 200 characters.
      {TextbeeVerify, 500, rep("E", 199) + e_acute + "tail", "HTTP 500: " + rep("E", 199) + e_acute},
      {TextbeeVerify, 500, rep(euro, 250), "HTTP 500: " + rep(euro, 200)},
      // Twilio's status answer: 160 characters.
      {TwilioStatus, 500, rep("E", 159) + euro + "tail", "HTTP 500: " + rep("E", 159) + euro},
      {TwilioStatus, 200, rep(grin, 161), "Twilio's reply could not be read: " + rep(grin, 160)},
      // ... and the carrier's error text in a status answer: 300 characters.
      {TwilioStatus, 200, Json{{"status", "undelivered"}, {"error_message", rep(grin, 301)}}.dump(), rep(grin, 300)},
      // Twilio's credentials check: 200 characters.
      {TwilioVerify, 500, rep(grin, 199) + e_acute + "tail", "HTTP 500: " + rep(grin, 199) + e_acute},
      // A failed text keeps 300 characters of the provider's words, its
      // message as much as a page that is no JSON; a code stays in front.
      {TwilioSend, 500, rep(euro, 299) + grin + "tail", "HTTP 500: " + rep(euro, 299) + grin},
      {TwilioSend, 400, Json{{"code", 21211}, {"message", rep(grin, 301)}}.dump(), "HTTP 400: [21211] " + rep(grin, 300)},
      {TextbeeSend, 500, Json{{"message", rep(e_acute, 400)}}.dump(), "HTTP 500: " + rep(e_acute, 300)},
      {TextbeeSend, 400, Json{{"message", {rep("a", 200), rep("b", 200)}}}.dump(),
       "HTTP 400: " + rep("a", 200) + "; " + rep("b", 98)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    std::string error;
    switch (c.call) {
      case TextbeeSend:
        textbee.answer(c.status, c.reply);
        settings_repo::set_setting("sms_provider", std::string("textbee"));
        error = textbee_client::send_sms("+15551234567", "hi").error;
        break;
      case TextbeeVerify:
        textbee.answer_devices(c.status, c.reply);
        error = textbee_client::verify(std::nullopt).value("error", "");
        break;
      case TwilioStatus:
        twilio_.state("SMcut", c.status, c.reply);
        error = twilio_client::fetch_status("SMcut").error.value_or("");
        break;
      case TwilioVerify:
        twilio_.answer_account(c.status, c.reply);
        error = twilio_client::verify(std::nullopt, std::nullopt).value("error", "");
        break;
      case TwilioSend:
        twilio_.answer(c.status, c.reply);
        error = twilio_client::send_sms("+15551234567", "hi").error;
        break;
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(Providers, TextbeeHasNoDeliveryReceipts) {
  for (const char* id : {"batch-1", ""}) {
    sms::DeliveryStatus r = textbee_client::fetch_status(id);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unsupported);
    EXPECT_EQ(r.error, "Delivery receipts are not available when sending through a phone gateway.");
  }
}

TEST_F(Providers, GatewayForwardsToTheActiveProvider) {
  EXPECT_EQ(gateway::provider_label(), "Twilio");
  twilio_.state("SM1", 200, R"({"status": "queued"})");
  EXPECT_TRUE(gateway::fetch_status("SM1").ok);

  settings_repo::set_setting("sms_provider", std::string(" TEXTBEE "));
  EXPECT_EQ(gateway::active_provider_name(), "textbee");
  EXPECT_EQ(gateway::provider_label(), "Android phone (textbee)");
  EXPECT_FALSE(gateway::is_configured());
  // A message Twilio sent before the switch is asked of textbee.
  EXPECT_TRUE(gateway::fetch_status("SM1").unsupported);
  EXPECT_EQ(gateway::verify().value("error", ""), "A textbee API key is required.");

  {
    ScopedEnv env("SMS_PROVIDER", "carrier-pigeon");
    settings_repo::set_setting("sms_provider", std::nullopt);
    EXPECT_EQ(gateway::active_provider_name(), "twilio");
  }
}

}  // namespace
}  // namespace corvance
