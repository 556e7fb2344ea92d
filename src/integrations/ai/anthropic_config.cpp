#include "integrations/ai/anthropic_config.h"

#include <algorithm>
#include <cctype>

#include "core/errors.h"
#include "core/json_outside.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/http_client.h"

namespace corvance::anthropic_config {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kDefaultBase = "https://api.anthropic.com";
constexpr const char* kApiVersion = "2023-06-01";
// Model ids are a few dozen characters; a longer one is shown cut.
constexpr std::size_t kMaxModelId = 100;

bool icontains(std::string hay, std::string needle) {
  auto low = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  low(hay);
  low(needle);
  return hay.find(needle) != std::string::npos;
}

Json failure(const std::string& text) {
  if (icontains(text, "authentication") || text.find("401") != std::string::npos ||
      icontains(text, "invalid x-api-key"))
    return Json{{"ok", false},
                {"error", "Authentication failed \xE2\x80\x94 the API key is invalid or revoked."}};
  return Json{{"ok", false}, {"error", unicode::cut(text, 300)}};
}

}  // namespace

std::string api_base() {
  return env::base_url("ANTHROPIC_BASE_URL", kDefaultBase);
}

bool sdk_available() { return true; }

bool is_configured(db::Session* db) {
  return sdk_available() && !secrets_repo::get_secret("anthropic_api_key", db).empty();
}

std::string model(db::Session* db) {
  std::string m = settings_repo::get_setting("anthropic_model", std::string(), db).value_or("");
  return m.empty() ? DEFAULT_MODEL : m;
}

Json verify(std::optional<std::string> key, db::Session* db, double timeout_seconds) {
  try {
    std::string k = key && !key->empty() ? *key : secrets_repo::get_secret("anthropic_api_key", db);
    k = unicode::strip(k);
    if (k.empty()) return Json{{"ok", false}, {"error", "No Anthropic API key is set."}};

    http::Request req;
    req.url = api_base() + "/v1/models?limit=1";
    req.headers = {{"x-api-key", k}, {"anthropic-version", kApiVersion}};
    req.limits = http::api_call(timeout_seconds, kMostVerifyReply);
    auto res = http::send(req);
    if (!res.ok) return failure(http::failure_sentence("Anthropic", res));
    if (res.status != 200)
      return failure("Error code: " + std::to_string(res.status) + " - " + res.body);
    // A page that isn't a model list (a captive portal's HTML, a proxy's
    // "OK", JSON cut short) is no proof the key works.
    Json body = parse_outside_json(res.body);
    const char* unreadable = nullptr;
    if (body.is_discarded())
      unreadable = "it is not readable JSON.";
    else if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
      unreadable = "it holds no list of models.";
    else if (!body["data"].empty() && !(body["data"][0].is_object() && body["data"][0].contains("id") &&
                                        body["data"][0]["id"].is_string()))
      unreadable = "its first model has no id.";
    if (unreadable) return Json{{"ok", false}, {"error", std::string("Anthropic's answer could not be read: ") + unreadable}};
    std::string first = "ok";
    if (!body["data"].empty()) first = unicode::cut(body["data"][0]["id"].get<std::string>(), kMaxModelId);
    return Json{{"ok", true}, {"detail", "Key valid (reached " + first + ")."}};
  } catch (const HttpError&) {
    throw;  // the request's budget refusing the reply's room: its own answer
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace corvance::anthropic_config
