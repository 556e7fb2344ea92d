#include "integrations/sms/textbee_client.h"

#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/http_client.h"
#include "integrations/security/encoding.h"

namespace corvance::textbee_client {

namespace {

using Json = nlohmann::ordered_json;

// The three envelopes textbee servers have used for the device list.
const Json* devices_from(const Json& body) {
  if (body.is_array()) return &body;
  if (body.is_object() && body.contains("data")) {
    const Json& data = body["data"];
    if (data.is_array()) return &data;
    if (data.is_object() && data.contains("devices") && data["devices"].is_array())
      return &data["devices"];
  }
  return nullptr;
}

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

}  // namespace

std::string base_url() {
  std::string v = security::strip_space(settings_repo::get_setting("textbee_base_url").value_or(""));
  if (v.empty()) v = DEFAULT_BASE_URL;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

bool is_configured() {
  return !security::strip_space(secrets_repo::get_secret("textbee_api_key")).empty();
}

Json verify(std::optional<std::string> api_key, std::optional<std::string>, double timeout_seconds) {
  std::string key = api_key && !api_key->empty() ? *api_key : secrets_repo::get_secret("textbee_api_key");
  key = security::strip_space(key);
  if (key.empty()) return Json{{"ok", false}, {"error", "A textbee API key is required."}};

  http::Request req;
  req.url = base_url() + "/api/v1/gateway/devices";
  req.headers = {{"x-api-key", key}};
  req.timeout_seconds = timeout_seconds;
  auto res = http::send(req);
  if (!res.ok) return Json{{"ok", false}, {"error", res.error}};
  if (res.status == 401 || res.status == 403)
    return Json{{"ok", false}, {"error", "Authentication failed \xE2\x80\x94 the API key is invalid."}};
  if (res.status != 200)
    return Json{{"ok", false},
                {"error", "HTTP " + std::to_string(res.status) + ": " + res.body.substr(0, 200)}};

  Json body = Json::parse(res.body, nullptr, false);
  const Json* list = body.is_discarded() ? nullptr : devices_from(body);
  if (!list) return Json{{"ok", true}, {"detail", "API key accepted."}};
  if (list->empty())
    return Json{{"ok", false},
                {"error",
                 "API key is valid, but no phone is registered. Install the textbee app on an "
                 "Android phone and pair it."}};
  std::string names;
  for (std::size_t i = 0; i < list->size() && i < 3; ++i) {
    if (i) names += ", ";
    names += device_name((*list)[i]);
  }
  return Json{{"ok", true},
              {"detail", std::to_string(list->size()) + " device(s) registered (" + names + ")."}};
}

}  // namespace corvance::textbee_client
