#pragma once
// Twilio, the default SMS provider: the account check behind the
// integrations page's test button, the sending of one text and the question
// what became of it. Credentials are the shop's secrets (twilio_account_sid,
// twilio_auth_token, twilio_from_number); they travel only as HTTP basic
// authentication, and values put into a URL path are percent-encoded so
// they can never point the request elsewhere.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/repository/sms_provider.h"

namespace corvance::twilio_client {

// The longest answer read: an account or a message record, each a couple of
// KiB, with generous room.
inline constexpr std::size_t kMostReplyBytes = 64u << 10;

// The REST API root, version path included. TWILIO_API_BASE overrides the
// published address (tests point it at a loopback fake).
std::string api_base();

// All three credentials resolve non-empty. No network call.
bool is_configured();

// Live check of a SID and token (each falling back to the saved one when
// absent or empty): {"ok": true, "detail"} or {"ok": false, "error"}.
// Never throws for network or HTTP failures.
nlohmann::ordered_json verify(std::optional<std::string> sid = std::nullopt,
                              std::optional<std::string> token = std::nullopt,
                              double timeout_seconds = 15);

// POST {api_base}/Accounts/{sid}/Messages.json with From, To and Body.
// Never throws for network or HTTP failures. A 200 or 201 whose body can't
// be read still counts as accepted (without an id): Twilio took the text,
// and calling it failed would text the customer again.
sms::SendResult send_sms(const std::string& to_number, const std::string& body,
                         double timeout_seconds = 15);

// GET {api_base}/Accounts/{sid}/Messages/{provider_sid}.json: Twilio's
// status word, unmapped, with the carrier's error code (as text) and
// message. Never throws for network or HTTP failures.
sms::DeliveryStatus fetch_status(const std::string& provider_sid, double timeout_seconds = 15);

}  // namespace corvance::twilio_client
