#include "integrations/sms/twilio_client.h"

#include <cstdlib>

#include "db/repository/secrets_repo.h"
#include "integrations/http_client.h"
#include "integrations/security/encoding.h"

namespace corvance::twilio_client {

namespace {
constexpr const char* kDefaultApiBase = "https://api.twilio.com/2010-04-01";

std::string pick(const std::optional<std::string>& given, const char* secret) {
  std::string v = given && !given->empty() ? *given : secrets_repo::get_secret(secret);
  return security::strip_space(v);
}
}  // namespace

std::string api_base() {
  const char* v = std::getenv("TWILIO_API_BASE");
  std::string base = v && *v ? v : kDefaultApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool is_configured() {
  return !secrets_repo::get_secret("twilio_account_sid").empty() &&
         !secrets_repo::get_secret("twilio_auth_token").empty() &&
         !secrets_repo::get_secret("twilio_from_number").empty();
}

nlohmann::ordered_json verify(std::optional<std::string> sid, std::optional<std::string> token,
                              double timeout_seconds) {
  using Json = nlohmann::ordered_json;
  std::string s = pick(sid, "twilio_account_sid");
  std::string t = pick(token, "twilio_auth_token");
  if (s.empty() || t.empty())
    return Json{{"ok", false}, {"error", "Twilio Account SID and Auth Token are required."}};

  http::Request req;
  req.url = api_base() + "/Accounts/" + s + ".json";
  req.basic_user = s;
  req.basic_password = t;
  req.timeout_seconds = timeout_seconds;
  auto res = http::send(req);
  if (!res.ok) return Json{{"ok", false}, {"error", res.error}};
  if (res.status == 200) {
    std::string name;
    auto body = Json::parse(res.body, nullptr, false);
    if (body.is_object() && body.contains("friendly_name") && body["friendly_name"].is_string())
      name = body["friendly_name"].get<std::string>();
    std::string detail = "Account verified";
    if (!name.empty()) detail += " (" + name + ")";
    return Json{{"ok", true}, {"detail", detail + "."}};
  }
  if (res.status == 401 || res.status == 403)
    return Json{{"ok", false}, {"error", "Authentication failed \xE2\x80\x94 SID or Auth Token is invalid."}};
  return Json{{"ok", false},
              {"error", "HTTP " + std::to_string(res.status) + ": " + res.body.substr(0, 200)}};
}

}  // namespace corvance::twilio_client
