/*
 * Talks to a textbee server over HTTP with JSON bodies, to check an API key and to send a text.
 * Both exchanges build their request in gateway_request, which reads the base address afresh and
 * caps time and reply size. Replies are treated as loosely shaped: the helpers look for devices,
 * ids and error text in several places and fall back to something usable when none fits. Failures
 * come back as values with a sentence for the user.
 */
#include "integrations/sms/textbee_client.h"

#include <vector>

#include "core/json_outside.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/http_client.h"
#include "integrations/sms/reply_detail.h"

namespace corvance::textbee_client {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kService = "The textbee gateway";

// Stripping here means a saved key of nothing but spaces counts as not configured.
std::string stored_key() { return unicode::strip(secrets_repo::get_secret("textbee_api_key")); }

// Every exchange with the gateway: an endpoint under the base address,
// authenticated by the API key header.
http::Request gateway_request(const std::string& method, const std::string& endpoint,
                              const std::string& key, double timeout_seconds) {
  http::Request req;
  req.method = method;
  req.url = base_url() + endpoint;
  req.headers = {{"x-api-key", key}};
  req.limits = http::api_call(timeout_seconds, kMostReplyBytes);
  return req;
}

// A string is taken without its JSON quotes; anything else is written as JSON, so the number 42
// becomes "42".
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// JSON truthiness: null, "", 0, false, [] and {} count as empty.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return !v.empty();  // arrays and objects
}

// The three envelopes textbee servers have used for the device list.
const Json* devices_from(const Json& body) {
  // Accepts [..], {"data": [..]} and {"data": {"devices": [..]}}. The result points into `body`,
  // which must outlive it. Null means an unfamiliar shape, which verify treats differently from an
  // empty list.
  if (body.is_array()) return &body;
  if (body.is_object() && body.contains("data")) {
    const Json& data = body["data"];
    if (data.is_array()) return &data;
    if (data.is_object() && data.contains("devices") && data["devices"].is_array())
      return &data["devices"];
  }
  return nullptr;
}

// The first non-empty value of brand, model and _id wins, so a phone without a brand is shown by
// its model; "device" stands in when there is none.
std::string device_name(const Json& d) {
  if (d.is_object()) {
    for (const char* k : {"brand", "model", "_id"}) {
      if (!d.contains(k)) continue;
      const Json& v = d[k];
      std::string s = v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
      if (!s.empty()) return s;
    }
  }
  return "device";
}

// The message id: `data` first, then the reply itself.
std::optional<std::string> sid_from(const std::string& text) {
  Json reply = parse_outside_json(text);
  if (reply.is_discarded()) return std::nullopt;
  // The pointers refer into `reply`, so they are good only within this function. Each candidate is
  // searched for all four names before the next: {"data": {"_id": "a1"}, "id": "b2"} gives "a1",
  // while a `data` without a usable id falls through to "b2".
  std::vector<const Json*> candidates;
  if (reply.is_object() && reply.contains("data")) candidates.push_back(&reply["data"]);
  candidates.push_back(&reply);
  for (const Json* c : candidates) {
    if (!c->is_object()) continue;
    for (const char* k : {"smsBatchId", "_id", "id", "messageId"})
      if (c->contains(k) && non_empty((*c)[k])) return as_text((*c)[k]);
  }
  return std::nullopt;
}

// Prefers "message", then "error", and keeps the start of the raw text when the reply is no JSON
// object or both are empty. Every path ends in reply_detail, so the length stays bounded.
std::string error_detail(const std::string& text) {
  std::string detail = sms::reply_detail(text);
  Json reply = parse_outside_json(text);
  if (!reply.is_object()) return detail;
  Json picked;
  if (reply.contains("message") && non_empty(reply["message"]))
    picked = reply["message"];
  else if (reply.contains("error") && non_empty(reply["error"]))
    picked = reply["error"];
  else
    return detail;
  if (picked.is_array()) {
    std::string joined;
    for (std::size_t i = 0; i < picked.size(); ++i) {
      if (i) joined += "; ";
      joined += as_text(picked[i]);
      // A UTF-8 character takes at most 4 bytes, so past 4 * 300 = 1200 bytes there are more than
      // 300 characters and later entries could not survive the cut.
      if (joined.size() > 4 * sms::REPLY_DETAIL_CHARS) break;  // enough to cut from
    }
    return sms::reply_detail(joined);
  }
  return sms::reply_detail(as_text(picked));
}

}  // namespace

std::string base_url() {
  std::string v = unicode::strip(settings_repo::get_setting("textbee_base_url").value_or(""));
  // Endpoints start with "/", so a trailing one here would double it.
  if (v.empty()) v = DEFAULT_BASE_URL;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

bool is_configured() { return !stored_key().empty(); }

Json verify(std::optional<std::string> api_key, std::optional<std::string>, double timeout_seconds) {
  // A missing or empty argument falls back to the saved key. One of only spaces does not: it
  // strips to nothing and is answered with the error below.
  std::string key = unicode::strip(api_key && !api_key->empty()
                                       ? *api_key
                                       : secrets_repo::get_secret("textbee_api_key"));
  if (key.empty()) return Json{{"ok", false}, {"error", "A textbee API key is required."}};

  auto res = http::send(gateway_request("GET", "/api/v1/gateway/devices", key, timeout_seconds));
  if (!res.ok) return Json{{"ok", false}, {"error", http::failure_sentence(kService, res)}};
  if (res.status == 401 || res.status == 403)
    return Json{{"ok", false},
                {"error", "Authentication failed \xE2\x80\x94 the API key is invalid."}};
  if (res.status != 200)
    return Json{{"ok", false},
                {"error", "HTTP " + std::to_string(res.status) + ": " + unicode::cut(res.body, 200)}};

  Json body = parse_outside_json(res.body);
  const Json* list = body.is_discarded() ? nullptr : devices_from(body);
  // The 200 alone shows that the key was accepted, so a body that can't be read still passes.
  if (!list) return Json{{"ok", true}, {"detail", "API key accepted."}};
  // A valid key without a phone can't send anything, so the check reports it as a failure.
  if (list->empty())
    return Json{{"ok", false},
                {"error",
                 "API key is valid, but no phone is registered. Install the textbee app on an "
                 "Android phone and pair it."}};
  std::string names;
  // Names at most three devices but counts them all: five phones read "5 device(s) registered (A,
  // B, C)."
  for (std::size_t i = 0; i < list->size() && i < 3; ++i) {
    if (i) names += ", ";
    names += device_name((*list)[i]);
  }
  return Json{{"ok", true},
              {"detail", std::to_string(list->size()) + " device(s) registered (" + names + ")."}};
}

sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds) {
  // Both checks come before any request, so these results are skipped rather than failed.
  if (!is_configured())
    return sms::SendResult::not_attempted(
        "textbee is not configured (add the API key in Settings > Integrations).");
  if (to_number.empty()) return sms::SendResult::not_attempted("No phone number on file.");

  const std::string device = unicode::strip(secrets_repo::get_secret("textbee_device_id"));
  Json payload = Json::object();
  payload["recipients"] = Json::array({to_number});
  payload["message"] = body;
  // The field is left out when no device id is saved, as the id is optional.
  if (!device.empty()) payload["deviceId"] = device;

  http::Request req =
      gateway_request("POST", "/api/v1/gateway/send-sms", stored_key(), timeout_seconds);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = payload.dump();
  http::Response res = http::send(req);
  if (!res.ok)
    return sms::SendResult::failed(
        http::failure_sentence(kService, res) +
        " \xE2\x80\x94 is the gateway phone powered on, online, and running the textbee app?");
  // Acceptance rests on the status; without a readable id the text still counts as sent, with a
  // null sid.
  if (res.status == 200 || res.status == 201) return sms::SendResult::accepted(sid_from(res.body));
  std::string detail = error_detail(res.body);
  if (res.status == 401 || res.status == 403) detail += " (check the textbee API key)";
  return sms::SendResult::failed("HTTP " + std::to_string(res.status) + ": " + detail);
}

sms::DeliveryStatus fetch_status(const std::string&) {
  return sms::DeliveryStatus::no_receipts(
      "Delivery receipts are not available when sending through a phone gateway.");
}

}  // namespace corvance::textbee_client
