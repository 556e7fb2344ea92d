#include "integrations/sms/gateway.h"

#include <algorithm>
#include <cctype>

#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "integrations/sms/textbee_client.h"
#include "integrations/sms/twilio_client.h"

namespace corvance::gateway {

const std::vector<std::string>& PROVIDERS() {
  static const std::vector<std::string> names = {"twilio", "textbee"};
  return names;
}

bool is_provider(const std::string& name) {
  const auto& p = PROVIDERS();
  return std::find(p.begin(), p.end(), name) != p.end();
}

const nlohmann::ordered_json& PROVIDER_INFO() {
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
  std::string v = unicode::strip(settings_repo::get_setting("sms_provider", std::string(), db).value_or(""));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return is_provider(v) ? v : DEFAULT_PROVIDER;
}

bool is_configured(db::Session* db) {
  return active_provider_name(db) == "textbee" ? textbee_client::is_configured()
                                               : twilio_client::is_configured();
}

sms::SendResult send_sms(const std::string& to_number, const std::string& body, db::Session* db) {
  if (active_provider_name(db) == "textbee") return textbee_client::send_sms(to_number, body);
  return twilio_client::send_sms(to_number, body);
}

}  // namespace corvance::gateway
