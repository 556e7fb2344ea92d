/*
 * Lets an admin see, change and try out the credentials and settings of the outside services.
 * Credentials are stored through secrets_repo and leave as a masked form, while ordinary values go
 * through settings_repo and are shown in full. Reading and updating both answer with _status(),
 * which collects the stored state again, so an update's answer shows what was really saved. The
 * connection tests pass the submitted values to each service's client and meet in answer_test(),
 * which writes the audit record and shapes the answer. Each handler checks for an admin before it
 * reads its input.
 */
#include "api/routers/integrations.h"

#include <cctype>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/routers/documents.h"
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

// The literal is split before 13 because a hex escape takes in every hex digit that follows:
// unsplit, \xA713 would be read as one escape too large for a char.
constexpr const char* kEbayNote =
    "Per-shop eBay OAuth 'Connect' is not yet available \xE2\x80\x94 it needs the shop's eBay Developer "
    "keyset (see roadmap \xC2\xA7" "13 #3).";

using text::lower;

// ---- answers

struct SecretOut {
  // State of one stored credential without its value. The Twilio, textbee and LeadsOnline blocks
  // nest it once per credential.
  static constexpr std::string_view model_name = "SecretStatus";
  bool set = false;
  std::string masked{}, source{};
  std::optional<std::string> problem{};
  static constexpr auto fields() {
    using M = SecretOut;
    return std::tuple{
        field("set", &M::set),
        field("masked", &M::masked, {.description = "the last four characters at most"}),
        field("source", &M::source, {.description = "saved, env or none"}),
        field("problem", &M::problem,
              {.description = "why the saved value can't be used on this computer; null when it can"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Carries the key's state as flat fields instead of a nested SecretOut, next to the model and two
// flags. Whether a key is set and whether the service counts as configured are asked separately
// and may differ.
struct AnthropicOut {
  static constexpr std::string_view model_name = "AnthropicIntegration";
  bool set = false;
  std::string masked{}, source{}, model{};
  std::optional<std::string> problem{};
  bool sdk_available = false, configured = false;
  static constexpr auto fields() {
    using M = AnthropicOut;
    return std::tuple{field("set", &M::set),
                      field("masked", &M::masked),
                      field("source", &M::source),
                      field("problem", &M::problem),
                      field("model", &M::model),
                      field("sdk_available", &M::sdk_available),
                      field("configured", &M::configured)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SmsOut {
  static constexpr std::string_view model_name = "SmsIntegration";
  std::string provider{};
  // Passed through as the gateway supplies it, so a new provider needs no change to this type.
  Json providers = Json::object();
  bool configured = false;
  static constexpr auto fields() {
    using M = SmsOut;
    return std::tuple{
        field("provider", &M::provider),
        field("providers", &M::providers,
              {.description = "each provider by name: label, blurb and the secrets it needs"}),
        field("configured", &M::configured)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct TwilioOut {
  static constexpr std::string_view model_name = "TwilioIntegration";
  // The sender number is handled as a credential too, and is therefore masked like the other two.
  SecretOut sid{}, token{}, from_number{};
  bool configured = false;
  static constexpr auto fields() {
    using M = TwilioOut;
    return std::tuple{field("sid", &M::sid), field("token", &M::token),
                      field("from_number", &M::from_number), field("configured", &M::configured)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct TextbeeOut {
  static constexpr std::string_view model_name = "TextbeeIntegration";
  SecretOut api_key{}, device_id{};
  // An ordinary setting shown in full; empty when none is saved.
  std::string base_url{};
  bool configured = false;
  static constexpr auto fields() {
    using M = TextbeeOut;
    return std::tuple{field("api_key", &M::api_key), field("device_id", &M::device_id),
                      field("base_url", &M::base_url), field("configured", &M::configured)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LeadsOut {
  static constexpr std::string_view model_name = "LeadsIntegration";
  // Shown in full, unlike the password, which appears just as a masked state.
  std::string store_id{}, username{}, environment{};
  SecretOut password{};
  bool configured = false;
  static constexpr auto fields() {
    using M = LeadsOut;
    return std::tuple{
        field("store_id", &M::store_id), field("username", &M::username),
        field("environment", &M::environment, {.description = "sandbox or production"}),
        field("password", &M::password), field("configured", &M::configured)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct EbayNoteOut {
  static constexpr std::string_view model_name = "EbayIntegrationNote";
  bool connected = false, available = false;
  std::string note{};
  static constexpr auto fields() {
    using M = EbayNoteOut;
    return std::tuple{field("connected", &M::connected), field("available", &M::available),
                      field("note", &M::note)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The integrations page.
struct IntegrationsOut {
  static constexpr std::string_view model_name = "Integrations";
  documents::EncryptionStatusOut encryption{};
  AnthropicOut anthropic{};
  SmsOut sms{};
  TwilioOut twilio{};
  TextbeeOut textbee{};
  LeadsOut leads{};
  EbayNoteOut ebay{};
  static constexpr auto fields() {
    using M = IntegrationsOut;
    return std::tuple{field("encryption", &M::encryption),
                      field("anthropic", &M::anthropic),
                      field("sms", &M::sms),
                      field("twilio", &M::twilio),
                      field("textbee", &M::textbee),
                      field("leads", &M::leads),
                      field("ebay", &M::ebay)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A connection test's outcome: a detail when it worked, an error when not
// (never both, never a null in place of either).
struct ConnectionTestPassed {
  static constexpr std::string_view model_name = "ConnectionTestPassed";
  bool ok = true;
  std::string detail{};
  static constexpr auto fields() {
    return std::tuple{field("ok", &ConnectionTestPassed::ok), field("detail", &ConnectionTestPassed::detail)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct ConnectionTestFailed {
  static constexpr std::string_view model_name = "ConnectionTestFailed";
  bool ok = false;
  std::string error{};
  static constexpr auto fields() {
    return std::tuple{field("ok", &ConnectionTestFailed::ok), field("error", &ConnectionTestFailed::error)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Takes the storage name of a credential, the same name the update body uses for it.
SecretOut secret_out(const std::string& name) {
  auto s = secrets_repo::status(name);
  return {.set = s.set, .masked = s.masked, .source = s.source, .problem = s.problem};
}

// A missing, null or empty setting all give when_empty, so callers do not have to tell them apart.
std::string setting_text(const char* key, const std::string& when_empty = "") {
  std::string v = settings_repo::get_setting(key, std::string()).value_or("");
  return v.empty() ? when_empty : v;
}

// Ignores case and outer spaces: " Production " gives "production". Anything else, such as "prod",
// empty or null, gives "sandbox", so a typo cannot switch to the live service.
std::string _normalize_leads_environment(const std::optional<std::string>& v) {
  std::string s = lower(unicode::strip(v.value_or("")));
  return s == "sandbox" || s == "production" ? s : "sandbox";
}

Json _status() {
  auto enc = secrets_repo::encryption_status();
  // Fetched once because its parts are spread over the flat fields of the block below.
  const SecretOut key = secret_out("anthropic_api_key");
  IntegrationsOut out;
  out.encryption = {.enabled = enc.enabled, .source = enc.source};
  // Designated initializers have to follow the order in which the members are declared, so moving
  // a member in one of these structs means moving it here as well.
  out.anthropic = {.set = key.set,
                   .masked = key.masked,
                   .source = key.source,
                   .model = anthropic_config::model(),
                   .problem = key.problem,
                   .sdk_available = anthropic_config::sdk_available(),
                   .configured = anthropic_config::is_configured()};
  out.sms = {.provider = gateway::active_provider_name(),
             .providers = gateway::PROVIDER_INFO(),
             .configured = gateway::is_configured()};
  out.twilio = {.sid = secret_out("twilio_account_sid"),
                .token = secret_out("twilio_auth_token"),
                .from_number = secret_out("twilio_from_number"),
                .configured = twilio_client::is_configured()};
  out.textbee = {.api_key = secret_out("textbee_api_key"),
                 .device_id = secret_out("textbee_device_id"),
                 .base_url = setting_text("textbee_base_url"),
                 .configured = textbee_client::is_configured()};
  // An environment that was never saved is shown as sandbox, the same fallback that
  // _normalize_leads_environment() uses.
  out.leads = {.store_id = setting_text("leads_store_id"),
               .username = setting_text("leads_api_username"),
               .environment = setting_text("leads_environment", "sandbox"),
               .password = secret_out("leads_api_password"),
               .configured = soap_client::is_configured()};
  // Fixed values: nothing is looked up for this block.
  out.ebay = {.connected = false, .available = false, .note = kEbayNote};
  return to_json(out);
}

Response get_integrations(Request& req) {
  auth::require_admin(req);
  return json_response(_status());
}

// Every field optional: absent or null leaves the item alone.
struct IntegrationsUpdate {
  static constexpr std::string_view model_name = "IntegrationsUpdate";
  // The first seven are credentials and must match kUpdateSecrets; the other six are ordinary
  // settings.
  std::optional<std::string> twilio_account_sid, twilio_auth_token, twilio_from_number,
      textbee_api_key, textbee_device_id, anthropic_api_key, leads_api_password, anthropic_model,
      textbee_base_url, sms_provider, leads_store_id, leads_api_username, leads_environment;
  // The names double as storage keys, since update_integrations() saves each value under its field
  // name. Renaming one would separate it from what is already stored.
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

// Runs in two passes, checks and then saves. Adding a credential takes a field in the model, an
// entry in kUpdateSecrets for the encryption check, and a key in secrets_repo::secret_keys(),
// without which the save loop would pass it by.
Response update_integrations(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  const auto body = parse_model<IntegrationsUpdate>(in);
  in.finish();
  // Fields by name, so the code below can work from lists of keys. An absent field and an explicit
  // null are both an empty optional here.
  std::map<std::string, std::optional<std::string>> f;
  for_each_field(body, [&](std::string_view name, const auto& v) { f[std::string(name)] = v; });

  // Everything is checked before anything is saved: a refused update
  // leaves every item as it was.
  std::optional<std::string> provider;
  // The tidied name is kept for the save further down, so " Twilio " is checked and stored as
  // "twilio".
  if (f["sms_provider"]) {
    provider = lower(unicode::strip(*f["sms_provider"]));
    if (!gateway::is_provider(*provider))
      throw DomainError("Unknown SMS provider '" + *provider + "'.");
  }
  // Encryption is demanded just for a value that would have to be stored. An empty one passes this
  // check, so clearing a credential is not refused for lack of encryption.
  for (const char* name : kUpdateSecrets)
    if (f[name] && !unicode::strip(*f[name]).empty() && !secrets_repo::encryption_status().enabled)
      throw DomainError(std::string(settings_repo::kNoEncryptionMessage));

  std::vector<std::string> changed;
  for (const auto& name : secrets_repo::secret_keys()) {
    // secret_keys() may list credentials this body does not carry, hence find() and the skip.
    auto it = f.find(name);
    if (it == f.end() || !it->second) continue;
    secrets_repo::set_secret(name, *it->second);
    // The name goes into the audit text, never the value; an emptied credential is marked, as in
    // "textbee_api_key (cleared)".
    changed.push_back(it->second->empty() ? name + " (cleared)" : name);
  }
  // For ordinary settings: null leaves the setting alone, and a value is trimmed first. Blank text
  // is saved as null, so "  " unsets the setting instead of storing spaces.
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
    // The provider's name is no secret, so the audit text includes the chosen value.
    changed.push_back("sms_provider=" + *provider);
  }
  save_plain("leads_store_id");
  save_plain("leads_api_username");
  // Does not use save_plain() because the value has to be one of two words: here a blank stores
  // "sandbox" and does not unset the setting.
  if (f["leads_environment"]) {
    settings_repo::set_setting("leads_environment", _normalize_leads_environment(f["leads_environment"]));
    changed.push_back("leads_environment");
  }

  // An update that sent nothing leaves no audit record. Resending a stored value does count, since
  // old and new are not compared. A typical text is "Updated integration credentials:
  // twilio_auth_token, sms_provider=twilio".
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
  // One body for the four tests. Each handler picks out the fields its service needs and ignores
  // the rest.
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
  // Includes finish(), so the handlers do not call it themselves.
  static TestCreds parse(Input& in) {
    TestCreds t = parse_model<TestCreds>(in);
    in.finish();
    return t;
  }
};

// The providers' checks answer {ok, detail} or {ok, error}.
Response answer_test(Request& req, const db::Employee& admin, const char* prefix,
                     const Json& record) {
  // A missing key or one that is not text gives an empty string, so an odd reply from a client
  // still produces a valid answer.
  auto text = [&](const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A record without "ok" counts as failed.
  const bool ok = record.value("ok", false);
  // Failed tests are recorded as well. The text holds just the outcome, as in "Tested Twilio
  // credentials: failed"; the service's own message goes to the admin and not into the audit.
  audit_repo::record({.action = "settings.integrations.test",
                      .employee_id = admin.id,
                      .entity_type = "settings",
                      .detail = std::string(prefix) + (ok ? "ok" : "failed"),
                      .ip_address = auth::client_ip(req)});
  if (ok) return json_response(to_json(ConnectionTestPassed{.ok = true, .detail = text("detail")}));
  return json_response(to_json(ConnectionTestFailed{.ok = false, .error = text("error")}));
}

Response test_anthropic(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto t = TestCreds::parse(in);
  // The key is passed on as received, null included; what a missing key means is up to verify().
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
  // Checks the key alone: no device id is taken from the body or passed on.
  return answer_test(req, admin, "Tested textbee credentials: ", textbee_client::verify(t.api_key));
}

Response test_leads(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto t = TestCreds::parse(in);
  // The braces are positional: store, user name, password, environment. Swapping two would still
  // compile, since the four have the same type.
  auto creds = soap_client::resolve_creds({t.store_id, t.username, t.password, t.environment});
  Json result;
  // Incomplete credentials are answered here without trying a login. The result still goes through
  // answer_test(), so this attempt is audited as failed too.
  if (!soap_client::is_configured(creds)) {
    result = Json{{"ok", false}, {"error", "Enter store ID, API username, and password first."}};
  } else {
    Json r = soap_client::check_login(creds);
    if (r.value("ok", false)) {
      // Names the environment and store from the resolved credentials, so the admin sees which
      // account the login was made with.
      result = Json{{"ok", true},
                    {"detail", "Login OK (" + creds.environment + ", store " + creds.store_id + ")."}};
    } else {
      // Falls back to "Login failed." when the client gives no error text, so the admin does not
      // get an empty message.
      std::string err = r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : "";
      result = Json{{"ok", false}, {"error", err.empty() ? "Login failed." : err}};
    }
  }
  return answer_test(req, admin, "Tested LeadsOnline login: ", result);
}

}  // namespace

const Router& router() {
  // Shared by the four test routes, which take the same body and give one of the same two answers.
  // It is declared before the table because the table's entries are built from it.
  static const RouteDoc test{.body = body<TestCreds>(),
                             .answer = answer_either<ConnectionTestPassed, ConnectionTestFailed>()};
  static const Router r{
      {"GET", "", get_integrations, {.answer = answer<IntegrationsOut>()},
       "Show the outside services and their settings", {403}},
      {"PATCH",
       "",
       update_integrations,
       {.body = body<IntegrationsUpdate>(), .answer = answer<IntegrationsOut>()},
       "Change the outside services' settings", {403}},
      {"POST", "/anthropic/test", test_anthropic, test, "Test an Anthropic API key", {403}},
      {"POST", "/twilio/test", test_twilio, test, "Test Twilio credentials", {403}},
      {"POST", "/textbee/test", test_textbee, test, "Test a textbee gateway key", {403}},
      {"POST", "/leads/test", test_leads, test, "Test LeadsOnline credentials", {403}},
  };
  return r;
}

}  // namespace corvance::api::routers::integrations
