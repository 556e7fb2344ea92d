#pragma once
// textbee, the SMS provider that sends through a paired Android phone: the
// API-key check behind the integrations page's test button and the sending
// of one text. The key travels only in the x-api-key header.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/repository/sms_provider.h"

namespace corvance::textbee_client {

// The longest answer read: a text's receipt, or the gateway's list of
// devices (each a record under a KiB: room for hundreds).
inline constexpr std::size_t kMostReplyBytes = 256u << 10;

// The hosted service's root address.
inline constexpr const char* DEFAULT_BASE_URL = "https://api.textbee.dev";

// The setting textbee_base_url (trimmed, no trailing "/"), or the hosted
// service.
std::string base_url();

// The API key resolves non-empty; the device id is not required.
bool is_configured();

// Lists the account's devices with the given key (or the saved one):
// {"ok": true, "detail"} or {"ok": false, "error"}. The device id plays no
// part in the check. Never throws for network or HTTP failures.
nlohmann::ordered_json verify(std::optional<std::string> api_key = std::nullopt,
                              std::optional<std::string> device_id = std::nullopt,
                              double timeout_seconds = 15);

// POST {base_url}/api/v1/gateway/send-sms. Never throws for network or HTTP
// failures; a send result of textbee never carries a code.
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds = 20);

// A phone gateway gets no delivery receipts: always the unsupported
// marker, without asking anything.
sms::DeliveryStatus fetch_status(const std::string& provider_sid);

}  // namespace corvance::textbee_client
