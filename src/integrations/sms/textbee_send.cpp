/*
 * Sends one text through a textbee server and turns the HTTP answer into a SendResult. The API key
 * check and the base address come from textbee_client.h, while the reply is read by helpers local
 * to this file. The status decides between sent and failed; the JSON body only supplies the
 * message id or the error text.
 */
#include "integrations/sms/textbee_send.h"

#include <nlohmann/json.hpp>

#include "db/repository/secrets_repo.h"
#include "integrations/http_client.h"
#include "integrations/security/encoding.h"
#include "integrations/sms/textbee_client.h"

namespace corvance::textbee_client {

namespace {

using Json = nlohmann::ordered_json;

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Lets a caller pass over a field that is there but blank: 0, "" and {} are empty, while the
// string "0" is not.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return !v.empty();  // arrays and objects
}

// The message id: `data` first, then the reply itself.
std::optional<std::string> sid_from(const std::string& text) {
  // With exceptions turned off, a malformed reply yields a discarded value instead of throwing.
  Json reply = Json::parse(text, nullptr, false);
  if (reply.is_discarded()) return std::nullopt;
  std::vector<const Json*> candidates;
  if (reply.is_object() && reply.contains("data")) candidates.push_back(&reply["data"]);
  candidates.push_back(&reply);
  // `data` is searched for all four names before the outer reply, so an id inside it wins over one
  // beside it.
  for (const Json* c : candidates) {
    if (!c->is_object()) continue;
    for (const char* k : {"smsBatchId", "_id", "id", "messageId"})
      if (c->contains(k) && non_empty((*c)[k])) return as_text((*c)[k]);
  }
  return std::nullopt;
}

std::string error_detail(const std::string& text) {
  std::string detail = text.substr(0, 300);
  Json reply = Json::parse(text, nullptr, false);
  // Also true of a discarded value, so an HTML error page is reported by its first 300 bytes.
  if (!reply.is_object()) return detail;
  Json picked;
  if (reply.contains("message") && non_empty(reply["message"]))
    picked = reply["message"];
  else if (reply.contains("error") && non_empty(reply["error"]))
    picked = reply["error"];
  else
    return detail;
  // A list of complaints becomes one line: ["a", "b"] gives "a; b".
  if (picked.is_array()) {
    std::string joined;
    for (std::size_t i = 0; i < picked.size(); ++i) {
      if (i) joined += "; ";
      joined += as_text(picked[i]);
    }
    return joined;
  }
  return as_text(picked);
}

}  // namespace

sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds) {
  // Nothing is sent on these two paths, so they answer skipped, not failed.
  if (!is_configured())
    return sms::SendResult::not_attempted(
        "textbee is not configured (add the API key in Settings > Integrations).");
  if (to_number.empty()) return sms::SendResult::not_attempted("No phone number on file.");

  const std::string key = security::strip_space(secrets_repo::get_secret("textbee_api_key"));
  const std::string device = security::strip_space(secrets_repo::get_secret("textbee_device_id"));
  Json payload = Json::object();
  payload["recipients"] = Json::array({to_number});
  payload["message"] = body;
  // The device id is optional and is sent only when one is saved.
  if (!device.empty()) payload["deviceId"] = device;

  http::Request req;
  req.method = "POST";
  req.url = base_url() + "/api/v1/gateway/send-sms";
  req.headers = {{"x-api-key", key}, {"Content-Type", "application/json"}};
  req.body = payload.dump();
  req.timeout_seconds = timeout_seconds;
  http::Response res = http::send(req);
  // No HTTP answer arrived, so there is no status to report, only the transport's error and a hint
  // about the phone.
  if (!res.ok)
    return sms::SendResult::failed(
        res.error +
        " \xE2\x80\x94 is the gateway phone powered on, online, and running the textbee app?");
  // An accepted text without a recognisable id still counts as sent, with a null sid.
  if (res.status == 200 || res.status == 201) return sms::SendResult::accepted(sid_from(res.body));
  std::string detail = error_detail(res.body);
  if (res.status == 401 || res.status == 403) detail += " (check the textbee API key)";
  return sms::SendResult::failed("HTTP " + std::to_string(res.status) + ": " + detail);
}

}  // namespace corvance::textbee_client
