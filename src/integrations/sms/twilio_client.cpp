/*
 * Speaks to Twilio's REST API for three jobs: checking credentials, sending a text and looking up
 * a message's delivery. All three build their request in account_request, which puts the account
 * in the path and the credentials in basic authentication. The HTTP status settles the outcome
 * first; the JSON body then supplies names, ids or error details, and its fields are type-checked
 * before use. The message id from send_sms is what fetch_status later takes.
 */
#include "integrations/sms/twilio_client.h"

#include "core/json_outside.h"
#include "core/env.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "integrations/http_client.h"
#include "integrations/sms/reply_detail.h"

namespace corvance::twilio_client {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDefaultApiBase = "https://api.twilio.com/2010-04-01";

// Each credential falls back by itself, so a given SID can be checked together with the saved
// token. Stripping comes last and covers both sources.
std::string pick(const std::optional<std::string>& given, const char* secret) {
  std::string v = given && !given->empty() ? *given : secrets_repo::get_secret(secret);
  return unicode::strip(v);
}

// One value as a single path segment: percent-encoded, dots included, so
// no SID or message id can add segments, climb out of the account, or
// carry a query, a fragment or another host.
std::string segment(const std::string& value) {
  std::string out;
  // Percent-encoding leaves dots as they are, hence the extra step: "../x" becomes "%2E%2E%2Fx",
  // which stays one segment.
  for (char c : text::percent_encode(value)) {
    if (c == '.') out += "%2E";
    else out += c;
  }
  return out;
}

// Every exchange with Twilio: a resource of the account under the API root,
// with the SID and token as HTTP basic authentication (never in the URL).
http::Request account_request(const std::string& method, const std::string& sid,
                              const std::string& token, const std::string& resource,
                              double timeout_seconds) {
  http::Request req;
  req.method = method;
  // Only the SID is encoded here. `resource` is appended as it stands, so a caller must pass
  // variable parts of it through segment first.
  req.url = api_base() + "/Accounts/" + segment(sid) + resource;
  req.basic_user = sid;
  req.basic_password = token;
  req.limits = http::api_call(timeout_seconds, kMostReplyBytes);
  return req;
}

// Gives a shared null for an absent key or a reply that is no object, so callers can test the type
// directly. Otherwise the reference points into `reply` and lasts as long as it does.
const Json& member(const Json& reply, const char* key) {
  static const Json none;
  return reply.is_object() && reply.contains(key) ? reply[key] : none;
}

// A number is kept as its digits, so 30003 becomes "30003"; JSON null becomes no value.
std::optional<std::string> text_or_null(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::string api_base() {
  return env::base_url("TWILIO_API_BASE", kDefaultApiBase);
}

// Sending needs all three values; the check in verify and the lookup in fetch_status do without
// the from number.
bool is_configured() {
  return !secrets_repo::get_secret("twilio_account_sid").empty() &&
         !secrets_repo::get_secret("twilio_auth_token").empty() &&
         !secrets_repo::get_secret("twilio_from_number").empty();
}

Json verify(std::optional<std::string> sid, std::optional<std::string> token,
            double timeout_seconds) {
  std::string s = pick(sid, "twilio_account_sid");
  std::string t = pick(token, "twilio_auth_token");
  if (s.empty() || t.empty())
    return Json{{"ok", false}, {"error", "Twilio Account SID and Auth Token are required."}};

  // Reads the account resource itself, /Accounts/{sid}.json, so the check sends no text.
  auto res = http::send(account_request("GET", s, t, ".json", timeout_seconds));
  if (!res.ok) return Json{{"ok", false}, {"error", http::failure_sentence("Twilio", res)}};
  // The status proves the credentials; the account name is decoration, and a body without one
  // still gives "Account verified."
  if (res.status == 200) {
    std::string name;
    auto body = parse_outside_json(res.body);
    if (body.is_object() && body.contains("friendly_name") && body["friendly_name"].is_string())
      name = body["friendly_name"].get<std::string>();
    std::string detail = "Account verified";
    if (!name.empty()) detail += " (" + name + ")";
    return Json{{"ok", true}, {"detail", detail + "."}};
  }
  if (res.status == 401 || res.status == 403)
    return Json{{"ok", false},
                {"error", "Authentication failed \xE2\x80\x94 SID or Auth Token is invalid."}};
  return Json{{"ok", false},
              {"error", "HTTP " + std::to_string(res.status) + ": " + unicode::cut(res.body, 200)}};
}

sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds) {
  if (!is_configured())
    return sms::SendResult::not_attempted(
        "Twilio not configured (add credentials on the Integrations page).");
  if (to_number.empty()) return sms::SendResult::not_attempted("No phone number on file.");

  http::Request req = account_request("POST", secrets_repo::get_secret("twilio_account_sid"),
                                      secrets_repo::get_secret("twilio_auth_token"),
                                      "/Messages.json", timeout_seconds);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Values must be encoded in a form body: a bare "+" at the start of a phone number would be
  // decoded as a space, and an "&" in the message would end the field.
  req.body = "From=" + text::percent_encode(secrets_repo::get_secret("twilio_from_number")) +
             "&To=" + text::percent_encode(to_number) + "&Body=" + text::percent_encode(body);
  http::Response res = http::send(req);
  if (!res.ok) return sms::SendResult::failed(http::failure_sentence("Twilio", res));

  Json reply = parse_outside_json(res.body);
  if (res.status == 200 || res.status == 201) {
    // Twilio took the text even when its reply can't be read.
    std::optional<std::string> message_sid;
    // The type test also shows that `reply` is an object holding the key, which makes the indexing
    // after it valid.
    if (member(reply, "sid").is_string()) message_sid = reply["sid"].get<std::string>();
    return sms::SendResult::accepted(message_sid);
  }

  // The raw body is the fallback, replaced below when the reply carries a message of its own.
  std::string detail = sms::reply_detail(res.body);
  std::optional<long long> code;
  if (reply.is_object()) {
    if (reply.contains("message") && !reply["message"].is_null())
      detail = sms::reply_detail(reply["message"].is_string() ? reply["message"].get<std::string>()
                                                              : reply["message"].dump());
    // An integer code fills `code` and is also put before the detail: 21211 with "Bad number"
    // reads "[21211] Bad number". A string code appears only in the brackets. Null and "" add
    // nothing, and 0 fills `code` but gets no brackets.
    const Json c = reply.value("code", Json());
    if (c.is_number_integer()) code = c.get<long long>();
    bool present = !c.is_null() && !(c.is_number() && c.get<double>() == 0) &&
                   !(c.is_string() && c.get<std::string>().empty());
    // The cut to 40 characters keeps an unexpectedly long code from swamping the message.
    if (present)
      detail = "[" + unicode::cut(c.is_string() ? c.get<std::string>() : c.dump(), 40) + "] " + detail;
  }
  return sms::SendResult::failed("HTTP " + std::to_string(res.status) + ": " + detail, code);
}

sms::DeliveryStatus fetch_status(const std::string& provider_sid, double timeout_seconds) {
  // Without an id the path would not name a message, so this is answered before any secret is
  // read.
  if (provider_sid.empty()) return sms::DeliveryStatus::failed("No message id to look up.");
  const std::string sid = secrets_repo::get_secret("twilio_account_sid");
  const std::string token = secrets_repo::get_secret("twilio_auth_token");
  if (sid.empty() || token.empty()) return sms::DeliveryStatus::failed("Twilio not configured.");

  auto res = http::send(account_request("GET", sid, token,
                                        "/Messages/" + segment(provider_sid) + ".json",
                                        timeout_seconds));
  if (!res.ok) return sms::DeliveryStatus::failed(http::failure_sentence("Twilio", res));
  if (res.status != 200)
    return sms::DeliveryStatus::failed("HTTP " + std::to_string(res.status) + ": " +
                                       unicode::cut(res.body, 160));
  Json reply = parse_outside_json(res.body);
  // A 200 that is not a JSON object holds no status to report, so it counts as a failed lookup,
  // unlike in send_sms, where the status alone is enough.
  if (!reply.is_object())
    return sms::DeliveryStatus::failed("Twilio's reply could not be read: " + unicode::cut(res.body, 160));
  std::optional<std::string> code = text_or_null(member(reply, "error_code"));
  // An empty string means the same as null here: no error code.
  if (code && code->empty()) code.reset();
  std::optional<std::string> said = text_or_null(member(reply, "error_message"));
  if (said) said = sms::reply_detail(*said);
  // The status word is passed on as Twilio wrote it, or as no value when absent; nothing here
  // interprets it.
  return sms::DeliveryStatus::answered(text_or_null(member(reply, "status")), code, said);
}

}  // namespace corvance::twilio_client
