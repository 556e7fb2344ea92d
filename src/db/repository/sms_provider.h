#pragma once
// What the SMS repository needs of a text provider, and the records every
// provider answers with. The repository only records and queries; the
// carriers live in integrations/sms, whose gateway connects itself here
// (sms_repo::connect_provider), so the arrows between the folders point
// one way.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "db/session.h"

namespace corvance::sms {

// What a provider answers for one text: accepted (sent, sid), not attempted
// (skipped, reason) or failed (error, and with Twilio's error replies the
// numeric code). Callers branch on `sent`, then `skipped`.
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

// What a provider answers about one earlier text: its own status word,
// unmapped, with the carrier's error code and text (ok); or why it could
// not say (not ok). `unsupported` marks a provider that can never say.
struct DeliveryStatus {
  bool ok = false;
  std::optional<std::string> status;
  std::optional<std::string> error_code;
  std::optional<std::string> error;
  bool unsupported = false;

  static DeliveryStatus answered(std::optional<std::string> status,
                                 std::optional<std::string> error_code,
                                 std::optional<std::string> error) {
    return {.ok = true,
            .status = std::move(status),
            .error_code = std::move(error_code),
            .error = std::move(error),
            .unsupported = false};
  }
  static DeliveryStatus failed(std::string error) {
    return {.ok = false, .status = {}, .error_code = {}, .error = std::move(error), .unsupported = false};
  }
  static DeliveryStatus no_receipts(std::string error) {
    return {.ok = false, .status = {}, .error_code = {}, .error = std::move(error), .unsupported = true};
  }
};

// The active provider, as the repository's senders, daily pass, delivery
// poll and usage meter use it. `db` is the caller's session, used only to
// read which provider is active.
struct Provider {
  std::function<SendResult(const std::string& to_number, const std::string& body, db::Session* db)>
      send_sms;
  std::function<DeliveryStatus(const std::string& provider_sid, db::Session* db)> fetch_status;
  std::function<bool(db::Session* db)> is_configured;
  std::function<std::string(db::Session* db)> active_provider_name;
  std::function<std::string(db::Session* db)> provider_label;
};

}  // namespace corvance::sms
