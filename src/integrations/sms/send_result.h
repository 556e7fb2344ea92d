#pragma once
// What a provider answers for one text: accepted (sent, sid), not attempted
// (skipped, reason) or failed (error, and with Twilio's error replies the
// numeric code). Callers branch on `sent`, then `skipped`.
#include <optional>
#include <string>
#include <utility>

namespace corvance::sms {

struct SendResult {
  bool sent = false;
  std::optional<std::string> sid;  // with sent; may be null
  bool skipped = false;
  std::string reason;              // with skipped
  std::string error;               // with a failure
  std::optional<long long> code;   // a provider's numeric error code

  static SendResult accepted(std::optional<std::string> sid) {
    SendResult r;
    r.sent = true;
    r.sid = std::move(sid);
    return r;
  }
  static SendResult not_attempted(std::string reason) {
    SendResult r;
    r.skipped = true;
    r.reason = std::move(reason);
    return r;
  }
  static SendResult failed(std::string error, std::optional<long long> code = std::nullopt) {
    SendResult r;
    r.error = std::move(error);
    r.code = code;
    return r;
  }
};

}  // namespace corvance::sms
