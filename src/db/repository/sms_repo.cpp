#include "db/repository/sms_repo.h"

#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/customer_repo.h"
#include "db/repository/layaway_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/sms/gateway.h"

namespace corvance::sms_repo {

namespace {

using db::Customer;
using db::Session;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMarkOptedOut =
    "UPDATE customers SET sms_opt_out = true, updated_at = $2 WHERE id = $1";
constexpr std::string_view kMessageById = "SELECT * FROM sms_messages WHERE id = $1";
constexpr std::string_view kRecordConsent =
    "UPDATE customers SET sms_consent_at = $2, sms_consent_by_id = $3, sms_consent_method = $4, "
    "sms_consent_phone = $5, sms_opt_out = false, updated_at = $2 WHERE id = $1";
constexpr std::string_view kWithdrawConsent =
    "UPDATE customers SET sms_opt_out = true, updated_at = $2 WHERE id = $1";

bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// A column of the log as the message JSON shows it: null when empty, times
// as ISO-8601 text.
Json column(const std::string& v) { return v; }
Json column(long long v) { return v; }
Json column(Timestamp v) { return to_iso(v); }
template <class T>
Json column(const std::optional<T>& v) {
  return v ? column(*v) : Json(nullptr);
}

}  // namespace

std::string _digits(std::optional<std::string_view> phone) {
  std::string digits;
  if (phone)
    for (char c : *phone)
      if (c >= '0' && c <= '9') digits.push_back(c);
  return digits.size() > 10 ? digits.substr(digits.size() - 10) : digits;
}

bool has_consent(const Customer* c) {
  return c && c->sms_consent_at && !empty(c->phone) &&
         _digits(c->sms_consent_phone) == _digits(c->phone);
}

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

sms::SendResult _send(Session& db, const Customer& customer, const std::string& to_number,
                      const std::string& body) {
  sms::SendResult result = gateway::send_sms(to_number, body, &db);
  if (!result.sent && result.code == UNSUBSCRIBED_CODE && !customer.sms_opt_out) {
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

db::SmsMessage _log(Session& db, const LogEntry& e) {
  db::SmsMessage row;
  row.customer_id = e.customer_id;
  row.loan_id = e.loan_id;
  row.layaway_id = e.layaway_id;
  row.to_number = e.to_number;
  row.body = e.body;
  row.kind = e.kind;
  row.status = e.status;
  row.provider_sid = e.sid;
  row.error = e.error;
  row.error_code = e.error_code;
  if (e.status == "accepted" || e.status == "sent" || e.status == "delivered")
    row.sent_at = utc_now();
  db::SmsMessage stored = db::insert(db, std::move(row));
  db.commit();
  return db::read_row<db::SmsMessage>(db.exec(kMessageById, stored.id)[0]);
}

namespace {

// Sends the text unless the customer may not be texted, and logs the
// outcome either way.
SmsResult _deliver(Session& s, const Customer* c, const std::string& to_number, LogEntry entry) {
  if (auto reason = block_reason(c)) {
    entry.status = "skipped";
    entry.error = *reason;
  } else {
    sms::SendResult sent = _send(s, *c, to_number, entry.body);
    if (sent.sent) {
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

Json _serialize(const db::SmsMessage& r) {
  return Json{{"id", r.id},
              {"status", column(r.status)},
              {"customer_id", column(r.customer_id)},
              {"loan_id", column(r.loan_id)},
              {"layaway_id", column(r.layaway_id)},
              {"to_number", column(r.to_number)},
              {"body", column(r.body)},
              {"kind", column(r.kind)},
              {"error", column(r.error)},
              {"provider_sid", column(r.provider_sid)},
              {"error_code", column(r.error_code)},
              {"delivery_checked_at", column(r.delivery_checked_at)},
              {"created_at", column(r.created_at)},
              {"sent_at", column(r.sent_at)}};
}

Json SmsResult::to_json() const {
  if (message) return _serialize(*message);
  return Json{{"status", status}, {"reason", reason}};
}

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
    return _deliver(s, &*customer, to_number, std::move(entry));
  });
}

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

std::string compose_layaway_reminder(const db::Layaway& layaway, const Customer* customer,
                                     Session* db) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string due = "soon";
  if (layaway.due_at) {
    const Date d = utc_date(*layaway.due_at);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s %02u", kMonths[unsigned(d.month()) - 1], unsigned(d.day()));
    due = buf;
  }
  const std::string first =
      customer && !customer->first_name.empty() ? customer->first_name : std::string("there");
  const bool overdue = layaway.due_at && utc_now() > *layaway.due_at;
  std::string lead = "your layaway #" + std::to_string(layaway.id) + " at " + _shop_name(db);
  lead += overdue ? " is PAST DUE (was due " + due + ")" : " is due " + due;
  return "Hi " + first + ", " + lead + ". Balance $" +
         layaway_repo::layaway_balance(layaway).quantize(2, Rounding::HalfEven).to_plain() +
         " remaining to pick it up. Reply STOP to opt out.";
}

SmsResult send_layaway_reminder(long long layaway_id, const std::string& kind, Session* db) {
  return db::with_session(db, [&](Session& s) -> SmsResult {
    auto layaway = layaway_repo::get_layaway_by_id(layaway_id, &s);
    if (!layaway)
      return {.message = std::nullopt, .status = "error", .reason = "Layaway not found"};
    auto customer = customer_repo::get_customer_by_id(layaway->customer_id, &s);
    const Customer* c = customer ? &*customer : nullptr;
    const std::string text = compose_layaway_reminder(*layaway, c, &s);
    LogEntry entry{.customer_id = layaway->customer_id,
                   .to_number = c ? c->phone : std::nullopt,
                   .body = text,
                   .kind = kind,
                   .layaway_id = layaway->id};
    return _deliver(s, c, c ? c->phone.value_or("") : std::string(), std::move(entry));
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
    s.commit();
    const std::string body = _shop_name(&s) +
                             ": You're signed up for pawn loan and layaway reminders. Up to 4 "
                             "msgs/mo. Msg & data rates may apply. Reply HELP for help, STOP to "
                             "opt out.";
    SmsResult sent = send_custom(customer_id, body, "sms_confirmation", &s);
    return {.status = "ok", .reason = "", .confirmation = std::move(sent)};
  });
}

bool withdraw_consent(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    if (!customer_repo::get_customer_by_id(customer_id, &s)) return false;
    s.exec(kWithdrawConsent, customer_id, utc_now());
    s.commit();
    return true;
  });
}

}  // namespace corvance::sms_repo
