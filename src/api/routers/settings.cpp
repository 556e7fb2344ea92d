/*
 * Serves the shop settings, the loan-number counter and the first-run set-up as JSON routes. An
 * update is parsed into a model, checked, turned into name and value entries and saved through
 * settings_repo; the page answered is then built afresh from the store. A field's name in a
 * model's fields() is also its storage key, so models and store are tied by those strings. The
 * settings and loan-number handlers begin with an admin check, while set-up and first-run restore
 * are gated on there being no staff yet, tested and acted on under one shared lock. Saving a
 * GoldAPI key starts a price refresh on a thread of its own.
 */
#include "api/routers/settings.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "api/amounts.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/multipart.h"
#include "api/model.h"
#include "api/routers/employees.h"
#include "api/validation.h"
#include "core/doc_crypto.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/money.h"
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

// ---- the settings update and the settings page

// Every field optional: absent or null leaves the setting alone; keys
// outside the model are refused. Fees and rates are exact decimals, stored
// from their own digits.
struct SettingsUpdate {
  static constexpr std::string_view model_name = "SettingsUpdate";
  std::optional<std::string> shop_name{};
  std::optional<std::string> shop_address{};
  std::optional<std::string> shop_phone{};
  std::optional<std::string> shop_license_key{};
  // Accepted here but absent from SettingsView: the page answers with a flag and a mask instead.
  std::optional<std::string> goldapi_key{};
  std::optional<long long> leads_hold_days{};
  std::optional<Decimal> storage_fee_default{};
  std::optional<Decimal> storage_fee_vehicle{};
  std::optional<Decimal> interest_rate_default{};
  std::optional<Decimal> interest_rate_vehicle{};
  std::optional<long long> forfeit_after_days{};
  std::optional<long long> layaway_term_days{};
  std::optional<Decimal> sales_tax_rate{};
  std::optional<long long> spot_max_age_hours{};
  std::optional<std::string> printer_ip{};
  std::optional<long long> printer_port{};
  std::optional<bool> drawer_auto_pop{};
  std::optional<bool> drawer_blind_close{};
  std::optional<bool> require_open_drawer{};
  std::optional<bool> require_id_image{};
  std::optional<long long> id_retention_days{};
  std::optional<std::string> review_request_url{};
  std::optional<std::string> acct_cash{};
  std::optional<std::string> acct_card_clearing{};
  std::optional<std::string> acct_inventory{};
  std::optional<std::string> acct_loans_receivable{};
  std::optional<std::string> acct_sales_income{};
  std::optional<std::string> acct_cogs{};
  std::optional<std::string> acct_sales_tax_payable{};
  std::optional<std::string> acct_finance_income{};
  std::optional<std::string> acct_layaway_deposits{};
  std::optional<std::string> acct_store_credit{};
  std::optional<std::string> acct_store_credit_expense{};
  std::optional<bool> firearm_ad_enabled{};
  // The names given here become the keys of the saved entries in parse_update, and check_amount
  // picks its bounds by their prefix, so renaming one changes both where the value is stored and
  // how it is checked.
  static constexpr auto fields() {
    using M = SettingsUpdate;
    return std::tuple{
        field("shop_name", &M::shop_name),
        field("shop_address", &M::shop_address),
        field("shop_phone", &M::shop_phone),
        field("shop_license_key", &M::shop_license_key),
        field("goldapi_key", &M::goldapi_key),
        field("leads_hold_days", &M::leads_hold_days),
        field("storage_fee_default", &M::storage_fee_default, {.description = kFeeRule}),
        field("storage_fee_vehicle", &M::storage_fee_vehicle, {.description = kFeeRule}),
        field("interest_rate_default", &M::interest_rate_default, {.description = kInterestRule}),
        field("interest_rate_vehicle", &M::interest_rate_vehicle, {.description = kInterestRule}),
        field("forfeit_after_days", &M::forfeit_after_days),
        field("layaway_term_days", &M::layaway_term_days),
        field("sales_tax_rate", &M::sales_tax_rate, {.description = kTaxRule}),
        field("spot_max_age_hours", &M::spot_max_age_hours),
        field("printer_ip", &M::printer_ip),
        field("printer_port", &M::printer_port),
        field("drawer_auto_pop", &M::drawer_auto_pop),
        field("drawer_blind_close", &M::drawer_blind_close),
        field("require_open_drawer", &M::require_open_drawer),
        field("require_id_image", &M::require_id_image),
        field("id_retention_days", &M::id_retention_days),
        field("review_request_url", &M::review_request_url),
        field("acct_cash", &M::acct_cash),
        field("acct_card_clearing", &M::acct_card_clearing),
        field("acct_inventory", &M::acct_inventory),
        field("acct_loans_receivable", &M::acct_loans_receivable),
        field("acct_sales_income", &M::acct_sales_income),
        field("acct_cogs", &M::acct_cogs),
        field("acct_sales_tax_payable", &M::acct_sales_tax_payable),
        field("acct_finance_income", &M::acct_finance_income),
        field("acct_layaway_deposits", &M::acct_layaway_deposits),
        field("acct_store_credit", &M::acct_store_credit),
        field("acct_store_credit_expense", &M::acct_store_credit_expense),
        field("firearm_ad_enabled", &M::firearm_ad_enabled)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid};

  // These texts only describe the bounds to readers of the model; check_amount enforces them, so
  // the two have to change together.
  static constexpr std::string_view kFeeRule = "dollars a month, from 0 to 99999999.99";
  static constexpr std::string_view kInterestRule = "a fraction a month (0.03 is 3%), from 0 to below 10";
  static constexpr std::string_view kTaxRule = "a fraction (0.06 is 6%), from 0 to 1";
};

// The shown settings, each typed from its resolved text, in the page's order.
struct SettingsView {
  static constexpr std::string_view model_name = "SettingsView";
  std::string shop_name, shop_address, shop_phone, shop_license_key;
  // The zeros here and below are placeholders: _public overwrites each member listed in fields()
  // with the stored value or its fallback.
  long long leads_hold_days = 0;
  Decimal storage_fee_default, storage_fee_vehicle, interest_rate_default, interest_rate_vehicle;
  long long forfeit_after_days = 0, layaway_term_days = 0;
  Decimal sales_tax_rate;
  long long spot_max_age_hours = 0;
  std::string printer_ip;
  long long printer_port = 0;
  bool drawer_auto_pop = false, drawer_blind_close = false, require_open_drawer = false,
       require_id_image = false;
  long long id_retention_days = 0;
  std::string acct_cash, acct_card_clearing, acct_inventory, acct_loans_receivable,
      acct_sales_income, acct_cogs, acct_sales_tax_payable, acct_finance_income,
      acct_layaway_deposits, acct_store_credit, acct_store_credit_expense;
  std::string review_request_url;
  bool firearm_ad_enabled = false;
  // Each name is looked up among the stored settings by _public. A name that matches no stored key
  // raises no error: it reads as empty text and shows the fallback.
  static constexpr auto fields() {
    using M = SettingsView;
    return std::tuple{field("shop_name", &M::shop_name),
                      field("shop_address", &M::shop_address),
                      field("shop_phone", &M::shop_phone),
                      field("shop_license_key", &M::shop_license_key),
                      field("leads_hold_days", &M::leads_hold_days),
                      field("storage_fee_default", &M::storage_fee_default),
                      field("storage_fee_vehicle", &M::storage_fee_vehicle),
                      field("interest_rate_default", &M::interest_rate_default),
                      field("interest_rate_vehicle", &M::interest_rate_vehicle),
                      field("forfeit_after_days", &M::forfeit_after_days),
                      field("layaway_term_days", &M::layaway_term_days),
                      field("sales_tax_rate", &M::sales_tax_rate),
                      field("spot_max_age_hours", &M::spot_max_age_hours),
                      field("printer_ip", &M::printer_ip),
                      field("printer_port", &M::printer_port),
                      field("drawer_auto_pop", &M::drawer_auto_pop),
                      field("drawer_blind_close", &M::drawer_blind_close),
                      field("require_open_drawer", &M::require_open_drawer),
                      field("require_id_image", &M::require_id_image),
                      field("id_retention_days", &M::id_retention_days),
                      field("acct_cash", &M::acct_cash),
                      field("acct_card_clearing", &M::acct_card_clearing),
                      field("acct_inventory", &M::acct_inventory),
                      field("acct_loans_receivable", &M::acct_loans_receivable),
                      field("acct_sales_income", &M::acct_sales_income),
                      field("acct_cogs", &M::acct_cogs),
                      field("acct_sales_tax_payable", &M::acct_sales_tax_payable),
                      field("acct_finance_income", &M::acct_finance_income),
                      field("acct_layaway_deposits", &M::acct_layaway_deposits),
                      field("acct_store_credit", &M::acct_store_credit),
                      field("acct_store_credit_expense", &M::acct_store_credit_expense),
                      field("review_request_url", &M::review_request_url),
                      field("firearm_ad_enabled", &M::firearm_ad_enabled)};
  }
};

// The settings page: the shown settings, then what the page says of the
// GoldAPI key (never the key itself) and of the first-run set-up.
struct SettingsPage : SettingsView {
  // Hides the base's model_name, so the page goes by its own name although it reuses the base's
  // fields.
  static constexpr std::string_view model_name = "Settings";
  bool goldapi_key_set = false;
  std::string goldapi_key_masked;
  bool configured = false;
  // The base's member pointers also work on a SettingsPage, so the shown settings are listed once
  // and joined here, with the three derived fields after them. Those three are kept out of
  // SettingsView::fields() because they have no stored text of their own to be read from.
  static constexpr auto fields() {
    using M = SettingsPage;
    return std::tuple_cat(
        SettingsView::fields(),
        std::tuple{field("goldapi_key_set", &M::goldapi_key_set),
                   field("goldapi_key_masked", &M::goldapi_key_masked,
                         {.description = "empty, \"set\" for a short key, else \u2022\u2022\u2022\u2022 and its last four characters"}),
                   field("configured", &M::configured)});
  }
  static constexpr ModelRules rules{.answer = true};
};

// The fallbacks of the typed accessors, so an unreadable saved or
// environment value shows as its fallback instead of failing the view.
long long int_fallback(std::string_view key) {
  if (key == "leads_hold_days") return 15;
  if (key == "forfeit_after_days") return 60;
  if (key == "layaway_term_days") return 90;
  if (key == "spot_max_age_hours") return 24;
  if (key == "printer_port") return 9100;
  // Reached by id_retention_days, for which read_shown also takes 0 as the lowest value.
  return 0;
}

// Returned as text so that the Decimal is built from these exact digits and not from a binary
// double.
const char* number_fallback(std::string_view key) {
  if (key == "storage_fee_default") return "3.00";
  if (key == "storage_fee_vehicle") return "5.00";
  if (key == "sales_tax_rate") return "0.06";
  // Both interest rates land here, as does any Decimal setting added to the view without a line of
  // its own above.
  return "0.03";
}

// One shown setting from its resolved text, by the member's type.
void read_shown(std::string& out, std::string_view, const std::string& text) { out = text; }
// The overload is chosen by the member's type, so changing a member's type in SettingsView also
// changes how its text is read.
void read_shown(bool& out, std::string_view, const std::string& text) { out = sr::read_boolean(text); }
// A fee or rate always shows with a fraction, as the page has always had it
// (a stored "3" reads 3.0).
void read_shown(Decimal& out, std::string_view key, const std::string& text) {
  // The fallback is handed to the reader, so text that can't be read as a number still gives a
  // value to show.
  out = sr::read_decimal(text, Decimal(number_fallback(key)));
  // An exponent of 0 or more means no digits after the point. "3" has exponent 0 and is widened to
  // 3.0; "0.06" has exponent -2 and is left as it is.
  if (out.exponent() >= 0) {
    try {
      // The assignment happens only when quantize succeeds, so after the exception `out` still
      // holds the value as read.
      out = out.quantize(1);
    } catch (const InvalidOperation&) {
      // past 28 digits: shown as it is
    }
  }
}
void read_shown(long long& out, std::string_view key, const std::string& text) {
  out = sr::read_integer(text, int_fallback(key));
  // Empty text and negative numbers both show as 0: "" gives 0, "-5" gives 0 and "30" stays 30.
  if (key == "id_retention_days") out = text.empty() ? 0 : std::max(0LL, out);
}

// Works on code points rather than bytes, so cutting off the last four never splits a multi-byte
// character. "abcdefgh" becomes four bullets and "efgh".
std::string gold_mask(const std::string& key) {
  std::u32string cps = unicode::decode_utf8(key);
  if (cps.empty()) return "";
  // With four characters or fewer the tail would be the whole key, so just the word "set" is
  // shown.
  if (cps.size() <= 4) return "set";
  return "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" + unicode::encode_utf8(cps.substr(cps.size() - 4));
}

// Builds the page from one get_all() call, so the shown settings and the key's mask come from the
// same reading of the store. Both the GET and the PATCH route answer with it.
Json _public() {
  auto all = sr::get_all();
  auto text = [&](std::string_view key) {
    for (const auto& [k, v] : all)
      if (k == key) return v;
    // A key that isn't stored reads as empty text, which the numeric readers turn into their
    // fallbacks.
    return std::string();
  };
  SettingsPage page;
  // Goes through the view's field list, and for each field finds its text by name and lets
  // overload resolution pick the read_shown for the member's type. A setting added to
  // SettingsView::fields() is therefore shown without any change here.
  std::apply([&](const auto&... f) { (read_shown(page.*f.member, f.name, text(f.name)), ...); },
             SettingsView::fields());
  // The key itself stays in this local; the page gets just the flag and the mask.
  const std::string gold = text("goldapi_key");
  page.goldapi_key_set = !gold.empty();
  page.goldapi_key_masked = gold_mask(gold);
  page.configured = sr::is_configured();
  return to_json(page);
}

// A fee or rate is kept as sent, so it must also come back as sent: the
// page shows it as a JSON number, whose digits a reader takes as a double.
void check_exact(const char* name, const Decimal& v) {
  // Turns the value into a double and back and refuses it if it changed. 0.12345678901234567890 is
  // refused, as a double can't hold that many digits.
  if (Decimal::from_double(v.to_double()) != v)
    throw DomainError(std::string(name) + " has more digits than can be kept exactly.");
}

// The bounds of the fees and rates: what a loan's or a sale's columns can
// hold, never negative.
void check_amount(std::string_view name, const Decimal& v) {
  // The name's prefix picks the rule, and the last branch takes whatever is left, today just
  // sales_tax_rate. A new Decimal setting with another prefix would be held to the tax rate's 0 to
  // 1 unless it gets its own branch.
  const std::string n(name);
  if (name.starts_with("storage_fee_")) {
    if (v.is_negative()) throw DomainError("Storage fees can't be negative.");
    if (!money::fits_column(v)) throw DomainError(amounts::kTooLarge);
  } else if (name.starts_with("interest_rate_")) {
    // The top is exclusive: 9.99 passes and 10 is refused. The tax rate below includes its top, so
    // exactly 1 passes there.
    if (v.is_negative() || v >= Decimal(10))
      throw DomainError("Interest rates must be from 0 to below 10 (0.03 is 3% a month).");
  } else if (v.is_negative() || v > Decimal(1)) {
    throw DomainError("The sales-tax rate must be from 0 to 1 (0.06 is 6%).");
  }
  // Runs after the bounds, so a value that is both out of range and too long is answered with the
  // range message.
  check_exact(n.c_str(), v);
}

// Turns the request body into entries ready for set_many. Any amount out of bounds throws from
// inside the loop, before the caller has saved anything, so a bad field in a request keeps its
// good ones from being stored too.
sr::Entries parse_update(Input& in) {
  const auto body = parse_model<SettingsUpdate>(in);
  in.finish();
  sr::Entries values;
  for_each_field(body, [&](std::string_view name, const auto& v) {
    // Skips absent and null fields. An empty string is a present value, so {"shop_phone": ""} is
    // saved and clears the phone, while {"shop_phone": null} changes nothing.
    if (!v) return;
    // The test is on the type and settled at compile time, so check_amount is compiled just for
    // the Decimal fields.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, Decimal>) check_amount(name, *v);
    values.emplace_back(std::string(name), *v);
  });
  return values;
}

// Holds the one replaceable refresh function, which starts as the real price fetch. It returns a
// reference to shared state, so a caller must hold g_refresher_mu while reading or replacing it,
// as both users below do.
std::function<bool()>& refresher() {
  static std::function<bool()> f = [] { return fetcher::refresh_spot_prices(); };
  return f;
}
std::mutex g_refresher_mu;

// The JSON counterpart of the repository's struct of the same name. Within this namespace the
// unqualified name means this one.
struct LoanNumberStatus {
  static constexpr std::string_view model_name = "LoanNumberStatus";
  long long max_loan_id = 0, next_loan_number = 1, loan_count = 0;
  static constexpr auto fields() {
    using M = LoanNumberStatus;
    return std::tuple{field("max_loan_id", &M::max_loan_id, {.description = "0 when there is no loan"}),
                      field("next_loan_number", &M::next_loan_number),
                      field("loan_count", &M::loan_count)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Copies by member name, so the two structs may order their members differently. A figure added to
// the repository's struct appears in the answer once it is added both here and in fields().
Json loan_status_json(const loan_number_repo::LoanNumberStatus& s) {
  return to_json(LoanNumberStatus{.max_loan_id = s.max_loan_id,
                                  .next_loan_number = s.next_loan_number,
                                  .loan_count = s.loan_count});
}

// ---- handlers: settings page

Response get_settings(Request& req) {
  auth::require_admin(req);
  return json_response(_public());
}

// The admin check comes before the body is parsed, so other callers are turned away without
// learning what is wrong with their input.
Response update_settings(Request& req) {
  auth::require_admin(req);
  Input in(req);
  sr::Entries values = parse_update(in);
  // A body with no fields, or with nulls alone, writes nothing and simply gets the current page
  // back.
  if (!values.empty()) {
    sr::set_many(values);  // refuses a GoldAPI key without an at-rest key: 400
    // Reached only when set_many didn't throw, so a refused key starts no refresh. Clearing the
    // key with an empty string doesn't start one either.
    for (const auto& [key, v] : values)
      if (key == "goldapi_key" && v.text() && !v.text()->empty()) _kick_spot_refresh();
  }
  // Read back from the store rather than echoed from the body, so the caller sees the values as
  // they were saved.
  return json_response(_public());
}

Response get_loan_number(Request& req) {
  auth::require_admin(req);
  return json_response(loan_status_json(loan_number_repo::loan_number_status()));
}

struct LoanNumberStart {
  static constexpr std::string_view model_name = "LoanNumberStart";
  // No bounds are stated in this model; the number goes as sent to set_next_loan_number.
  long long start = 0;
  static constexpr auto fields() {
    return std::tuple{field("start", &LoanNumberStart::start, required)};
  }
};

Response set_loan_number(Request& req) {
  auth::require_admin(req);
  Input in(req);
  const long long start = parse_model<LoanNumberStart>(in).start;
  in.finish();
  // Set before it is recorded, so a number refused with an exception leaves no audit entry
  // claiming the change.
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

// The gate of the first run: one listed employee is enough to close both set-up and first-run
// restore.
bool has_staff() { return !employee_repo::list_employees().empty(); }

struct SetupStatus {
  static constexpr std::string_view model_name = "SetupStatus";
  bool needs_setup = false, configured = false;
  static constexpr auto fields() {
    return std::tuple{field("needs_setup", &SetupStatus::needs_setup),
                      field("configured", &SetupStatus::configured)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Asks for no sign-in, as it must answer before there is anyone who could sign in. The two flags
// come from different places: needs_setup from the staff list, configured from the settings.
Response setup_status(Request&) {
  return json_response(to_json(SetupStatus{.needs_setup = !has_staff(), .configured = sr::is_configured()}));
}

struct SetupRequest {
  static constexpr std::string_view model_name = "SetupRequest";
  // The PIN is text and not a number, so that leading zeros count: "0042" has four digits.
  std::string admin_first, admin_last, admin_pin;
  std::optional<std::string> shop_name, shop_address, shop_phone, shop_license_key, goldapi_key;
  static constexpr auto fields() {
    using M = SetupRequest;
    return std::tuple{field("admin_first", &M::admin_first, required),
                      field("admin_last", &M::admin_last, required),
                      field("admin_pin", &M::admin_pin, {.required = true, .description = "4 digits"}),
                      field("shop_name", &M::shop_name),
                      field("shop_address", &M::shop_address),
                      field("shop_phone", &M::shop_phone),
                      field("shop_license_key", &M::shop_license_key),
                      field("goldapi_key", &M::goldapi_key)};
  }
};

Response run_setup(Request& req) {
  Input in(req);
  SetupRequest body = parse_model<SetupRequest>(in);
  in.finish();
  std::string first = body.admin_first, last = body.admin_last, pin = body.admin_pin;
  // This array and shop_keys run in parallel, and index 4 is read below as the GoldAPI key, so the
  // order must stay the same in both.
  const std::optional<std::string> shop[5] = {body.shop_name, body.shop_address, body.shop_phone,
                                              body.shop_license_key, body.goldapi_key};
  const char* shop_keys[5] = {"shop_name", "shop_address", "shop_phone", "shop_license_key", "goldapi_key"};

  // Held until the function returns, covering the gate, the new admin and the settings. A second
  // request waiting here then finds staff and gets the 403.
  std::lock_guard lock(g_first_run_mu);
  if (has_staff()) throw HttpError(403, "Setup has already been completed.");
  first = unicode::strip(first);
  last = unicode::strip(last);
  // Tested after stripping, so a name made of spaces counts as missing.
  if (first.empty() || last.empty()) throw DomainError("Admin first and last name are required.");
  if (!employee_repo::pin_well_formed(pin)) throw DomainError("Admin PIN must be exactly 4 digits.");
  const std::string gold = shop[4].value_or("");
  // set_many would refuse this key as well, but only after the admin had been created. By then the
  // gate would be closed and set-up could not be run again, so the refusal has to come first.
  if (!gold.empty() && !doc_crypto::status().enabled)
    throw DomainError(std::string(sr::kNoEncryptionMessage));

  // From here on the gate is closed to later requests, which is why the checks of the input stand
  // above this line.
  auto admin = employee_repo::create_employee(
      {.first_name = first, .last_name = last, .pin = pin, .role = db::EmployeeRole::admin});
  sr::Entries values;
  // Unlike an update, set-up writes all five keys: a field left out is saved as empty text.
  for (int i = 0; i < 5; ++i) values.emplace_back(shop_keys[i], shop[i].value_or(""));
  sr::set_many(values);
  // Comes after set_many, so the shop isn't marked as configured when saving its settings throws.
  sr::mark_configured();
  if (!gold.empty()) _kick_spot_refresh();

  // Signs the new admin in as part of the answer, so no separate sign-in has to follow set-up.
  return json_response(employees::sign_in(admin));
}

Response first_run_restore(Request& req) {
  Form form(req);
  const FormPart* file = form.find("file");
  const FormPart* key_part = form.find("doc_encryption_key");
  // Stays empty when the part wasn't sent, which keeps that case apart from a key sent as an empty
  // string.
  std::optional<std::string> key;
  if (key_part) key = std::string(form.bytes(*key_part));
  if (!file)
    throw ValidationError({Problem{"missing", Json::array({"body", "file"}), "Field required", nullptr, nullptr}});

  // Held through the whole restore, so set-up can't create an admin while the data is being
  // replaced.
  std::lock_guard lock(g_first_run_mu);
  if (has_staff()) throw HttpError(403, "This computer is already set up. Restore from the Backups page instead.");
  // The file is handed over as a function that feeds its pieces to `take`, not as one string. The
  // lambda borrows the local form and its file part, so it must not be kept beyond this call.
  Json result = backups::restore_uploaded_file(
      {file->filename.value_or(""), [&form, file](const auto& take) { form.pieces(*file, take); }}, key, true,
      auth::client_ip(req), "First-run setup (no staff yet)", "backup.restore_first_run");
  // Staff is counted again because the restored data may have brought its own. A backup without
  // employees leaves needs_setup true; if nothing was restored, or the flag is missing, the field
  // isn't added here.
  if (result.value("restored", false)) result["needs_setup"] = !has_staff();
  return json_response(result);
}

}  // namespace

// Replaces the function that later key saves will run. An empty function turns the refresh off, as
// _kick_spot_refresh then returns without starting a thread.
void set_spot_refresher(std::function<bool()> refresh) {
  std::lock_guard lock(g_refresher_mu);
  refresher() = std::move(refresh);
}

// Starts the refresh and returns at once, so the request that saved the key doesn't wait for it.
// The refresh's true or false result is dropped; exceptions are logged.
void _kick_spot_refresh() {
  std::function<bool()> f;
  {
    // The lock covers just the copy. Running the function under it would make set_spot_refresher
    // wait for a whole refresh, and the copy stays valid even if the shared one is replaced
    // meanwhile.
    std::lock_guard lock(g_refresher_mu);
    f = refresher();
  }
  if (!f) return;
  std::thread([f] {
    // An exception leaving a thread's function ends the whole process through std::terminate, so
    // both handlers are needed, the second for anything not derived from std::exception.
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
  // Built once, on the first call, and shared by later ones. The body and answer models named here
  // describe each route and have to match what its handler parses and returns.
  static const Router r{
      {"GET", "", get_settings, {.answer = answer<SettingsPage>()}, "Get the shop settings", {403}},
      {"PATCH", "", update_settings, {.body = body<SettingsUpdate>(), .answer = answer<SettingsPage>()},
       "Change the shop settings", {403}},
      {"GET", "/loan-number", get_loan_number, {.answer = answer<LoanNumberStatus>()},
       "Get the loan-number status", {403}},
      {"POST", "/loan-number", set_loan_number,
       {.body = body<LoanNumberStart>(), .answer = answer<LoanNumberStatus>()},
       "Set the next loan number", {403}},
      {"GET", "/status", setup_status, {.answer = answer<SetupStatus>()},
       "Tell whether the first-run set-up is done"},
      {"POST", "/setup", run_setup, {.body = body<SetupRequest>(), .answer = answer<employees::SignIn>()},
       "Run the first-run set-up", {403}},
      // The restore's own record (the backups' answer), with needs_setup.
      {"POST", "/first-run-restore", first_run_restore,
       {.form = {file_part_doc("file", true), text_part_doc("doc_encryption_key")},
        // As the backups' own restore upload: a backup's most, written to
        // its file straight from the body, in the room of its own.
        .max_body_bytes = UINT64_MAX,
        .body_cost = BodyCost{},
        .own_room = true},
       "Restore a backup in place of the first-run set-up", {403}},
  };
  return r;
}

}  // namespace corvance::api::routers::settings
