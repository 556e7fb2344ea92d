/*
 * Texts customers through whichever provider is connected and keeps a log row of the outcome in
 * sms_messages. The single and bulk senders meet in send_and_log, which asks block_reason first,
 * hands permitted texts to _send and records the result through _log. Rows logged as accepted are
 * later moved to a delivery verdict by poll_delivery_status, and the same rows feed the reminder
 * dedupe, the monthly counts and the message list. Sending and polling commit the session before
 * waiting on the carrier, so a caller's pending work is committed along the way.
 */
#include "db/repository/sms_repo.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/customer_repo.h"
#include "db/repository/layaway_repo.h"
#include "db/repository/loan_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::sms_repo {

namespace {

using db::Customer;
using db::Session;

// Sets only the opt-out flag and leaves the consent columns as they were, so the record of when
// and how consent was given survives. The flag alone is enough to stop texts, because block_reason
// tests it before consent.
constexpr std::string_view kMarkOptedOut =
    "UPDATE customers SET sms_opt_out = true, updated_at = $2 WHERE id = $1";
constexpr std::string_view kMessageById = "SELECT * FROM sms_messages WHERE id = $1";
// $2 fills both the consent time and updated_at. The number is copied into sms_consent_phone so
// that a later change of phone can be noticed, and an earlier opt-out is lifted by the same
// statement.
constexpr std::string_view kRecordConsent =
    "UPDATE customers SET sms_consent_at = $2, sms_consent_by_id = $3, sms_consent_method = $4, "
    "sms_consent_phone = $5, sms_opt_out = false, updated_at = $2 WHERE id = $1";
constexpr std::string_view kWithdrawConsent =
    "UPDATE customers SET sms_opt_out = true, updated_at = $2 WHERE id = $1";
constexpr std::string_view kRunningLoans =
    "SELECT * FROM loans WHERE status IN ('open', 'renewed')";
// Skipped, failed and undelivered rows don't count as a reminder, so a later pass tries those
// loans again. The kind is part of the match: a due-soon text doesn't hold back the overdue one
// for the same loan.
constexpr std::string_view kRecentlyReminded =
    "SELECT 1 FROM sms_messages WHERE loan_id = $1 AND kind = $2 "
    "AND status IN ('accepted', 'sent', 'delivered') AND created_at >= $3 LIMIT 1";
// The excluded statuses are final, so a row leaves the poll once it has such a verdict. With more
// candidates than the limit, the newest are asked about first.
constexpr std::string_view kPollable =
    "SELECT * FROM sms_messages WHERE provider_sid IS NOT NULL AND created_at >= $1 "
    "AND status NOT IN ('delivered', 'failed', 'skipped', 'undelivered') "
    "ORDER BY created_at DESC LIMIT $2";
// COALESCE keeps the stored code and error when the poll passes null, so an answer without details
// doesn't wipe earlier ones.
constexpr std::string_view kRecordVerdict =
    "UPDATE sms_messages SET status = $2, delivery_checked_at = $3, "
    "error_code = COALESCE($4, error_code), error = COALESCE($5, error) WHERE id = $1";
// Undelivered texts are counted too, because the provider did accept them; failed and skipped ones
// are not. The status list must match kCountBetween, or the current-month figure and the history
// would disagree.
constexpr std::string_view kCountSince =
    "SELECT count(*) FROM sms_messages WHERE created_at >= $1 "
    "AND status IN ('accepted', 'delivered', 'undelivered', 'sent')";
// The end is exclusive, so a text logged exactly at midnight on the first belongs to the new month
// only and adjacent months never count it twice.
constexpr std::string_view kCountBetween =
    "SELECT count(*) FROM sms_messages WHERE created_at >= $1 AND created_at < $2 "
    "AND status IN ('accepted', 'delivered', 'undelivered', 'sent')";
constexpr std::string_view kNewestMessages =
    "SELECT * FROM sms_messages ORDER BY created_at DESC LIMIT $1";
constexpr std::string_view kCustomerNames =
    "SELECT id, first_name, last_name FROM customers WHERE id = ANY($1::bigint[])";

// Most rows one poll asks about, and one page of the message list.
constexpr long long kMaxRows = 500;
// The reminder-days setting as the pass uses it: a huge value would
// overflow the due-soon cut-off and break every later pass.
constexpr long long kMaxReminderDays = 365;

// Guards the pointer below, not the provider's own calls, which run after the lock is released.
std::mutex provider_mutex;
std::shared_ptr<const sms::Provider> connected;

// The connected provider; a copy of the pointer, so a reconnect while a
// call is under way leaves that call's provider alive.
std::shared_ptr<const sms::Provider> provider() {
  std::lock_guard lock(provider_mutex);
  if (!connected) throw std::logic_error("No SMS provider is connected to the SMS repository");
  return connected;
}

// One reminder pass at a time in this process: the dedupe check and the
// send are not atomic, so two overlapping passes could text a loan twice.
std::mutex pass_mutex;

// Statuses of a text the provider took.
bool accepted_like(const std::string& status) {
  return status == "accepted" || status == "sent" || status == "delivered";
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Widths of the log's columns that take what a provider sent.
constexpr std::size_t kErrorCodeWidth = 20, kProviderSidWidth = 64;

// A provider's value as its column can hold it: without NUL characters
// and with any bytes that are not UTF-8 (an HTML error page from a proxy,
// say) as U+FFFD, both of which the database would refuse, and cut to
// `width` characters, with a line saying so. One odd answer must never
// stop a log write or a whole pass.
std::optional<std::string> fitted(const std::optional<std::string>& v, std::size_t width, const char* column) {
  // Null stays null. NULs go first, then the UTF-8 round trip replaces bad bytes, and only then is
  // the text cut, by characters rather than bytes, so no multi-byte character is split. A width of
  // npos cleans without shortening.
  if (!v) return v;
  std::string clean;
  for (char c : *v)
    if (c != '\0') clean.push_back(c);
  clean = unicode::encode_utf8(unicode::decode_utf8(clean));
  std::string cut = unicode::cut(clean, width);
  if (cut != *v)
    log_line("sms", std::string("the provider's ") + column + " was cut to fit its column: '" + cut + "'");
  return cut;
}

// A provider id that doesn't fit is of no use cut short: the status poll
// would ask about another message. It is left out, with a line.
std::optional<std::string> fitted_sid(const std::optional<std::string>& sid) {
  // The length is counted in code points, like the column's width, and exactly 64 still fits. A
  // row logged without an id is never picked by kPollable, so its status stays as first logged.
  if (!sid || (sid->find('\0') == std::string::npos && unicode::decode_utf8(*sid).size() <= kProviderSidWidth))
    return sid;
  log_line("sms", "the provider's message id is longer than " + std::to_string(kProviderSidWidth) +
                      " characters; logged without it");
  return std::nullopt;
}

}  // namespace

// The new provider is built before the lock is taken, so the lock covers only the pointer swap.
// Connecting again replaces the earlier provider for calls that start afterwards.
void connect_provider(sms::Provider provider) {
  auto p = std::make_shared<const sms::Provider>(std::move(provider));
  std::lock_guard lock(provider_mutex);
  connected = std::move(p);
}

// Keeps the last ten digits, so formatting and a leading country code don't matter: "+1 (555)
// 010-0199" gives 15550100199 and then 5550100199, the same as "555-010-0199". Shorter numbers are
// returned whole, and null gives an empty string.
std::string _digits(std::optional<std::string_view> phone) {
  std::string digits;
  if (phone)
    for (char c : *phone)
      if (c >= '0' && c <= '9') digits.push_back(c);
  return digits.size() > 10 ? digits.substr(digits.size() - 10) : digits;
}

// Consent belongs to a number, not just to a customer: it holds while the current phone has the
// same digits as the one it was recorded for. The opt-out flag isn't looked at here, so use
// block_reason to decide whether a text may go out.
bool has_consent(const Customer* c) {
  return c && c->sms_consent_at && !empty(c->phone) &&
         _digits(c->sms_consent_phone) == _digits(c->phone);
}

// Returns nullopt when the customer may be texted, otherwise the first obstacle found. The opt-out
// is tested before consent because withdrawing leaves the consent time in place.
std::optional<std::string> block_reason(const Customer* c) {
  if (!c) return "Customer not found";
  if (c->sms_opt_out) return "Customer opted out of SMS";
  if (empty(c->phone)) return "No phone number on file";
  if (has_consent(c)) return std::nullopt;
  if (c->sms_consent_at)
    return "Phone number changed since text consent was recorded \xE2\x80\x94 ask again";
  return "No text consent on file \xE2\x80\x94 ask the customer first";
}

std::string _shop_name(Session* db) {
  std::string name = settings_repo::get_setting("shop_name", std::nullopt, db).value_or("");
  return name.empty() ? "your pawn shop" : name;
}

// Hands one text to the provider and returns its answer unchanged, without logging it. It doesn't
// check consent itself; callers go through block_reason first. Any work pending in the session is
// committed even when the send then fails.
sms::SendResult _send(Session& db, const Customer& customer, const std::string& to_number,
                      const std::string& body) {
  // The provider's choice and its credentials are read through sessions of
  // their own, and then the carrier is waited on: what this unit holds is
  // committed and its connection given back first, so no request sits on
  // one while it asks the pool for another (nor over a call to the outside).
  db.commit();
  sms::SendResult result = provider()->send_sms(to_number, body, nullptr);
  // A provider can report that the number has unsubscribed with the carrier, which the shop's own
  // records may not know yet. Only an answer that carries one of these codes counts; other
  // failures leave the customer's flag alone.
  const bool unsubscribed =
      result.code && std::find(UNSUBSCRIBED_CODES.begin(), UNSUBSCRIBED_CODES.end(),
                              *result.code) != UNSUBSCRIBED_CODES.end();
  // The flag is committed before the audit entry is written, since record is given no session. The
  // caller's Customer object isn't updated, so it still shows the old flag until it is loaded
  // again.
  if (!result.sent && unsubscribed && !customer.sms_opt_out) {
    db.exec(kMarkOptedOut, customer.id, utc_now());
    db.commit();
    audit_repo::record({.action = "customer.sms_opt_out",
                        .employee_id = std::nullopt,
                        .entity_type = "customer",
                        .entity_id = customer.id,
                        .detail = "Customer #" + std::to_string(customer.id) +
                                  " replied STOP to the shop's number; marked opted out",
                        .ip_address = std::nullopt});
  }
  return result;
}

// Inserts one log row, reads it back and commits, so the returned message is the row as stored,
// including what the database filled in. The id and error fields are fitted first, because a
// refused insert would lose the record of a text that may already have gone out.
db::SmsMessage _log(Session& db, const LogEntry& e) {
  db::SmsMessage row;
  row.customer_id = e.customer_id;
  row.loan_id = e.loan_id;
  row.layaway_id = e.layaway_id;
  row.to_number = e.to_number;
  row.body = e.body;
  row.kind = e.kind;
  row.status = e.status;
  row.provider_sid = fitted_sid(e.sid);
  // With npos the error keeps its full length and is only cleaned of what the database would
  // refuse.
  row.error = fitted(e.error, std::string::npos, "error");
  row.error_code = fitted(e.error_code, kErrorCodeWidth, "error code");
  // Skipped and failed texts keep sent_at unset, so only a text the provider took has a sending
  // time.
  if (accepted_like(e.status))
    row.sent_at = utc_now();
  db::SmsMessage stored = db::insert(db, std::move(row));
  auto out = db::read_row<db::SmsMessage>(db.exec(kMessageById, stored.id)[0]);
  db.commit();
  return out;
}

namespace {

// Sends the text unless the customer may not be texted, and logs the
// outcome either way.
SmsResult send_and_log(Session& s, const Customer* c, const std::string& to_number, LogEntry entry) {
  // A null customer yields a reason here, so the dereference in the other branch is only reached
  // with a customer.
  if (auto reason = block_reason(c)) {
    entry.status = "skipped";
    entry.error = *reason;
  } else {
    sms::SendResult sent = _send(s, *c, to_number, entry.body);
    if (sent.sent) {
      // The provider taking the text proves no delivery. The row starts as accepted, and
      // poll_delivery_status settles it later if an id was given.
      entry.status = "accepted";
      entry.sid = sent.sid;
    } else if (sent.skipped) {
      entry.status = "skipped";
      entry.error = sent.reason;
    } else {
      entry.status = "failed";
      entry.error = sent.error;
    }
  }
  db::SmsMessage row = _log(s, entry);
  return {.message = row, .status = row.status.value_or(""), .reason = ""};
}

}  // namespace

// The body is trimmed before it is checked and sent, so one of only blanks counts as empty. A
// missing customer or empty body returns "error" without a log row, while a customer who may not
// be texted gets a "skipped" row.
SmsResult send_custom(long long customer_id, std::optional<std::string> body,
                      const std::string& kind, Session* db) {
  return db::with_session(db, [&](Session& s) -> SmsResult {
    auto customer = customer_repo::get_customer_by_id(customer_id, &s);
    if (!customer)
      return {.message = std::nullopt, .status = "error", .reason = "Customer not found"};
    const std::string text = body ? unicode::strip(*body) : std::string();
    if (text.empty())
      return {.message = std::nullopt, .status = "error", .reason = "Nothing to send"};
    const std::string to_number = customer->phone.value_or("");

    LogEntry entry{
        .customer_id = customer->id, .to_number = customer->phone, .body = text, .kind = kind};
    return send_and_log(s, &*customer, to_number, std::move(entry));
  });
}

// A missing link ends the request before any customer is looked up, so this "skipped" result has
// no message and leaves no log row.
SmsResult send_review_request(long long customer_id, Session* db) {
  const std::string link = unicode::strip(
      settings_repo::get_setting("review_request_url", std::nullopt, db).value_or(""));
  if (link.empty())
    return {.message = std::nullopt,
            .status = "skipped",
            .reason = "No review link is set (Settings \xE2\x86\x92 Reviews)."};
  const std::string body = "Thanks for stopping by " + _shop_name(db) +
                           "! If you have a moment, we'd appreciate a review: " + link;
  return send_custom(customer_id, body, "review_request", db);
}

namespace {

// "Mar 05": English month whatever the locale, in the shop's local time.
std::string due_text(std::optional<Timestamp> due_at) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!due_at) return "soon";
  const Date d = local_date(*due_at);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s %02u", kMonths[unsigned(d.month()) - 1], unsigned(d.day()));
  return buf;
}

std::string first_name(const Customer* customer) {
  return customer && !customer->first_name.empty() ? customer->first_name : std::string("there");
}

// Two decimals with ties to the even digit: 10.125 becomes 10.12 and 10.135 becomes 10.14.
std::string amount_text(const Decimal& amount) {
  return amount.quantize(2, Rounding::HalfEven).to_plain();
}

std::string due_lead(const std::string& what, bool overdue, const std::string& due) {
  return what + (overdue ? " is PAST DUE (was due " + due + ")" : " is due " + due);
}

}  // namespace

// The wording follows the kind passed in, not the clock: only "loan_overdue" says PAST DUE, and
// any other kind reads as a due date still to come.
std::string compose_reminder(const db::Loan& loan, const Customer* customer, const std::string& kind,
                             Session* db) {
  const std::string lead = due_lead("your pawn loan #" + std::to_string(loan.id) + " at " + _shop_name(db),
                                    kind == "loan_overdue", due_text(loan.due_at));
  return "Hi " + first_name(customer) + ", " + lead + ". Pay $" +
         amount_text(loan_repo::calculate_redemption_amount(loan)) +
         " to redeem your item. Reply STOP to opt out.";
}

std::string compose_layaway_reminder(const db::Layaway& layaway, const Customer* customer,
                                     Session* db) {
  // Unlike loans, layaways take the overdue wording from the due date itself. Without a due date
  // the text is never overdue and says "is due soon".
  const bool overdue = layaway.due_at && utc_now() > *layaway.due_at;
  const std::string lead = due_lead("your layaway #" + std::to_string(layaway.id) + " at " + _shop_name(db),
                                    overdue, due_text(layaway.due_at));
  return "Hi " + first_name(customer) + ", " + lead + ". Balance $" +
         amount_text(layaway_repo::layaway_balance(layaway)) +
         " remaining to pick it up. Reply STOP to opt out.";
}

SmsResult send_loan_reminder(long long loan_id, const std::string& kind, Session* db) {
  return db::with_session(db, [&](Session& s) -> SmsResult {
    auto loan = loan_repo::get_loan_by_id(loan_id, &s);
    if (!loan) return {.message = std::nullopt, .status = "error", .reason = "Loan not found"};
    auto customer = customer_repo::get_customer_by_id(loan->customer_id, &s);
    const Customer* c = customer ? &*customer : nullptr;
    // The text is composed even when the customer is missing or blocked, so a skipped log row
    // still shows what would have been sent.
    const std::string text = compose_reminder(*loan, c, kind, &s);
    LogEntry entry{.customer_id = loan->customer_id,
                   .to_number = c ? c->phone : std::nullopt,
                   .body = text,
                   .kind = kind,
                   .loan_id = loan->id};
    return send_and_log(s, c, c ? c->phone.value_or("") : std::string(), std::move(entry));
  });
}

SmsResult send_layaway_reminder(long long layaway_id, const std::string& kind, Session* db) {
  return db::with_session(db, [&](Session& s) -> SmsResult {
    auto layaway = layaway_repo::get_layaway_by_id(layaway_id, &s);
    if (!layaway)
      return {.message = std::nullopt, .status = "error", .reason = "Layaway not found"};
    auto customer = customer_repo::get_customer_by_id(layaway->customer_id, &s);
    const Customer* c = customer ? &*customer : nullptr;
    // The kind is only recorded in the log row; it has no influence on the wording.
    const std::string text = compose_layaway_reminder(*layaway, c, &s);
    LogEntry entry{.customer_id = layaway->customer_id,
                   .to_number = c ? c->phone : std::nullopt,
                   .body = text,
                   .kind = kind,
                   .layaway_id = layaway->id};
    return send_and_log(s, c, c ? c->phone.value_or("") : std::string(), std::move(entry));
  });
}

std::string consent_script(const Customer* customer, Session* db) {
  const std::string phone =
      customer && !empty(customer->phone) ? *customer->phone : std::string("the number on file");
  return "Would you like text reminders from " + _shop_name(db) +
         " about your pawn loan and layaway due dates and payments? It's up to about 4 messages a "
         "month. Message and data rates may apply. Reply HELP for help or STOP to opt out at any "
         "time. May we text you at " +
         phone + "?";
}

std::string _confirmation_text(Session* db) {
  return _shop_name(db) +
         ": You're signed up for pawn loan and layaway reminders. Up to 4 msgs/mo. Msg & data "
         "rates may apply. Reply HELP for help, STOP to opt out.";
}

// Needs a phone on file, because consent is stored together with the number it was given for. The
// status is "ok" once consent is saved, whatever became of the confirmation text; its own outcome
// is in the confirmation field.
ConsentResult record_consent(long long customer_id, long long employee_id, const std::string& method,
                             Session* db) {
  return db::with_session(db, [&](Session& s) -> ConsentResult {
    auto customer = customer_repo::get_customer_by_id(customer_id, &s);
    if (!customer) return {.status = "error", .reason = "Customer not found", .confirmation = {}};
    if (empty(customer->phone))
      return {.status = "error",
              .reason = "Add a phone number before recording text consent",
              .confirmation = {}};
    s.exec(kRecordConsent, customer_id, utc_now(), employee_id, method, *customer->phone);
    // Consent is committed before the confirmation goes out, so a failed text can't undo it.
    // send_custom loads the customer afresh and so passes block_reason on the consent just stored;
    // sending first would be skipped for lack of consent.
    s.commit();
    SmsResult sent = send_custom(customer_id, _confirmation_text(&s), "sms_confirmation", &s);
    return {.status = "ok", .reason = "", .confirmation = std::move(sent)};
  });
}

// Returns false only when the customer doesn't exist; withdrawing twice is harmless and returns
// true. The consent details stay on file, and record_consent lifts the opt-out again.
bool withdraw_consent(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    if (!customer_repo::get_customer_by_id(customer_id, &s)) return false;
    s.exec(kWithdrawConsent, customer_id, utc_now());
    s.commit();
    return true;
  });
}

// ---- daily reminder pass

bool _recently_reminded(Session& db, long long loan_id, const std::string& kind) {
  return !db.exec(kRecentlyReminded, loan_id, kind, utc_now() - DEDUPE_WINDOW).empty();
}

// Texts the customers of open and renewed loans that are overdue or due soon. Each loan's outcome
// is logged and committed before the next, so if a pass breaks off, the next one finds the
// reminders already sent and doesn't repeat them within the dedupe window.
ResultRecord run_due_reminders(Session* db) {
  // Held for the whole pass, carrier waits included, and taken before the session is used. A
  // second call waits here and then sees the first one's log rows in its dedupe check.
  std::lock_guard one_pass(pass_mutex);
  return db::with_session(db, [&](Session& s) -> ResultRecord {
    if (!settings_repo::sms_enabled(&s))
      return {{"ran", false}, {"reason", std::string("SMS reminders are disabled in Settings.")}, {"sent", 0LL}};
    // This pointer serves only the configuration check and label. Each send fetches the provider
    // anew, so a reconnect during the pass applies to the loans still to come.
    auto sms = provider();
    // The provider reads its credentials on connections of its own: this
    // pass holds none meanwhile.
    s.commit();
    if (!sms->is_configured(nullptr))
      return {{"ran", false},
              {"reason", sms->provider_label(&s) +
                             " is not configured (add the shop's credentials in Settings > Integrations)."},
              {"sent", 0LL}};
    // A negative setting becomes 0, which leaves due-soon reminders only for loans due at this
    // very instant; overdue reminders are unaffected.
    const long long days = std::clamp(settings_repo::sms_reminder_days_before(&s), 0LL, kMaxReminderDays);
    const Timestamp now = utc_now();
    const Timestamp cutoff = now + std::chrono::days(days);

    const auto loans = db::read_rows<db::Loan>(s.exec(kRunningLoans));
    long long sent = 0, skipped = 0, failed = 0;
    for (const db::Loan& loan : loans) {
      std::string kind;
      // With 3 days and a pass on March 2 at 10:00 the cut-off is March 5 at 10:00: a loan due
      // March 5 at 09:00 is due soon, one due at 11:00 waits for a later pass, and one due March 2
      // at 09:00 is overdue.
      if (loan.due_at < now) kind = "loan_overdue";
      else if (loan.due_at <= cutoff) kind = "loan_due_soon";
      else continue;
      if (_recently_reminded(s, loan.id, kind)) continue;
      const std::string status = send_loan_reminder(loan.id, kind, &s).status;
      if (accepted_like(status)) ++sent;
      else if (status == "failed") ++failed;
      else ++skipped;
    }
    return {{"ran", true},
            {"sent", sent},
            {"skipped", skipped},
            {"failed", failed},
            {"considered", static_cast<long long>(loans.size())}};
  });
}

// ---- delivery-status poll

ResultRecord poll_delivery_status(long long limit, Session* db) {
  return db::with_session(db, [&](Session& s) -> ResultRecord {
    const long long take = std::clamp(limit, 0LL, kMaxRows);
    const auto rows = db::read_rows<db::SmsMessage>(s.exec(kPollable, utc_now() - POLL_WINDOW, take));
    long long checked = 0, updated = 0, delivered = 0, undelivered = 0;
    if (rows.empty())
      return {{"checked", 0LL}, {"updated", 0LL}, {"delivered", 0LL}, {"undelivered", 0LL}};
    auto sms = provider();
    for (const db::SmsMessage& row : rows) {
      // Each verdict is committed before the carrier is asked about the
      // next message: no connection is held while the provider reads its
      // credentials on one of its own, nor while the carrier answers.
      s.commit();
      const sms::DeliveryStatus answer = sms->fetch_status(row.provider_sid.value_or(""), nullptr);
      // A provider that can never report status would say the same for every row, so the poll
      // stops. An ordinary failure only passes over its row, which stays unchanged and can be
      // asked about again while it is inside the poll window.
      if (answer.unsupported) break;
      if (!answer.ok) continue;
      ++checked;
      const std::string said = text::lower(answer.status.value_or(""));
      // Any word other than the three below, such as "queued", leaves the text accepted and
      // therefore open for the next poll. "failed" is stored as undelivered, which keeps the row
      // in the monthly counts.
      std::string verdict = "accepted";
      if (said == "delivered") {
        verdict = "delivered";
        ++delivered;
      } else if (said == "undelivered" || said == "failed") {
        verdict = "undelivered";
        ++undelivered;
      }
      const std::optional<std::string> code =
          fitted(text::empty_to_null(answer.error_code), kErrorCodeWidth, "error code");
      // A row counts as updated when its status changes or a code came with the answer, so checked
      // can be higher than updated.
      if (verdict != row.status.value_or("") || code) ++updated;
      // Without a code neither field changes; with one, the error carries it.
      std::optional<std::string> error;
      // Code "42" with the text "blocked" is stored as "[42] blocked". A code without a text is
      // stored alone, and the earlier error stays.
      if (auto said_error = text::empty_to_null(answer.error); code && said_error)
        error = fitted("[" + *code + "] " + *said_error, std::string::npos, "error");
      s.exec(kRecordVerdict, row.id, verdict, utc_now(), code, error);
    }
    // The commit in the loop precedes each question, so the last verdict still needs this one.
    s.commit();
    return {{"checked", checked}, {"updated", updated}, {"delivered", delivered}, {"undelivered", undelivered}};
  });
}

// ---- usage meter and message list

Timestamp _month_start(Timestamp dt) {
  const Date d = utc_date(dt);
  return Timestamp(std::chrono::sys_days(d.year() / d.month() / 1));
}

// Moves by whole months, backwards for a negative n, keeping the time of day. The day number is
// carried over as it is; usage_history passes the first of a month, which exists in every month.
Timestamp _add_month(Timestamp dt, long long n) {
  const auto day = std::chrono::floor<std::chrono::days>(dt);
  const auto time_of_day = dt - day;
  const Date d{day};
  const long long t = static_cast<long long>(unsigned(d.month())) - 1 + n;
  long long years = t / 12, month = t % 12;
  // Division truncates towards zero, so going back needs a correction. January 2024 with n = -1
  // gives t = -1, years 0 and month -1, which become month 11 and years -1: December 2023.
  if (month < 0) {
    month += 12;
    years -= 1;
  }
  const Date moved = (d.year() + std::chrono::years(years)) / std::chrono::month(unsigned(month + 1)) / d.day();
  return Timestamp(std::chrono::sys_days(moved)) + time_of_day;
}

// Without an end it counts everything from start onwards. A count query yields one row even when
// nothing matches, so reading the first field needs no check.
long long _count_between(Session& db, Timestamp start, std::optional<Timestamp> end) {
  auto res = end ? db.exec(kCountBetween, start, *end) : db.exec(kCountSince, start);
  return res[0][0].int64();
}

MonthlyUsage monthly_usage(Session* db) {
  return db::with_session(db, [&](Session& s) {
    return MonthlyUsage{.sent_this_month = _count_between(s, _month_start(utc_now())),
                        .metered = listed(METERED_PROVIDERS, provider()->active_provider_name(&s))};
  });
}

// One entry per month, the current one first, and months without texts appear with 0. The number
// of months is held between 1 and 36, which also bounds the queries, as each month runs its own.
std::vector<MonthCount> usage_history(long long months, Session* db) {
  return db::with_session(db, [&](Session& s) {
    const long long n = std::clamp(months, 1LL, 36LL);
    const Timestamp current = _month_start(utc_now());
    std::vector<MonthCount> history;
    for (long long i = 0; i < n; ++i) {
      const Timestamp start = _add_month(current, -i);
      const Date d = utc_date(start);
      char month[16];
      std::snprintf(month, sizeof month, "%04d-%02u", int(d.year()), unsigned(d.month()));
      history.push_back({.month = month, .sent = _count_between(s, start, _add_month(start, 1))});
    }
    return history;
  });
}

std::vector<ListedMessage> list_messages(long long limit, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // The lower bound matters as much as the upper: PostgreSQL refuses a negative LIMIT.
    auto rows = db::read_rows<db::SmsMessage>(s.exec(kNewestMessages, std::clamp(limit, 0LL, kMaxRows)));
    std::set<long long> ids;
    for (const auto& r : rows)
      if (r.customer_id) ids.insert(*r.customer_id);
    // Names come from one query for all distinct customers instead of one per message, and the
    // query is left out when no row has a customer.
    std::map<long long, std::string> names;
    if (!ids.empty())
      for (db::Row c : s.exec(kCustomerNames, db::id_array(ids)))
        names[c["id"].int64()] = c["first_name"].str() + " " + c["last_name"].str();
    std::vector<ListedMessage> out;
    for (auto& r : rows) {
      // The name is looked up before the row is moved into the result. A message without a
      // customer, or whose customer wasn't found, is listed with no name.
      auto name = r.customer_id ? names.find(*r.customer_id) : names.end();
      out.push_back({.message = std::move(r),
                     .customer_name = name == names.end() ? std::nullopt : std::optional(name->second)});
    }
    return out;
  });
}

}  // namespace corvance::sms_repo
