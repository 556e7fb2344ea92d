/*
 * Answers the requests about text messages: the provider's status and settings, usage, the message
 * log, delivery checks and loan reminders. Handlers check the caller's role first, leave the work
 * to the repositories and the gateway, and copy the results into answer models that become JSON.
 * Sending, polling and changing settings are audited once the work has returned. sms_result_json
 * and sms_result_answer are open to other routers and belong together: one writes the two shapes a
 * sending result can take, the other documents them. Building the router also connects the gateway
 * to its repository.
 */
#include "api/routers/sms.h"

#include <algorithm>
#include <climits>
#include <variant>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/record.h"
#include "db/repository/settings_repo.h"
#include "db/repository/sms_repo.h"
#include "integrations/sms/gateway.h"

namespace corvance::api::routers::sms {

namespace {

// A time that was never set stays absent in the answer.
std::optional<std::string> iso(const std::optional<Timestamp>& t) {
  return t ? std::optional(to_iso(*t)) : std::nullopt;
}

// ---- answers

// One logged text.
struct SmsMessage {
  static constexpr std::string_view model_name = "SmsMessage";
  long long id = 0;
  std::optional<std::string> status{};
  std::optional<long long> customer_id{}, loan_id{}, layaway_id{};
  std::optional<std::string> to_number{}, body{}, kind{}, error{}, provider_sid{}, error_code{},
      delivery_checked_at{}, created_at{}, sent_at{};
  static constexpr auto fields() {
    using M = SmsMessage;
    return std::tuple{field("id", &M::id),
                      field("status", &M::status,
                            {.description = "queued, accepted, sent, delivered, undelivered, failed or skipped"}),
                      field("customer_id", &M::customer_id), field("loan_id", &M::loan_id),
                      field("layaway_id", &M::layaway_id), field("to_number", &M::to_number),
                      field("body", &M::body), field("kind", &M::kind), field("error", &M::error),
                      field("provider_sid", &M::provider_sid), field("error_code", &M::error_code),
                      field("delivery_checked_at", &M::delivery_checked_at),
                      field("created_at", &M::created_at), field("sent_at", &M::sent_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Copies a stored message into its answer form. The initializers have to keep the order in which
// SmsMessage declares its members, as the language requires.
SmsMessage message_out(const db::SmsMessage& r) {
  return {.id = r.id,
          .status = r.status,
          .customer_id = r.customer_id,
          .loan_id = r.loan_id,
          .layaway_id = r.layaway_id,
          .to_number = r.to_number,
          .body = r.body,
          .kind = r.kind,
          .error = r.error,
          .provider_sid = r.provider_sid,
          .error_code = r.error_code,
          .delivery_checked_at = iso(r.delivery_checked_at),
          .created_at = iso(r.created_at),
          .sent_at = iso(r.sent_at)};
}

// A text that was never logged.
struct SmsNotSent {
  static constexpr std::string_view model_name = "SmsNotSent";
  // There is no id here, since no row was logged; this tells the shape apart from SmsMessage.
  std::string status, reason;
  static constexpr auto fields() {
    return std::tuple{field("status", &SmsNotSent::status, {.description = "error or skipped"}),
                      field("reason", &SmsNotSent::reason)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A row of the message log: the text and whom it went to.
struct LoggedSms : SmsMessage {
  static constexpr std::string_view model_name = "LoggedSms";
  std::optional<std::string> customer_name{};
  // The message's own fields come first and the name is added to them, so a field added to
  // SmsMessage's list appears in the log as well.
  static constexpr auto fields() {
    return std::tuple_cat(SmsMessage::fields(), std::tuple{field("customer_name", &LoggedSms::customer_name)});
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SmsStatus {
  static constexpr std::string_view model_name = "SmsStatus";
  // Concerns the gateway, whereas enabled is the stored setting; the two are read separately, and
  // one may be true without the other.
  bool configured = false;
  std::string provider{}, provider_label{};
  bool enabled = false;
  long long reminder_days_before = 0;
  long long sent_this_month = 0;
  bool metered = false;
  static constexpr auto fields() {
    using M = SmsStatus;
    return std::tuple{field("configured", &M::configured), field("provider", &M::provider),
                      field("provider_label", &M::provider_label), field("enabled", &M::enabled),
                      field("reminder_days_before", &M::reminder_days_before),
                      field("sent_this_month", &M::sent_this_month), field("metered", &M::metered)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct MonthUsage {
  // The published name differs from the type's, so renaming the struct doesn't change the
  // documented model.
  static constexpr std::string_view model_name = "SmsMonthUsage";
  std::string month{};
  long long sent = 0;
  static constexpr auto fields() {
    return std::tuple{field("month", &MonthUsage::month, {.description = "YYYY-MM"}),
                      field("sent", &MonthUsage::sent)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SmsUsage {
  static constexpr std::string_view model_name = "SmsUsage";
  long long sent_this_month = 0;
  bool metered = false;
  std::vector<MonthUsage> history{};
  static constexpr auto fields() {
    using M = SmsUsage;
    return std::tuple{field("sent_this_month", &M::sent_this_month), field("metered", &M::metered),
                      field("history", &M::history, {.description = "newest month first"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// record_json fills this by field name, so the names must match those in the record from
// poll_delivery_status. A count the record lacks stays 0.
struct DeliveryPoll {
  static constexpr std::string_view model_name = "SmsDeliveryPoll";
  long long checked = 0, updated = 0, delivered = 0, undelivered = 0;
  static constexpr auto fields() {
    using M = DeliveryPoll;
    return std::tuple{field("checked", &M::checked), field("updated", &M::updated),
                      field("delivered", &M::delivered), field("undelivered", &M::undelivered)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The reminder pass: either it did not run, and why,
struct ReminderPassOff {
  static constexpr std::string_view model_name = "SmsReminderPassOff";
  // The defaults of ran here and in ReminderPass match the case each model stands for, so a model
  // left unfilled still says the right thing.
  bool ran = false;
  std::string reason{};
  long long sent = 0;
  static constexpr auto fields() {
    using M = ReminderPassOff;
    return std::tuple{field("ran", &M::ran), field("reason", &M::reason), field("sent", &M::sent)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// or it ran over the running loans.
struct ReminderPass {
  static constexpr std::string_view model_name = "SmsReminderPass";
  bool ran = true;
  long long sent = 0, skipped = 0, failed = 0, considered = 0;
  static constexpr auto fields() {
    using M = ReminderPass;
    return std::tuple{field("ran", &M::ran), field("sent", &M::sent), field("skipped", &M::skipped),
                      field("failed", &M::failed), field("considered", &M::considered)};
  }
  static constexpr ModelRules rules{.answer = true};
};


// A result record as the answer model M: each of M's fields from the
// record's field of that name.
template <class M>
Json record_json(const ResultRecord& record) {
  // Starts from the model's defaults, which remain wherever the record offers nothing usable.
  M m{};
  // Unpacks the tuple from fields() and calls take once per field, with the member to fill and the
  // name to look up. A new field in a model is therefore picked up without a change here.
  std::apply([&](const auto&... f) {
    auto take = [&](auto& member, std::string_view name) {
      using V = std::decay_t<decltype(member)>;
      // A missing name and a value of another type both leave the member alone. get_if wants the
      // exact type and converts nothing, so a count must be held in the record as the member's own
      // type, long long.
      if (const auto* v = record_field(record, std::string(name)))
        if (const auto* got = std::get_if<V>(v)) member = *got;
    };
    (take(m.*f.member, f.name), ...);
  }, M::fields());
  return to_json(m);
}

// Chooses the answer model by the record's "ran"; a missing or non-boolean value counts as not
// run. A record with ran true, sent 3 and considered 10 becomes a ReminderPass with skipped and
// failed at 0.
Json pass_json(const ResultRecord& record) {
  const auto* ran = record_field(record, "ran");
  const bool did_run = ran && std::holds_alternative<bool>(*ran) && std::get<bool>(*ran);
  return did_run ? record_json<ReminderPass>(record) : record_json<ReminderPassOff>(record);
}

// Each value read afresh, one unit of work each.
Json _status_dict() {
  // Serves both the status request and the answer to a settings change, which thus shows what is
  // stored and not what was sent.
  SmsStatus out{.configured = gateway::is_configured(),
                .provider = gateway::active_provider_name(),
                .provider_label = gateway::provider_label(),
                .enabled = settings_repo::sms_enabled(),
                .reminder_days_before = settings_repo::sms_reminder_days_before()};
  const sms_repo::MonthlyUsage usage = sms_repo::monthly_usage();
  out.sent_this_month = usage.sent_this_month;
  out.metered = usage.metered;
  return to_json(out);
}

// The query defaults of the usage and the message log.
constexpr long long kUsageMonths = 12;
// Used both as the handler's fallback and as the documented default, like kUsageMonths, so the two
// can't drift apart.
constexpr long long kMessageLimit = 100;

// The body of PATCH /settings: absent or null fields leave their setting
// alone; other fields are ignored.
struct SmsConfig {
  static constexpr std::string_view model_name = "SmsConfig";
  std::optional<bool> enabled{};
  std::optional<long long> reminder_days_before{};
  static constexpr auto fields() {
    using M = SmsConfig;
    return std::tuple{field("enabled", &M::enabled),
                      field("reminder_days_before", &M::reminder_days_before)};
  }
  static SmsConfig parse(Input& in) { return parse_model<SmsConfig>(in); }
};

// Open to any signed-in employee; the other handlers here ask for a manager or an administrator.
Response sms_status(Request& req) {
  auth::get_current_employee(req);
  return json_response(_status_dict());
}

Response sms_usage(Request& req) {
  auth::require_manager(req);
  Input in(req);
  // Clamped where it is used (1 to 36 months), however large.
  const long long months = in.query_clamped("months", LLONG_MIN, LLONG_MAX).value_or(kUsageMonths);
  in.finish();
  const sms_repo::MonthlyUsage usage = sms_repo::monthly_usage();
  SmsUsage out{.sent_this_month = usage.sent_this_month, .metered = usage.metered};
  // Keeps the order in which the repository returns the months.
  for (const auto& m : sms_repo::usage_history(months)) out.history.push_back({.month = m.month, .sent = m.sent});
  return json_response(to_json(out));
}

Response update_sms_settings(Request& req) {
  const db::Employee admin = auth::require_admin(req);
  Input in(req);
  const SmsConfig body = SmsConfig::parse(in);
  in.finish();
  // Collects only the settings that were sent, so the audit entry names what was asked for and not
  // the whole configuration.
  ResultRecord given;
  // Tests whether the field was sent, not its value: a sent false gets in here and is stored as
  // "false".
  if (body.enabled) {
    settings_repo::set_setting("sms_enabled", std::string(*body.enabled ? "true" : "false"));
    given.push_back({"enabled", *body.enabled});
  }
  if (body.reminder_days_before) {
    // A negative number of days is stored as 0: -3 becomes "0", while 5 is kept as "5".
    settings_repo::set_setting("sms_reminder_days_before",
                               std::to_string(std::max(0LL, *body.reminder_days_before)));
    given.push_back({"reminder_days_before", *body.reminder_days_before});
  }
  auth::record_audit(req, "settings.sms", admin.id, "settings", std::nullopt,
                     "Updated SMS settings: " + format_record(given));
  // Read back after both writes, so the answer already carries the new values.
  return json_response(_status_dict());
}

Response sms_messages(Request& req) {
  auth::require_manager(req);
  Input in(req);
  // At most 500 rows, however large the number asked for.
  const long long limit = in.query_clamped("limit", LLONG_MIN, LLONG_MAX).value_or(kMessageLimit);
  in.finish();
  Json out = Json::array();
  for (const auto& m : sms_repo::list_messages(limit)) {
    LoggedSms row;
    // Fills the inherited message part only; the customer's name comes from the joined record on
    // the next line.
    static_cast<SmsMessage&>(row) = message_out(m.message);
    row.customer_name = m.customer_name;
    out.push_back(to_json(row));
  }
  return json_response(out);
}

// Does the polling within the request, so the answer waits for it. The audit entry takes the
// record whole, the answer only the fields DeliveryPoll names.
Response refresh_delivery_status(Request& req) {
  const db::Employee me = auth::require_manager(req);
  const ResultRecord counts = sms_repo::poll_delivery_status();
  auth::record_audit(req, "sms.refresh_status", me.id, "sms", std::nullopt,
                     "Refreshed SMS delivery status: " + format_record(counts));
  return json_response(record_json<DeliveryPoll>(counts));
}

Response remind_loan(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  const sms_repo::SmsResult result = sms_repo::send_loan_reminder(loan_id, "manual");
  // Thrown before the audit, so a failed lookup leaves no entry. A skipped reminder is not an
  // error: it is audited as "Manual SMS reminder (skipped)" and answered with its reason.
  if (result.status == "error")
    throw NotFound(result.reason.empty() ? std::string("Loan not found") : result.reason);
  auth::record_audit(req, "sms.remind", me.id, "loan", loan_id,
                     "Manual SMS reminder (" + result.status + ")");
  return json_response(sms_result_json(result));
}

// Runs the pass in the request and answers when it is over. A pass that did not run is audited
// too, and answered with the reason instead of an error.
Response run_reminders(Request& req) {
  const db::Employee me = auth::require_manager(req);
  const ResultRecord summary = sms_repo::run_due_reminders();
  auth::record_audit(req, "sms.run_reminders", me.id, "sms", std::nullopt,
                     "Ran due-reminder batch: " + format_record(summary));
  return json_response(pass_json(summary));
}

}  // namespace

// A result with a message was logged, and the whole row is answered whatever its status. Without
// one, only the status and the reason are left to tell.
Json sms_result_json(const sms_repo::SmsResult& result) {
  if (result.message) return to_json(message_out(*result.message));
  return to_json(SmsNotSent{.status = result.status, .reason = result.reason});
}

// Must name the same two models that sms_result_json writes.
AnswerDoc sms_result_answer() { return answer_either<SmsMessage, SmsNotSent>(); }

Router router() {
  // Done before the routes are added, so no request can come in through this router ahead of the
  // connection. It runs on each call of router().
  gateway::connect_repository();
  Router r;
  r.get("/status", sms_status, {.answer = answer<SmsStatus>()},
        "Show the SMS provider and its settings");
  r.get("/usage", sms_usage,
        {.query = {param<long long>("months", false, kUsageMonths)}, .answer = answer<SmsUsage>()},
        "Monthly SMS usage", {403});
  r.patch("/settings", update_sms_settings, {.body = body<SmsConfig>(), .answer = answer<SmsStatus>()},
          "Change the SMS settings", {403});
  r.get("/messages", sms_messages,
        {.query = {param<long long>("limit", false, kMessageLimit)}, .answer = answer_list<LoggedSms>()},
        "List logged text messages", {403});
  r.post("/refresh-status", refresh_delivery_status, {.answer = answer<DeliveryPoll>()},
         "Refresh the delivery status of sent texts", {403});
  // The path's loan_id is the name remind_loan reads. The answer is documented in both shapes, as
  // a reminder may be skipped without being logged.
  r.post("/loans/{loan_id:int}/remind", remind_loan, {.answer = sms_result_answer()},
         "Text a loan reminder now", {403});
  // The two answers differ in their fields, so a client should look at ran before it reads the
  // counts.
  r.post("/run-reminders", run_reminders,
         {.answer = answer_either<ReminderPass, ReminderPassOff>()}, "Run the reminder pass now", {403});
  return r;
}

}  // namespace corvance::api::routers::sms
