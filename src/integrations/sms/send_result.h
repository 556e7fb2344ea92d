#pragma once
// What a provider answers for one text: accepted (sent, sid), not attempted
// (skipped, reason) or failed (error, and with Twilio's error replies the
// numeric code). Callers branch on `sent`, then `skipped`.
#include <optional>
#include <string>

namespace corvance::sms {

struct SendResult {
  bool sent = false;
  std::optional<std::string> sid = std::nullopt;  // with sent; may be null
  bool skipped = false;
  std::string reason{};                          // with skipped
  std::string error{};                           // with a failure
  std::optional<long long> code = std::nullopt;  // a provider's numeric error code

  static SendResult accepted(std::optional<std::string> sid) {
    return {.sent = true, .sid = std::move(sid)};
  }
  static SendResult not_attempted(std::string reason) {
    return {.skipped = true, .reason = std::move(reason)};
  }
  static SendResult failed(std::string error, std::optional<long long> code = std::nullopt) {
    return {.error = std::move(error), .code = code};
  }
};

}  // namespace corvance::sms
