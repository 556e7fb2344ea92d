#include "api/routers/integrations.h"

#include <cctype>

#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/ai/anthropic_config.h"
#include "integrations/leads/soap_client.h"
#include "integrations/sms/gateway.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"
#include "core/text.h"

namespace corvance::api::routers::integrations {

namespace {

constexpr const char* kEbayNote =
    "Per-shop eBay OAuth 'Connect' is not yet available \xE2\x80\x94 it needs the shop's eBay Developer "
    "keyset (see roadmap \xC2\xA7" "13 #3).";

using text::lower;

Json status_json(const std::string& name) {
  auto s = secrets_repo::status(name);
  return Json{{"set", s.set}, {"masked", s.masked}, {"source", s.source}};
}

std::string setting_text(const char* key, const std::string& when_empty = "") {
  std::string v = settings_repo::get_setting(key, std::string()).value_or("");
  return v.empty() ? when_empty : v;
}

std::string _normalize_leads_environment(const std::optional<std::string>& v) {
  std::string s = lower(unicode::strip(v.value_or("")));
  return s == "sandbox" || s == "production" ? s : "sandbox";
}

Json _status() {
  auto enc = secrets_repo::encryption_status();
  Json anthropic = status_json("anthropic_api_key");
  anthropic["model"] = anthropic_config::model();
  anthropic["sdk_available"] = anthropic_config::sdk_available();
  anthropic["configured"] = anthropic_config::is_configured();
  return Json{
      {"encryption", {{"enabled", enc.enabled}, {"source", enc.source}}},
      {"anthropic", anthropic},
      {"sms",
       {{"provider", gateway::active_provider_name()},
        {"providers", gateway::PROVIDER_INFO()},
        {"configured", gateway::is_configured()}}},
      {"twilio",
       {{"sid", status_json("twilio_account_sid")},
        {"token", status_json("twilio_auth_token")},
        {"from_number", status_json("twilio_from_number")},
        {"configured", twilio_client::is_configured()}}},
      {"textbee",
       {{"api_key", status_json("textbee_api_key")},
        {"device_id", status_json("textbee_device_id")},
        {"base_url", setting_text("textbee_base_url")},
        {"configured", textbee_client::is_configured()}}},
      {"leads",
       {{"store_id", setting_text("leads_store_id")},
        {"username", setting_text("leads_api_username")},
        {"environment", setting_text("leads_environment", "sandbox")},
        {"password", status_json("leads_api_password")},
        {"configured", soap_client::is_configured()}}},
      {"ebay", {{"connected", false}, {"available", false}, {"note", kEbayNote}}},
  };
}

Response get_integrations(Request& req) {
  auth::require_admin(req);
  return json_response(_status());
}

// Every field optional: absent or null leaves the item alone.
struct IntegrationsUpdate {
  static constexpr std::string_view model_name = "IntegrationsUpdate";
  std::optional<std::string> twilio_account_sid, twilio_auth_token, twilio_from_number,
      textbee_api_key, textbee_device_id, anthropic_api_key, leads_api_password, anthropic_model,
      textbee_base_url, sms_provider, leads_store_id, leads_api_username, leads_environment;
  static constexpr auto fields() {
    using M = IntegrationsUpdate;
    return std::tuple{field("twilio_account_sid", &M::twilio_account_sid),
                      field("twilio_auth_token", &M::twilio_auth_token),
                      field("twilio_from_number", &M::twilio_from_number),
                      field("textbee_api_key", &M::textbee_api_key),
                      field("textbee_device_id", &M::textbee_device_id),
                      field("anthropic_api_key", &M::anthropic_api_key),
                      field("leads_api_password", &M::leads_api_password),
                      field("anthropic_model", &M::anthropic_model),
                      field("textbee_base_url", &M::textbee_base_url),
                      field("sms_provider", &M::sms_provider),
                      field("leads_store_id", &M::leads_store_id),
                      field("leads_api_username", &M::leads_api_username),
                      field("leads_environment", &M::leads_environment)};
  }
};

// Credentials the update model carries (the eBay ones are not among them).
const char* const kUpdateSecrets[] = {"twilio_account_sid", "twilio_auth_token", "twilio_from_number",
                                      "textbee_api_key",    "textbee_device_id", "anthropic_api_key",
                                      "leads_api_password"};

Response update_integrations(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  const auto body = parse_model<IntegrationsUpdate>(in);
  in.finish();
  std::map<std::string, std::optional<std::string>> f;
  for_each_field(body, [&](std::string_view name, const auto& v) { f[std::string(name)] = v; });

  // Everything is checked before anything is saved: a refused update
  // leaves every item as it was.
  std::optional<std::string> provider;
  if (f["sms_provider"]) {
    provider = lower(unicode::strip(*f["sms_provider"]));
    if (!gateway::is_provider(*provider)) throw HttpError(400, "Unknown SMS provider '" + *provider + "'.");
  }
  for (const char* name : kUpdateSecrets)
    if (f[name] && !unicode::strip(*f[name]).empty() && !secrets_repo::encryption_status().enabled)
      throw HttpError(400, std::string(settings_repo::kNoEncryptionMessage));

  std::vector<std::string> changed;
  for (const auto& name : secrets_repo::secret_keys()) {
    auto it = f.find(name);
    if (it == f.end() || !it->second) continue;
    secrets_repo::set_secret(name, *it->second);
    changed.push_back(it->second->empty() ? name + " (cleared)" : name);
  }
  auto save_plain = [&](const char* key) {
    if (!f[key]) return;
    std::string v = unicode::strip(*f[key]);
    settings_repo::set_setting(key, v.empty() ? settings_repo::SettingValue(std::nullopt) : v);
    changed.push_back(key);
  };
  save_plain("anthropic_model");
  save_plain("textbee_base_url");
  if (provider) {
    settings_repo::set_setting("sms_provider", *provider);
    changed.push_back("sms_provider=" + *provider);
  }
  save_plain("leads_store_id");
  save_plain("leads_api_username");
  if (f["leads_environment"]) {
    settings_repo::set_setting("leads_environment", _normalize_leads_environment(f["leads_environment"]));
    changed.push_back("leads_environment");
  }

  if (!changed.empty()) {
    std::string detail = "Updated integration credentials: ";
    for (std::size_t i = 0; i < changed.size(); ++i) detail += (i ? ", " : "") + changed[i];
    audit_repo::record({.action = "settings.integrations",
                        .employee_id = admin.id,
                        .entity_type = "settings",
                        .detail = detail,
                        .ip_address = auth::client_ip(req)});
  }
  return json_response(_status());
}

// ---- connection tests

struct TestCreds {
  static constexpr std::string_view model_name = "TestCreds";
  std::optional<std::string> api_key, account_sid, auth_token, store_id, username, password,
      environment;
  static constexpr auto fields() {
    using M = TestCreds;
    return std::tuple{field("api_key", &M::api_key),         field("account_sid", &M::account_sid),
                      field("auth_token", &M::auth_token),   field("store_id", &M::store_id),
                      field("username", &M::username),       field("password", &M::password),
                      field("environment", &M::environment)};
  }
  static TestCreds parse(Input& in) {
    TestCreds t = parse_model<TestCreds>(in);
    in.finish();
    return t;
  }
};

Response answer_test(Request& req, const db::Employee& admin, const char* prefix, const Json& result) {
  bool ok = result.value("ok", false);
  audit_repo::record({.action = "settings.integrations.test",
                      .employee_id = admin.id,
                      .entity_type = "settings",
                      .detail = std::string(prefix) + (ok ? "ok" : "failed"),
                      .ip_address = auth::client_ip(req)});
  return json_response(result);
}

Response test_anthropic(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto t = TestCreds::parse(in);
  return answer_test(req, admin, "Tested Anthropic key: ", anthropic_config::verify(t.api_key));
}

Response test_twilio(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto t = TestCreds::parse(in);
  return answer_test(req, admin, "Tested Twilio credentials: ", twilio_client::verify(t.account_sid, t.auth_token));
}

Response test_textbee(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto t = TestCreds::parse(in);
  return answer_test(req, admin, "Tested textbee credentials: ", textbee_client::verify(t.api_key));
}

Response test_leads(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto t = TestCreds::parse(in);
  auto creds = soap_client::resolve_creds({t.store_id, t.username, t.password, t.environment});
  Json result;
  if (!soap_client::is_configured(creds)) {
    result = Json{{"ok", false}, {"error", "Enter store ID, API username, and password first."}};
  } else {
    Json r = soap_client::check_login(creds);
    if (r.value("ok", false)) {
      result = Json{{"ok", true},
                    {"detail", "Login OK (" + creds.environment + ", store " + creds.store_id + ")."}};
    } else {
      std::string err = r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : "";
      result = Json{{"ok", false}, {"error", err.empty() ? "Login failed." : err}};
    }
  }
  return answer_test(req, admin, "Tested LeadsOnline login: ", result);
}

}  // namespace

const Router& router() {
  static const Router r{
      {"GET", "", get_integrations},
      {"PATCH", "", update_integrations, {.body = body<IntegrationsUpdate>()}},
      {"POST", "/anthropic/test", test_anthropic, {.body = body<TestCreds>()}},
      {"POST", "/twilio/test", test_twilio, {.body = body<TestCreds>()}},
      {"POST", "/textbee/test", test_textbee, {.body = body<TestCreds>()}},
      {"POST", "/leads/test", test_leads, {.body = body<TestCreds>()}},
  };
  return r;
}

}  // namespace corvance::api::routers::integrations
