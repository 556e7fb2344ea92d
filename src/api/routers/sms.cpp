#include "api/routers/sms.h"

#include <algorithm>
#include <variant>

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

Json to_json(const ResultRecord& record) {
  Json out = Json::object();
  for (const auto& f : record) std::visit([&](const auto& v) { out[f.name] = v; }, f.value);
  return out;
}

// Each value read afresh, one unit of work each.
Json _status_dict() {
  Json out{{"configured", gateway::is_configured()},
           {"provider", gateway::active_provider_name()},
           {"provider_label", gateway::provider_label()},
           {"enabled", settings_repo::sms_enabled()},
           {"reminder_days_before", settings_repo::sms_reminder_days_before()}};
  const Json usage = sms_repo::monthly_usage();
  for (auto it = usage.begin(); it != usage.end(); ++it) out[it.key()] = it.value();
  return out;
}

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

Response sms_status(Request& req) {
  auth::get_current_employee(req);
  return json_response(_status_dict());
}

Response sms_usage(Request& req) {
  auth::require_manager(req);
  Input in(req);
  const long long months = in.query_or<long long>("months", 12);
  in.finish();
  Json out = sms_repo::monthly_usage();
  out["history"] = sms_repo::usage_history(months);
  return json_response(out);
}

Response update_sms_settings(Request& req) {
  const db::Employee admin = auth::require_admin(req);
  Input in(req);
  const SmsConfig body = SmsConfig::parse(in);
  in.finish();
  ResultRecord given;
  if (body.enabled) {
    settings_repo::set_setting("sms_enabled", std::string(*body.enabled ? "true" : "false"));
    given.push_back({"enabled", *body.enabled});
  }
  if (body.reminder_days_before) {
    settings_repo::set_setting("sms_reminder_days_before",
                               std::to_string(std::max(0LL, *body.reminder_days_before)));
    given.push_back({"reminder_days_before", *body.reminder_days_before});
  }
  auth::record_audit(req, "settings.sms", admin.id, "settings", std::nullopt,
                     "Updated SMS settings: " + format_record(given));
  return json_response(_status_dict());
}

Response sms_messages(Request& req) {
  auth::require_manager(req);
  Input in(req);
  const long long limit = in.query_or<long long>("limit", 100);
  in.finish();
  return json_response(sms_repo::list_messages(limit));
}

Response refresh_delivery_status(Request& req) {
  const db::Employee me = auth::require_manager(req);
  const ResultRecord counts = sms_repo::poll_delivery_status();
  auth::record_audit(req, "sms.refresh_status", me.id, "sms", std::nullopt,
                     "Refreshed SMS delivery status: " + format_record(counts));
  return json_response(to_json(counts));
}

Response remind_loan(Request& req) {
  const db::Employee me = auth::require_manager(req);
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  const sms_repo::SmsResult result = sms_repo::send_loan_reminder(loan_id, "manual");
  if (result.status == "error")
    throw NotFound(result.reason.empty() ? std::string("Loan not found") : result.reason);
  auth::record_audit(req, "sms.remind", me.id, "loan", loan_id,
                     "Manual SMS reminder (" + result.status + ")");
  return json_response(result.to_json());
}

Response run_reminders(Request& req) {
  const db::Employee me = auth::require_manager(req);
  const ResultRecord summary = sms_repo::run_due_reminders();
  auth::record_audit(req, "sms.run_reminders", me.id, "sms", std::nullopt,
                     "Ran due-reminder batch: " + format_record(summary));
  return json_response(to_json(summary));
}

}  // namespace

Router router() {
  gateway::connect_repository();
  Router r;
  r.get("/status", sms_status);
  r.get("/usage", sms_usage, {.query = {param<long long>("months")}});
  r.patch("/settings", update_sms_settings, {.body = body<SmsConfig>()});
  r.get("/messages", sms_messages, {.query = {param<long long>("limit")}});
  r.post("/refresh-status", refresh_delivery_status);
  r.post("/loans/{loan_id:int}/remind", remind_loan);
  r.post("/run-reminders", run_reminders);
  return r;
}

}  // namespace corvance::api::routers::sms
