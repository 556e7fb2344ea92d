#include "api/routers/settings.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "api/auth.h"
#include "api/json.h"
#include "api/multipart.h"
#include "api/validation.h"
#include "core/doc_crypto.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/employee_repo.h"
#include "db/repository/loan_number_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/backup/restore.h"
#include "integrations/kitco/fetcher.h"

namespace corvance::api::routers::settings {

namespace {

namespace sr = settings_repo;

// ---- the settings view and its update model

enum class Kind { Text, Integer, Number, Boolean };

struct Field {
  const char* key;
  Kind kind;
};

// The fields of the update model, in declaration order.
const std::vector<Field> kUpdateFields = {
    {"shop_name", Kind::Text},
    {"shop_address", Kind::Text},
    {"shop_phone", Kind::Text},
    {"shop_license_key", Kind::Text},
    {"goldapi_key", Kind::Text},
    {"leads_hold_days", Kind::Integer},
    {"storage_fee_default", Kind::Number},
    {"storage_fee_vehicle", Kind::Number},
    {"interest_rate_default", Kind::Number},
    {"interest_rate_vehicle", Kind::Number},
    {"forfeit_after_days", Kind::Integer},
    {"layaway_term_days", Kind::Integer},
    {"sales_tax_rate", Kind::Number},
    {"spot_max_age_hours", Kind::Integer},
    {"printer_ip", Kind::Text},
    {"printer_port", Kind::Integer},
    {"drawer_auto_pop", Kind::Boolean},
    {"drawer_blind_close", Kind::Boolean},
    {"require_open_drawer", Kind::Boolean},
    {"require_id_image", Kind::Boolean},
    {"id_retention_days", Kind::Integer},
    {"review_request_url", Kind::Text},
    {"acct_cash", Kind::Text},
    {"acct_card_clearing", Kind::Text},
    {"acct_inventory", Kind::Text},
    {"acct_loans_receivable", Kind::Text},
    {"acct_sales_income", Kind::Text},
    {"acct_cogs", Kind::Text},
    {"acct_sales_tax_payable", Kind::Text},
    {"acct_finance_income", Kind::Text},
    {"acct_layaway_deposits", Kind::Text},
    {"acct_store_credit", Kind::Text},
    {"acct_store_credit_expense", Kind::Text},
    // Lets an admin switch the firearms book on from the settings page.
    {"firearm_ad_enabled", Kind::Boolean},
};

// The view's order: the update fields without goldapi_key, with
// review_request_url after the account keys.
std::vector<Field> view_fields() {
  std::vector<Field> out;
  for (const auto& f : kUpdateFields)
    if (std::string_view(f.key) != "goldapi_key" && std::string_view(f.key) != "review_request_url" &&
        std::string_view(f.key) != "firearm_ad_enabled")
      out.push_back(f);
  out.push_back({"review_request_url", Kind::Text});
  out.push_back({"firearm_ad_enabled", Kind::Boolean});
  return out;
}

// The fallbacks of the typed accessors, so an unreadable saved or
// environment value shows as its fallback instead of failing the view.
long long int_fallback(std::string_view key) {
  if (key == "leads_hold_days") return 15;
  if (key == "forfeit_after_days") return 60;
  if (key == "layaway_term_days") return 90;
  if (key == "spot_max_age_hours") return 24;
  if (key == "printer_port") return 9100;
  return 0;
}

const char* number_fallback(std::string_view key) {
  if (key == "storage_fee_default") return "3.00";
  if (key == "storage_fee_vehicle") return "5.00";
  if (key == "sales_tax_rate") return "0.06";
  return "0.03";
}

std::string gold_mask(const std::string& key) {
  std::u32string cps = unicode::decode_utf8(key);
  if (cps.empty()) return "";
  if (cps.size() <= 4) return "set";
  return "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" + unicode::encode_utf8(cps.substr(cps.size() - 4));
}

Json _public() {
  auto all = sr::get_all();
  auto text = [&](std::string_view key) {
    for (const auto& [k, v] : all)
      if (k == key) return v;
    return std::string();
  };
  Json out = Json::object();
  for (const auto& f : view_fields()) {
    std::string v = text(f.key);
    switch (f.kind) {
      case Kind::Text:
        out[f.key] = v;
        break;
      case Kind::Integer: {
        long long n = sr::read_integer(v, int_fallback(f.key));
        if (std::string_view(f.key) == "id_retention_days") n = v.empty() ? 0 : std::max(0LL, n);
        out[f.key] = n;
        break;
      }
      case Kind::Number:
        out[f.key] = sr::read_decimal(v, Decimal(number_fallback(f.key))).to_double();
        break;
      case Kind::Boolean:
        out[f.key] = sr::read_boolean(v);
        break;
    }
  }
  std::string gold = text("goldapi_key");
  out["goldapi_key_set"] = !gold.empty();
  out["goldapi_key_masked"] = gold_mask(gold);
  out["configured"] = sr::is_configured();
  return out;
}

sr::Entries parse_update(Input& in) {
  std::vector<std::string_view> known;
  for (const auto& f : kUpdateFields) known.push_back(f.key);
  sr::Entries values;
  if (in.body_object()) {
    for (const auto& [name, v] : json_body(in.request())->items())
      if (std::find(known.begin(), known.end(), name) == known.end())
        in.add({"extra_forbidden", Json::array({"body", name}), "Extra inputs are not permitted", v, nullptr});
  }
  for (const auto& f : kUpdateFields) {
    switch (f.kind) {
      case Kind::Text:
        if (auto v = in.optional<std::string>(f.key)) values.emplace_back(f.key, *v);
        break;
      case Kind::Integer:
        if (auto v = in.optional<long long>(f.key)) values.emplace_back(f.key, *v);
        break;
      case Kind::Number:
        if (auto v = in.optional<double>(f.key)) values.emplace_back(f.key, *v);
        break;
      case Kind::Boolean:
        if (auto v = in.optional<bool>(f.key)) values.emplace_back(f.key, *v);
        break;
    }
  }
  in.finish();
  return values;
}

std::function<bool()>& refresher() {
  static std::function<bool()> f = [] { return fetcher::refresh_spot_prices(); };
  return f;
}
std::mutex g_refresher_mu;

Json loan_status_json(const loan_number_repo::LoanNumberStatus& s) {
  return Json{{"max_loan_id", s.max_loan_id}, {"next_loan_number", s.next_loan_number}, {"loan_count", s.loan_count}};
}

// ---- handlers: settings page

Response get_settings(Request& req) {
  auth::require_admin(req);
  return json_response(_public());
}

Response update_settings(Request& req) {
  auth::require_admin(req);
  Input in(req);
  sr::Entries values = parse_update(in);
  if (!values.empty()) {
    sr::set_many(values);  // refuses a GoldAPI key without an at-rest key: 400
    for (const auto& [key, v] : values)
      if (key == "goldapi_key" && v.text() && !v.text()->empty()) _kick_spot_refresh();
  }
  return json_response(_public());
}

Response get_loan_number(Request& req) {
  auth::require_admin(req);
  return json_response(loan_status_json(loan_number_repo::loan_number_status()));
}

Response set_loan_number(Request& req) {
  auth::require_admin(req);
  Input in(req);
  long long start = in.required<long long>("start");
  in.finish();
  auto status = loan_number_repo::set_next_loan_number(start);
  auto employee = auth::get_current_employee_optional(req);
  audit_repo::record({.action = "settings.loan_number",
                      .employee_id = auth::employee_id(employee),
                      .entity_type = "settings",
                      .detail = "next loan number set to " + std::to_string(start),
                      .ip_address = auth::client_ip(req)});
  return json_response(loan_status_json(status));
}

// ---- handlers: first run

// Setup and first-run restore each test the empty-staff gate and then act;
// one lock keeps two of them from both passing the gate.
std::mutex g_first_run_mu;

bool has_staff() { return !employee_repo::list_employees().empty(); }

Response setup_status(Request&) {
  return json_response(Json{{"needs_setup", !has_staff()}, {"configured", sr::is_configured()}});
}

bool valid_pin(const std::string& pin) {
  std::u32string cps = unicode::decode_utf8(pin);
  if (cps.size() != 4) return false;
  return std::all_of(cps.begin(), cps.end(), [](char32_t c) { return unicode::is_digit(c); });
}

Response run_setup(Request& req) {
  Input in(req);
  std::string first = in.required<std::string>("admin_first");
  std::string last = in.required<std::string>("admin_last");
  std::string pin = in.required<std::string>("admin_pin");
  std::optional<std::string> shop[5];
  const char* shop_keys[5] = {"shop_name", "shop_address", "shop_phone", "shop_license_key", "goldapi_key"};
  for (int i = 0; i < 5; ++i) shop[i] = in.optional<std::string>(shop_keys[i]);
  in.finish();

  std::lock_guard lock(g_first_run_mu);
  if (has_staff()) throw HttpError(403, "Setup has already been completed.");
  first = unicode::strip(first);
  last = unicode::strip(last);
  if (first.empty() || last.empty()) throw HttpError(400, "Admin first and last name are required.");
  if (!valid_pin(pin)) throw HttpError(400, "Admin PIN must be exactly 4 digits.");
  const std::string gold = shop[4].value_or("");
  if (!gold.empty() && !doc_crypto::status().enabled)
    throw HttpError(400, std::string(sr::kNoEncryptionMessage));

  auto admin = employee_repo::create_employee(
      {.first_name = first, .last_name = last, .pin = pin, .role = db::EmployeeRole::admin});
  sr::Entries values;
  for (int i = 0; i < 5; ++i) values.emplace_back(shop_keys[i], shop[i].value_or(""));
  sr::set_many(values);
  sr::mark_configured();
  if (!gold.empty()) _kick_spot_refresh();

  Json employee{{"id", admin.id},
                {"first_name", admin.first_name},
                {"last_name", admin.last_name},
                {"role", "admin"},
                {"is_active", admin.is_active.value_or(true)},
                {"created_at", admin.created_at ? Json(to_iso(*admin.created_at)) : Json(nullptr)}};
  return json_response(Json{{"token", auth::make_token(admin)}, {"employee", employee}});
}

Response first_run_restore(Request& req) {
  const auto parts = parse_form(req);
  const FormPart* file = find_part(parts, "file");
  const FormPart* key_part = find_part(parts, "doc_encryption_key");
  std::optional<std::string> key;
  if (key_part) key = key_part->data;
  if (!file)
    throw ValidationError({Problem{"missing", Json::array({"body", "file"}), "Field required", nullptr, nullptr}});

  std::lock_guard lock(g_first_run_mu);
  if (has_staff()) throw HttpError(403, "This computer is already set up. Restore from the Backups page instead.");
  Json result = backups::restore_uploaded_file({file->filename.value_or(""), file->data}, key, true,
                                               auth::client_ip(req), "First-run setup (no staff yet)",
                                               "backup.restore_first_run");
  if (result.value("restored", false)) result["needs_setup"] = !has_staff();
  return json_response(result);
}

}  // namespace

void set_spot_refresher(std::function<bool()> refresh) {
  std::lock_guard lock(g_refresher_mu);
  refresher() = std::move(refresh);
}

void _kick_spot_refresh() {
  std::function<bool()> f;
  {
    std::lock_guard lock(g_refresher_mu);
    f = refresher();
  }
  if (!f) return;
  std::thread([f] {
    try {
      f();
    } catch (const std::exception& e) {
      log_line("spot", std::string("refresh after key save failed: ") + e.what());
    } catch (...) {
      log_line("spot", "refresh after key save failed: unknown error");
    }
  }).detach();
}

const Router& router() {
  static const Router r{
      {"GET", "", get_settings},
      {"PATCH", "", update_settings},
      {"GET", "/loan-number", get_loan_number},
      {"POST", "/loan-number", set_loan_number},
      {"GET", "/status", setup_status},
      {"POST", "/setup", run_setup},
      {"POST", "/first-run-restore", first_run_restore},
  };
  return r;
}

}  // namespace corvance::api::routers::settings
