/*
 * Maps the sms_provider setting to one of two constant tables of function pointers and forwards
 * each operation through the chosen table. Nothing is cached, so a call reads the setting, picks
 * the table and runs the client with its default timeout. After connect_repository has run, the
 * SMS repository takes the same path through the functions here.
 */
#include "integrations/sms/gateway.h"

#include <algorithm>

#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "db/repository/sms_repo.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"

namespace corvance::gateway {

namespace {

// ProviderOps holds plain function pointers, so these lambdas must stay free of captures. They
// also narrow the shared options to the arguments the client takes.
const ProviderOps kTwilio = {
    [] { return twilio_client::is_configured(); },
    [](const VerifyOptions& o) { return twilio_client::verify(o.sid, o.token); },
    [](const std::string& to, const std::string& body) { return twilio_client::send_sms(to, body); },
    [](const std::string& sid) { return twilio_client::fetch_status(sid); },
};

const ProviderOps kTextbee = {
    [] { return textbee_client::is_configured(); },
    [](const VerifyOptions& o) { return textbee_client::verify(o.api_key); },
    [](const std::string& to, const std::string& body) { return textbee_client::send_sms(to, body); },
    [](const std::string& sid) { return textbee_client::fetch_status(sid); },
};

}  // namespace

const std::vector<std::string>& PROVIDERS() {
  static const std::vector<std::string> names = {"twilio", "textbee"};
  return names;
}

bool is_provider(const std::string& name) {
  const auto& p = PROVIDERS();
  return std::find(p.begin(), p.end(), name) != p.end();
}

// The keys must match PROVIDERS: provider_label indexes with the active name, and a const lookup
// of an absent key is undefined in this JSON library.
const nlohmann::ordered_json& PROVIDER_INFO() {
  // A braced list made up of string-led pairs becomes an object, any other an array; "secrets"
  // with two names therefore stays an array of two strings.
  static const nlohmann::ordered_json info = {
      {"twilio",
       {{"label", "Twilio"},
        {"blurb",
         "Industry standard, scales to any volume. Requires US A2P 10DLC registration before "
         "carriers will deliver \xE2\x80\x94 allow 1-3 weeks."},
        {"secrets", {"twilio_account_sid", "twilio_auth_token", "twilio_from_number"}}}},
      {"textbee",
       {{"label", "Android phone (textbee)"},
        {"blurb",
         "Sends through a spare Android phone on a normal SIM. No carrier registration and no "
         "per-message fee \xE2\x80\x94 works the same day. Best for one shop's reminder volume; "
         "move to Twilio to scale."},
        {"secrets", {"textbee_api_key", "textbee_device_id"}}}},
  };
  return info;
}

std::string active_provider_name(db::Session* db) {
  // " TextBee " gives "textbee"; an unset, blank or unknown value gives the default.
  std::string v = text::lower(
      unicode::strip(settings_repo::get_setting("sms_provider", std::string(), db).value_or("")));
  return is_provider(v) ? v : DEFAULT_PROVIDER;
}

// Everything but "textbee" lands on Twilio, so a further provider needs a branch here as well as a
// name in PROVIDERS.
const ProviderOps& active_provider(db::Session* db) {
  return active_provider_name(db) == "textbee" ? kTextbee : kTwilio;
}

std::string provider_label(db::Session* db) {
  return PROVIDER_INFO()[active_provider_name(db)]["label"].get<std::string>();
}

bool is_configured(db::Session* db) { return active_provider(db).is_configured(); }

nlohmann::ordered_json verify(const VerifyOptions& options, db::Session* db) {
  return active_provider(db).verify(options);
}

sms::SendResult send_sms(const std::string& to_number, const std::string& body, db::Session* db) {
  return active_provider(db).send_sms(to_number, body);
}

// Asks the provider active now, so the sid has to be one that provider issued.
sms::DeliveryStatus fetch_status(const std::string& provider_sid, db::Session* db) {
  return active_provider(db).fetch_status(provider_sid);
}

void connect_repository() {
  sms_repo::connect_provider({
      .send_sms = [](const std::string& to, const std::string& body,
                     db::Session* db) { return send_sms(to, body, db); },
      .fetch_status = [](const std::string& sid, db::Session* db) { return fetch_status(sid, db); },
      .is_configured = [](db::Session* db) { return is_configured(db); },
      .active_provider_name = [](db::Session* db) { return active_provider_name(db); },
      .provider_label = [](db::Session* db) { return provider_label(db); },
  });
}

}  // namespace corvance::gateway
