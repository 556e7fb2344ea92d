#pragma once
// The one seam between SMS code and the carriers: which provider is active
// (the sms_provider setting), what the integrations page shows of each, and
// sending through the active one.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/session.h"
#include "integrations/sms/send_result.h"

namespace corvance::gateway {

inline constexpr const char* DEFAULT_PROVIDER = "twilio";

// Provider names, in order: "twilio", "textbee".
const std::vector<std::string>& PROVIDERS();
bool is_provider(const std::string& name);

// {"twilio": {"label", "blurb", "secrets"}, "textbee": {...}}
const nlohmann::ordered_json& PROVIDER_INFO();

// The sms_provider setting, trimmed and lower-cased, when it names a
// provider; otherwise "twilio".
std::string active_provider_name(db::Session* db = nullptr);
// is_configured of the active provider.
bool is_configured(db::Session* db = nullptr);

// The active provider's send_sms, its result handed back unchanged; `db` is
// used only to read the setting.
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         db::Session* db = nullptr);

}  // namespace corvance::gateway
