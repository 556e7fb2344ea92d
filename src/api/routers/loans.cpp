#include "api/routers/loans.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "api/amounts.h"
#include "api/auth.h"
#include "api/item_fields.h"
#include "api/rate_limit.h"
#include "api/tender.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/loan_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/sync/bans.h"

namespace corvance::api::routers::loans {

namespace {

using db::Employee;
using db::Loan;
using text::empty_to_null;

constexpr const char* kEmDash = " \xE2\x80\x94 ";

// ---- request models

struct LoanOpen : ItemFields {
  static constexpr std::string_view model_name = "LoanOpen";
  long long customer_id = 0;
  Decimal principal{};
  std::optional<Decimal> interest_rate;
  bool is_vehicle = false;
  std::optional<std::string> vehicle_make, vehicle_model, vehicle_color, vehicle_vin,
      vehicle_plate;
  std::optional<std::string> tender_type = "cash";

  static constexpr auto fields() {
    using M = LoanOpen;
    return std::tuple_cat(std::tuple{field("customer_id", &M::customer_id, required)},
                          pledge_fields(),
                          std::tuple{field("principal", &M::principal, required),
                                     field("interest_rate", &M::interest_rate),
                                     field("is_vehicle", &M::is_vehicle),
                                     field("vehicle_make", &M::vehicle_make),
                                     field("vehicle_model", &M::vehicle_model),
                                     field("vehicle_color", &M::vehicle_color),
                                     field("vehicle_vin", &M::vehicle_vin),
                                     field("vehicle_plate", &M::vehicle_plate),
                                     field("tender_type", &M::tender_type)});
  }
  static LoanOpen parse(Input& in) { return parse_model<LoanOpen>(in); }
};

struct LoanPayment {
  static constexpr std::string_view model_name = "LoanPayment";
  Decimal amount{};
  std::string payment_type = "principal";
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() {
    using M = LoanPayment;
    return std::tuple{field("amount", &M::amount, required),
                      field("payment_type", &M::payment_type),
                      field("tender_type", &M::tender_type)};
  }
  static LoanPayment parse(Input& in) { return parse_model<LoanPayment>(in); }
};

// Optional body: none, an empty one or a JSON null is the default (cash).
struct LoanTender {
  static constexpr std::string_view model_name = "LoanTender";
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() { return std::tuple{field("tender_type", &LoanTender::tender_type)}; }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static LoanTender parse(Input& in) { return parse_model<LoanTender>(in); }
};

struct LoanWaive {
  static constexpr std::string_view model_name = "LoanWaive";
  long long employee_id = 0;
  std::string pin{};
  long long months = 1;
  std::optional<std::string> reason{};
  static constexpr auto fields() {
    using M = LoanWaive;
    return std::tuple{field("employee_id", &M::employee_id, required),
                      field("pin", &M::pin, required),
                      field("months", &M::months),
                      field("reason", &M::reason)};
  }
  static LoanWaive parse(Input& in) { return parse_model<LoanWaive>(in); }
};

struct LoanSurrender {
  static constexpr std::string_view model_name = "LoanSurrender";
  std::string mode = "pure";
  std::optional<Decimal> payout = Decimal(0);
  bool waiver_acknowledged = false;
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() {
    using M = LoanSurrender;
    return std::tuple{field("mode", &M::mode),
                      field("payout", &M::payout),
                      field("waiver_acknowledged", &M::waiver_acknowledged),
                      field("tender_type", &M::tender_type)};
  }
  static LoanSurrender parse(Input& in) { return parse_model<LoanSurrender>(in); }
};

// ---- helpers

// An amount in an audit text: two places, rounded as the amount is stored.
// A number too long to carry cents is written out as it came.
std::string two_places(const Decimal& v) {
  try {
    return quantize_money(v).to_plain();
  } catch (const InvalidOperation&) {
    return v.to_plain();
  }
}

template <class E>
std::optional<E> by_name(const std::optional<std::string>& value, const char* what) {
  if (!value || value->empty()) return std::nullopt;
  if (auto e = enum_from_string<E>(*value)) return e;
  throw HttpError(400, std::string("Invalid ") + what + ": " + *value);
}

// Money goes out as a JSON number of at most two places, the cent figure
// the rules computed; rates keep their own four. (A stored figure always
// fits; only a setting typed far out of range is sent as it stands.)
Json places(const Decimal& d, int n) {
  try {
    return d.quantize(n, Rounding::HalfUp).to_double();
  } catch (const InvalidOperation&) {
    return d.to_double();
  }
}
Json money_json(const Decimal& d) { return places(d, 2); }
Json rate(const Decimal& d) { return places(d, 4); }

Json event_json(const db::LoanEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["event_type"] = std::string(to_string(e.event_type));
  j["amount"] = e.amount && !e.amount->is_zero() ? money_json(*e.amount) : Json(nullptr);
  j["occurred_at"] = opt_time(e.occurred_at);
  j["notes"] = opt_text(e.notes);
  return j;
}

Json loan_list(const std::vector<Loan>& loans) {
  const long long threshold = settings_repo::forfeit_after_days();
  Json out = Json::array();
  for (const Loan& l : loans) out.push_back(_serialize(l, threshold));
  return out;
}

void audit(const Request& req, std::string action, std::optional<long long> employee_id,
           long long loan_id, std::string detail) {
  auth::record_audit(req, std::move(action), employee_id, "loan", loan_id, std::move(detail));
}

Loan or_refuse(std::optional<Loan> loan, const char* message) {
  if (!loan) throw HttpError(400, message);
  return std::move(*loan);
}

// The loan, the acting employee (if signed in) and the tender of an action
// whose only body is an optional tender.
struct TenderedAction {
  long long loan_id;
  std::optional<long long> employee_id;
  db::TenderType tender;
};

TenderedAction tendered_action(Request& req) {
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  LoanTender data = LoanTender::parse(in);
  in.finish();
  return {loan_id, auth::employee_id(employee), tender::coerce_tender(data.tender_type)};
}

// ---- read routes

Response list_loans(Request& req) {
  Input in(req);
  // Accepted for the front end's sake; the list is always the outstanding
  // loans.
  (void)in.query_or<std::string>("status", "open");
  in.finish();
  return json_response(loan_list(loan_repo::list_open_loans()));
}

Response loan_defaults(Request&) {
  Json j = Json::object();
  j["storage_fee_default"] = money_json(settings_repo::storage_fee_default());
  j["storage_fee_vehicle"] = money_json(settings_repo::storage_fee_vehicle());
  j["interest_rate_default"] = rate(settings_repo::interest_rate_default());
  j["interest_rate_vehicle"] = rate(settings_repo::interest_rate_vehicle());
  return json_response(j);
}

Response list_overdue(Request&) { return json_response(loan_list(loan_repo::list_overdue_loans())); }

Response get_loan(Request& req) {
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  auto loan = loan_repo::get_loan_by_id(loan_id);
  if (!loan) throw HttpError(404, "Loan not found");
  return json_response(_serialize(*loan));
}

Response get_loan_history(Request& req) {
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  Json out = Json::array();
  for (const auto& e : loan_repo::get_loan_history(loan_id)) out.push_back(event_json(e));
  return json_response(out);
}

// ---- pledge intake

Response open_loan(Request& req) {
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  LoanOpen data = LoanOpen::parse(in);
  in.finish();

  // The checks, the settings and the rows are one transaction: one read
  // brings in the customer, the ID images and every setting, and the
  // settings read below cost no further round trip.
  db::Session s;
  const loan_repo::PledgeCheck check = loan_repo::read_pledge_check(data.customer_id, s);
  if (!check.customer) throw HttpError(404, "Customer not found");
  if (auto reason = bans::block_reason(*check.customer, &s); reason && !reason->empty())
    throw HttpError(400, *reason);
  if (settings_repo::require_id_image(&s) && !check.has_id_image)
    throw HttpError(400,
                    "ID scan required: this customer has no ID image on file. Capture the front "
                    "of their ID (Customers \xE2\x86\x92 ID scans) before opening a pawn.");
  const std::string description = unicode::strip(data.description);
  if (description.empty()) throw HttpError(400, "Item description is required");
  const auto category = by_name<db::ItemCategory>(data.category, "category");
  const auto condition = by_name<db::ItemCondition>(data.condition, "condition");
  // A loan pays money out: nothing or less would turn the pawn row into cash in.
  const Decimal principal =
      amounts::positive_cents(data.principal, "Principal must be greater than 0");
  const Decimal storage_fee = settings_repo::loan_storage_fee(data.is_vehicle, &s);
  const Decimal interest_rate =
      data.interest_rate
          ? amounts::non_negative_rate(*data.interest_rate, "Interest rate can't be negative")
          : settings_repo::loan_interest_rate(data.is_vehicle, &s);
  const long long forfeit_after_days = settings_repo::forfeit_after_days(&s);

  std::optional<loan_repo::Vehicle> vehicle;
  if (data.is_vehicle)
    vehicle = loan_repo::Vehicle{{"make", data.vehicle_make},
                                 {"model", data.vehicle_model},
                                 {"color", data.vehicle_color},
                                 {"vin", data.vehicle_vin},
                                 {"plate", data.vehicle_plate}};
  std::optional<std::string> shelf;
  if (data.shelf_location) shelf = empty_to_null(unicode::strip(*data.shelf_location));
  std::optional<std::string> metal = empty_to_null(data.metal);
  if (metal == "none") metal.reset();

  const auto employee_id = auth::employee_id(employee);
  const db::TenderType tender = tender::coerce_tender(data.tender_type);
  auto [loan, item] = loan_repo::create_loan_with_item({
      .customer_id = data.customer_id,
      .principal = principal,
      .description = description,
      .category = category,
      .sub_category = empty_to_null(data.sub_category),
      .sub_category_2 = empty_to_null(data.sub_category_2),
      .sub_category_3 = empty_to_null(data.sub_category_3),
      .brand = empty_to_null(data.brand),
      .model = empty_to_null(data.model),
      .metal = metal,
      .condition = condition,
      .serial_number = empty_to_null(data.serial_number),
      .weight_grams = data.weight_grams,
      .purity = data.purity,
      .shelf_location = shelf,
      .cost_basis = data.cost_basis,
      .asking_price = data.asking_price,
      .storage_fee = storage_fee,
      .interest_rate = interest_rate,
      .is_vehicle = data.is_vehicle,
      .vehicle = vehicle,
      .employee_id = employee_id,
      .tender_type = tender,
  }, &s);

  const std::string item_id = std::to_string(item.id);
  audit(req, "loan.open", employee_id, loan.id,
        "Opened loan #" + std::to_string(loan.id) + " on new item #" + item_id + " (L-" + item_id +
            ")" + kEmDash + "principal $" + two_places(loan.principal));
  return json_response(_serialize(loan, forfeit_after_days));
}

// ---- actions on a loan

Response renew_loan(Request& req) {
  const auto [loan_id, employee_id, tender] = tendered_action(req);
  Loan loan = or_refuse(loan_repo::renew_loan(loan_id, employee_id, tender), "Loan cannot be renewed");
  audit(req, "loan.renew", employee_id, loan_id,
        "Renewed loan #" + std::to_string(loan_id) + " (renewal #" +
            std::to_string(loan.renewal_count.value_or(0)) + ")");
  return json_response(_serialize(loan));
}

Response redeem_loan(Request& req) {
  const auto [loan_id, employee_id, tender] = tendered_action(req);
  Loan loan =
      or_refuse(loan_repo::redeem_loan(loan_id, employee_id, tender), "Loan cannot be redeemed");
  audit(req, "loan.redeem", employee_id, loan_id, "Redeemed loan #" + std::to_string(loan_id));
  return json_response(_serialize(loan));
}

Response forfeit_loan(Request& req) {
  const Employee employee = auth::require_manager(req);
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  Loan loan =
      or_refuse(loan_repo::forfeit_loan(loan_id, employee.id), "Loan cannot be forfeited");
  audit(req, "loan.forfeit", employee.id, loan_id,
        "Forfeited loan #" + std::to_string(loan_id) + kEmDash + "item to shop inventory");
  return json_response(_serialize(loan));
}

Response surrender_loan(Request& req) {
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  LoanSurrender data = LoanSurrender::parse(in);
  in.finish();
  if (data.mode != "pure" && data.mode != "buyout")
    throw HttpError(400, "mode must be 'pure' or 'buyout'");
  if (!data.waiver_acknowledged)
    throw HttpError(400,
                    "The customer must sign the voluntary-surrender waiver before the pledge can "
                    "be surrendered.");
  Decimal payout = data.payout.value_or(Decimal(0));
  if (data.mode == "buyout")
    payout = amounts::positive_cents(
        payout, "An equity buy-out requires a payout amount greater than 0.");
  const auto employee_id = auth::employee_id(employee);
  const db::TenderType tender = tender::coerce_tender(data.tender_type);
  Loan loan = or_refuse(
      loan_repo::surrender_loan(loan_id, data.mode, payout, employee_id, tender),
      "Loan cannot be surrendered (already closed?)");
  std::string detail = "Voluntary surrender (" + data.mode;
  if (data.mode == "buyout") detail += ", payout $" + two_places(data.payout.value_or(Decimal(0)));
  detail += std::string(")") + kEmDash +
            "waiver v1 acknowledged; 90-day resale hold from pledge date";
  audit(req, "loan.surrender", employee_id, loan_id, detail);
  return json_response(_serialize(loan));
}

Response make_payment(Request& req) {
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  LoanPayment data = LoanPayment::parse(in);
  in.finish();
  if (data.payment_type != "principal" && data.payment_type != "interest")
    throw HttpError(400, "payment_type must be 'principal' or 'interest'");
  const auto employee_id = auth::employee_id(employee);
  const db::TenderType tender = tender::coerce_tender(data.tender_type);
  // An amount of nothing or less is the operation's null result. Its own
  // refusals (an interest payment in advance, not in whole months or past
  // the limit, no open drawer) are domain errors and answer 400 with their
  // sentence.
  Loan loan = or_refuse(
      loan_repo::make_payment(loan_id, data.amount, data.payment_type, employee_id, tender),
      "Payment could not be applied");
  audit(req, "loan.payment", employee_id, loan_id,
        data.payment_type + " payment $" + two_places(data.amount) + " on loan #" +
            std::to_string(loan_id));
  return json_response(_serialize(loan));
}

Response waive_interest(Request& req) {
  // The session's employee plays no part: the waiver is authorised, and
  // attributed, by the PIN in the body.
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  LoanWaive data = LoanWaive::parse(in);
  in.finish();
  rate_limit::check_employee_pin(data.employee_id, data.pin);
  std::optional<std::string> reason;
  if (data.reason) reason = empty_to_null(unicode::strip(*data.reason));
  Loan loan = or_refuse(
      loan_repo::waive_interest_month(loan_id, data.employee_id, data.months, reason),
      "Interest could not be waived");
  std::string detail = "waived " + std::to_string(data.months) + " month(s) interest on loan #" +
                       std::to_string(loan_id);
  if (data.reason && !data.reason->empty()) detail += kEmDash + *data.reason;
  audit(req, "loan.waive_interest", data.employee_id, loan_id, detail);
  return json_response(_serialize(loan));
}

}  // namespace

Json _serialize(const Loan& l, std::optional<long long> forfeit_after_days) {
  const Timestamp now = utc_now();
  const Decimal amount_paid = l.amount_paid.value_or(Decimal(0));
  const long long periods = loan_repo::interest_months_owed(l, now);
  const long long months_in_pawn = loan_repo::storage_months_owed(l, now);
  const long long threshold =
      forfeit_after_days ? *forfeit_after_days : settings_repo::forfeit_after_days();

  Json j = Json::object();
  j["id"] = l.id;
  j["customer_id"] = l.customer_id;
  j["item_id"] = l.item_id;
  j["principal"] = money_json(l.principal);
  j["amount_paid"] = money_json(amount_paid);
  j["balance"] = money_json(loan_repo::loan_balance(l));
  j["redemption_amount"] = money_json(loan_repo::calculate_redemption_amount(l, now));
  j["interest_owed"] = money_json(loan_repo::calculate_interest_owed(l, now));
  j["interest_month"] =
      money_json(loan_repo::calculate_interest(loan_repo::loan_balance(l), l.interest_rate));
  j["storage_owed"] = money_json(loan_repo::calculate_storage_owed(l, now));
  j["storage_month"] = money_json(loan_repo::storage_per_month(l));
  j["monthly_payment"] = money_json(loan_repo::monthly_payment(l));
  j["amount_to_current"] = money_json(loan_repo::amount_to_current(l, now));
  j["interest_months"] = periods;
  // Storage is billed over the same periods as interest.
  j["storage_months"] = periods;
  j["months_in_pawn"] = months_in_pawn;
  if (l.opened_at)
    j["days_in_pawn"] =
        std::max(0LL, static_cast<long long>(
                          std::chrono::floor<std::chrono::days>(now - *l.opened_at).count()));
  else
    j["days_in_pawn"] = nullptr;
  j["days_overdue"] = loan_repo::days_overdue(l, now);
  j["standing"] = opt_text(loan_repo::loan_standing(l, now));
  j["interest_due"] = loan_repo::interest_due(l, now);
  j["forfeit_eligible"] = loan_repo::forfeit_eligible(l, threshold, now);
  j["item_display_id"] = "L-" + std::to_string(l.item_id);
  // A null rate or fee shows as the money rules read it.
  j["interest_rate"] = rate(l.interest_rate.value_or(loan_repo::MICHIGAN_INTEREST_RATE));
  j["storage_fee"] = money_json(l.storage_fee.value_or(Decimal(0)));
  j["opened_at"] = opt_time(l.opened_at);
  j["due_at"] = to_iso(l.due_at);
  j["status"] = std::string(to_string(l.status.value_or(db::LoanStatus::open)));
  j["renewal_count"] = l.renewal_count.value_or(0);
  j["redeemed_at"] = opt_time(l.redeemed_at);
  j["forfeited_at"] = opt_time(l.forfeited_at);
  j["is_vehicle"] = l.is_vehicle;
  j["vehicle"] = vehicle_json(l);
  return j;
}

Json vehicle_json(const Loan& l) {
  if (!l.is_vehicle) return nullptr;
  Json v = Json::object();
  v["make"] = opt_text(l.vehicle_make);
  v["model"] = opt_text(l.vehicle_model);
  v["color"] = opt_text(l.vehicle_color);
  v["vin"] = opt_text(l.vehicle_vin);
  v["plate"] = opt_text(l.vehicle_plate);
  return v;
}

Router router() {
  // /defaults and /overdue stand before /{loan_id}, which would otherwise
  // take them.
  return Router{
      {"GET", "", list_loans, {.query = {param<std::string>("status")}}},
      {"GET", "/defaults", loan_defaults},
      {"GET", "/overdue", list_overdue},
      {"GET", "/{loan_id:int}", get_loan},
      {"GET", "/{loan_id:int}/history", get_loan_history},
      {"POST", "", open_loan, {.body = body<LoanOpen>()}},
      {"POST", "/{loan_id:int}/renew", renew_loan, {.body = body<LoanTender>()}},
      {"POST", "/{loan_id:int}/redeem", redeem_loan, {.body = body<LoanTender>()}},
      {"POST", "/{loan_id:int}/forfeit", forfeit_loan},
      {"POST", "/{loan_id:int}/surrender", surrender_loan, {.body = body<LoanSurrender>()}},
      {"POST", "/{loan_id:int}/payment", make_payment, {.body = body<LoanPayment>()}},
      {"POST", "/{loan_id:int}/waive-interest", waive_interest, {.body = body<LoanWaive>()}},
  };
}

}  // namespace corvance::api::routers::loans
