#pragma once
// Every outbound text takes one road: load the customer, ask the consent
// rule, hand the text to the active provider, and log the attempt in
// sms_messages, whatever its outcome.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/schema.h"
#include "integrations/sms/send_result.h"

namespace corvance::sms_repo {

// Provider error codes meaning the recipient opted out of the shop's number
// (Twilio's STOP reply).
inline constexpr long long UNSUBSCRIBED_CODE = 21610;

// ---- consent rule

// The decimal digits of the number, only the last ten of them.
std::string _digits(std::optional<std::string_view> phone);
// Consent was recorded for the phone now on file.
bool has_consent(const db::Customer* customer);
// Why this customer cannot be texted, or none when they can.
std::optional<std::string> block_reason(const db::Customer* customer);

// ---- the message log and sending

// The setting shop_name, or "your pawn shop" when it is empty.
std::string _shop_name(db::Session* db);

// The one provider call. A provider's opted-out answer marks the customer
// opted out (committing `db`) and is audited.
sms::SendResult _send(db::Session& db, const db::Customer& customer, const std::string& to_number,
                      const std::string& body);

struct LogEntry {
  std::optional<long long> customer_id = std::nullopt;
  std::optional<std::string> to_number = std::nullopt;
  std::string body{};
  std::string kind{};
  std::string status{};
  std::optional<long long> loan_id = std::nullopt;
  std::optional<long long> layaway_id = std::nullopt;
  std::optional<std::string> sid = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> error_code = std::nullopt;
};
// Inserts one log row, commits `db`, and returns the row as stored.
db::SmsMessage _log(db::Session& db, const LogEntry& entry);

// The message JSON: 14 keys in a fixed order.
nlohmann::ordered_json _serialize(const db::SmsMessage& row);

// The answer of a sender: the logged message, or (when nothing was logged)
// a status with its reason.
struct SmsResult {
  std::optional<db::SmsMessage> message;
  std::string status;  // the logged row's status, or "error" / "skipped"
  std::string reason;  // only when nothing was logged
  nlohmann::ordered_json to_json() const;
};

// One staff-composed text to one customer. Never throws for a text that
// cannot go out.
SmsResult send_custom(long long customer_id, std::optional<std::string> body,
                      const std::string& kind = "custom", db::Session* db = nullptr);
// The review-link text, when a review link is set.
SmsResult send_review_request(long long customer_id, db::Session* db = nullptr);

// ---- layaway reminders

// "Hi <first name>, your layaway #<id> at <shop> is due <Mon DD>. Balance
// $<balance> remaining to pick it up. Reply STOP to opt out.", or "is PAST
// DUE (was due <Mon DD>)" once the due moment has passed.
std::string compose_layaway_reminder(const db::Layaway& layaway, const db::Customer* customer,
                                     db::Session* db);
// Texts the layaway's customer whatever the layaway's status and logs the
// attempt with the layaway's id; "error" / "Layaway not found" (nothing
// logged) when there is no such layaway. Never throws for a text that cannot
// go out.
SmsResult send_layaway_reminder(long long layaway_id, const std::string& kind = "layaway_reminder",
                                db::Session* db = nullptr);

// ---- consent taken at the counter

// The opt-in question staff read aloud, naming the shop and the phone on
// file ("the number on file" without one).
std::string consent_script(const db::Customer* customer, db::Session* db = nullptr);

struct ConsentResult {
  std::string status;  // "ok" or "error"
  std::string reason;  // for "error"
  std::optional<SmsResult> confirmation;  // for "ok": the confirmation text's outcome
};
// Records a yes for the phone now on file (and clears an opt-out), commits,
// then texts the confirmation through the consent-gated send. A failed or
// skipped confirmation leaves the consent in place. "error" without a
// customer or a phone, and nothing is written.
ConsentResult record_consent(long long customer_id, long long employee_id,
                             const std::string& method = "verbal", db::Session* db = nullptr);
// Marks the customer opted out, keeping the recorded consent; commits.
// False when there is no such customer.
bool withdraw_consent(long long customer_id, db::Session* db = nullptr);

}  // namespace corvance::sms_repo
