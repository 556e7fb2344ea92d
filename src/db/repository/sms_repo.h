#pragma once
// Every outbound text takes one road: load the customer, ask the consent
// rule, hand the text to the active provider, and log the attempt in
// sms_messages, whatever its outcome. Around it: the reminder texts, the
// daily reminder pass, the delivery-status poll, the usage meter and the
// message list.
//
// The repository reaches the carriers only through the sms::Provider that
// the integrations layer connects (gateway::connect_repository); until one
// is connected, anything that would text or ask a provider throws
// std::logic_error.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"
#include "db/repository/sms_provider.h"
#include "db/schema.h"

namespace corvance::sms_repo {

// The provider every sender, the pass, the poll and the meter go through.
// Replaces any provider connected before.
void connect_provider(sms::Provider provider);

// Provider error codes meaning the recipient opted out of the shop's number
// (Twilio's STOP reply). Compared with the send result's numeric code.
inline constexpr std::array<long long, 1> UNSUBSCRIBED_CODES = {21610};
// A loan already texted with the same kind this recently is passed over.
inline constexpr std::chrono::hours DEDUPE_WINDOW{20};
// Only texts this recent are asked about.
inline constexpr std::chrono::hours POLL_WINDOW{7 * 24};
// Final statuses: never polled.
inline constexpr std::array<std::string_view, 4> TERMINAL = {"delivered", "failed", "skipped",
                                                              "undelivered"};
// Statuses that count as one text sent.
inline constexpr std::array<std::string_view, 4> BILLABLE = {"accepted", "delivered",
                                                              "undelivered", "sent"};
// Providers whose texts cost money per message.
inline constexpr std::array<std::string_view, 1> METERED_PROVIDERS = {"twilio"};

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

// The one provider call. `db` is committed first (its connection goes back
// while the carrier is asked); a provider's opted-out answer marks the
// customer opted out (committed again) and is audited.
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

// The answer of a sender: the logged message, or (when nothing was logged)
// a status with its reason.
struct SmsResult {
  std::optional<db::SmsMessage> message;
  std::string status;  // the logged row's status, or "error" / "skipped"
  std::string reason;  // only when nothing was logged
};

// One staff-composed text to one customer. Never throws for a text that
// cannot go out.
SmsResult send_custom(long long customer_id, std::optional<std::string> body,
                      const std::string& kind = "custom", db::Session* db = nullptr);
// The review-link text, when a review link is set.
SmsResult send_review_request(long long customer_id, db::Session* db = nullptr);

// ---- reminder texts
//
// Due dates read as the shop's local date ("Mar 05"), so a loan due in the
// evening is not announced a day late; amounts with two decimals.

// "Hi <first name>, your pawn loan #<id> at <shop> is due <Mon DD>. Pay
// $<redemption amount> to redeem your item. Reply STOP to opt out."; kind
// "loan_overdue" (and only that) says "is PAST DUE (was due <Mon DD>)".
std::string compose_reminder(const db::Loan& loan, const db::Customer* customer,
                             const std::string& kind, db::Session* db);
// "Hi <first name>, your layaway #<id> at <shop> is due <Mon DD>. Balance
// $<balance> remaining to pick it up. Reply STOP to opt out.", or "is PAST
// DUE (was due <Mon DD>)" once the due moment has passed.
std::string compose_layaway_reminder(const db::Layaway& layaway, const db::Customer* customer,
                                     db::Session* db);
// Texts the loan's customer whatever the loan's status and logs the attempt
// with the loan's id; "error" / "Loan not found" (nothing logged) when there
// is no such loan. Never throws for a text that cannot go out.
SmsResult send_loan_reminder(long long loan_id, const std::string& kind = "manual",
                             db::Session* db = nullptr);
// The same for a layaway ("Layaway not found").
SmsResult send_layaway_reminder(long long layaway_id, const std::string& kind = "layaway_reminder",
                                db::Session* db = nullptr);

// ---- daily reminder pass

// A text of this kind went out (accepted, sent or delivered) for the loan
// within the dedupe window.
bool _recently_reminded(db::Session& db, long long loan_id, const std::string& kind);
// Texts every open or renewed loan that is overdue ("loan_overdue") or due
// within the reminder days ("loan_due_soon"), at most once per loan and
// kind within the dedupe window. {'ran': False, 'reason', 'sent': 0} when
// reminders are switched off or the provider is not configured; else
// {'ran': True, 'sent', 'skipped', 'failed', 'considered'}. Passes in this
// process run one at a time, so two never text the same loan at once.
ResultRecord run_due_reminders(db::Session* db = nullptr);

// ---- delivery-status poll

// Asks the active provider about the newest accepted texts of the poll
// window (at most min(limit, 500)) and records the carrier's verdict:
// {'checked', 'updated', 'delivered', 'undelivered'}. Stops at the first
// answer of a provider without delivery receipts. Commits once.
ResultRecord poll_delivery_status(long long limit = 200, db::Session* db = nullptr);

// ---- usage meter and message list

// The first instant of the timestamp's calendar month (UTC).
Timestamp _month_start(Timestamp dt);
// The timestamp moved by n calendar months (n may be negative).
Timestamp _add_month(Timestamp dt, long long n);
// Texts counted (statuses of BILLABLE) created in [start, end).
long long _count_between(db::Session& db, Timestamp start,
                         std::optional<Timestamp> end = std::nullopt);
struct MonthlyUsage {
  long long sent_this_month = 0;
  bool metered = false;  // the active provider bills per text
};
MonthlyUsage monthly_usage(db::Session* db = nullptr);

struct MonthCount {
  std::string month;  // YYYY-MM
  long long sent = 0;
};
// Newest first, `months` kept to 1..36.
std::vector<MonthCount> usage_history(long long months = 12, db::Session* db = nullptr);

struct ListedMessage {
  db::SmsMessage message;
  std::optional<std::string> customer_name;  // as stored, when the row names a customer on file
};
// The newest log rows (at most 500; a negative limit reads as 0).
std::vector<ListedMessage> list_messages(long long limit = 100, db::Session* db = nullptr);

// ---- consent taken at the counter

// The opt-in question staff read aloud, naming the shop and the phone on
// file ("the number on file" without one).
std::string consent_script(const db::Customer* customer, db::Session* db = nullptr);
// The text that confirms the sign-up.
std::string _confirmation_text(db::Session* db);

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
