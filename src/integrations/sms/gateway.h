#pragma once
// The one seam between SMS code and the carriers: which provider is active
// (the sms_provider setting), what the integrations page shows of each, and
// every provider operation forwarded to the active one, its result handed
// back unchanged.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/sms_provider.h"
#include "db/session.h"

namespace corvance::gateway {

inline constexpr const char* DEFAULT_PROVIDER = "twilio";

// Options of a live credentials check; each provider reads the ones it
// knows (Twilio: sid and token; textbee: api_key) and ignores the rest.
struct VerifyOptions {
  std::optional<std::string> sid = std::nullopt;
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> api_key = std::nullopt;
};

// One carrier implementation: the four operations every provider offers.
// Providers read their own credentials in sessions of their own.
struct ProviderOps {
  bool (*is_configured)();
  nlohmann::ordered_json (*verify)(const VerifyOptions& options);
  sms::SendResult (*send_sms)(const std::string& to_number, const std::string& body);
  sms::DeliveryStatus (*fetch_status)(const std::string& provider_sid);
};

// Provider names, in order: "twilio", "textbee".
const std::vector<std::string>& PROVIDERS();
bool is_provider(const std::string& name);

// {"twilio": {"label", "blurb", "secrets"}, "textbee": {...}}
const nlohmann::ordered_json& PROVIDER_INFO();

// The sms_provider setting, trimmed and lower-cased, when it names a
// provider; otherwise "twilio". Read afresh on every call.
std::string active_provider_name(db::Session* db = nullptr);
const ProviderOps& active_provider(db::Session* db = nullptr);
// "Twilio" or "Android phone (textbee)".
std::string provider_label(db::Session* db = nullptr);

// The active provider's operations; `db` is used only to read the setting.
bool is_configured(db::Session* db = nullptr);
nlohmann::ordered_json verify(const VerifyOptions& options = {}, db::Session* db = nullptr);
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         db::Session* db = nullptr);
sms::DeliveryStatus fetch_status(const std::string& provider_sid, db::Session* db = nullptr);

// Makes the gateway the provider of the SMS repository's senders, pass,
// poll and meter. Idempotent; the server and the HTTP application call it
// before anything is texted.
void connect_repository();

}  // namespace corvance::gateway
