/*
 * Turns HTTP requests about pawn loans into calls on loan_repo and sends the result back as JSON.
 * The action handlers read the path and body through an Input, check what the request itself can
 * get wrong, and leave the change to loan_repo; an empty optional from it becomes a DomainError
 * through or_refuse. The audit line is written only after that call has succeeded, so an action
 * refused on the way leaves none from here. Loans go out through _serialize, which works their
 * figures out at the moment of the answer. Opening a loan is the one handler that holds its own
 * db::Session, across its checks and the insert.
 */
#include "api/routers/loans.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "api/amounts.h"
#include "api/answer_values.h"
#include "api/auth.h"
#include "api/item_fields.h"
#include "api/list_answer.h"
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

// The bytes are a UTF-8 em dash with a space on each side. This is a plain char pointer, so one
// operand of a + next to it has to be a std::string.
constexpr const char* kEmDash = " \xE2\x80\x94 ";

// ---- request models

struct LoanOpen : ItemFields {
  static constexpr std::string_view model_name = "LoanOpen";
  long long customer_id = 0;
  Decimal principal{};
  // Monthly, as a fraction: 0.03 is 3 %. Absent means the setting's rate; a sent 0 is a value of
  // its own and does not fall back to the setting.
  std::optional<Decimal> interest_rate;
  bool is_vehicle = false;
  // Used only when is_vehicle is true; otherwise open_loan ignores them without an error.
  std::optional<std::string> vehicle_make, vehicle_model, vehicle_color, vehicle_vin,
      vehicle_plate;
  std::optional<std::string> tender_type = "cash";

  static constexpr auto fields() {
    using M = LoanOpen;
    // The pledge fields shared through ItemFields are spliced in between, so they are described in
    // one place and not again here.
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
                                     field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})});
  }
  static LoanOpen parse(Input& in) { return parse_model<LoanOpen>(in); }
};

// make_payment tests for the same two words itself, so a new payment type has to be added there as
// well as here.
constexpr std::array<std::string_view, 2> kPaymentTypes{"principal", "interest"};
// surrender_loan repeats these words in its own test and branches on "buyout"; the list and the
// handler have to change together.
constexpr std::array<std::string_view, 2> kSurrenderModes{"pure", "buyout"};

struct LoanPayment {
  static constexpr std::string_view model_name = "LoanPayment";
  Decimal amount{};
  // A body that names no type pays principal, not interest.
  std::string payment_type = "principal";
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() {
    using M = LoanPayment;
    return std::tuple{field("amount", &M::amount, required),
                      field("payment_type", &M::payment_type, {.values = kPaymentTypes}),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static LoanPayment parse(Input& in) { return parse_model<LoanPayment>(in); }
};

// Optional body: none, an empty one or a JSON null is the default (cash).
struct LoanTender {
  static constexpr std::string_view model_name = "LoanTender";
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() { return std::tuple{field("tender_type", &LoanTender::tender_type, {.values = EnumInfo<db::TenderType>::names})}; }
  static constexpr ModelRules rules{.body = BodyNeed::optional};
  static LoanTender parse(Input& in) { return parse_model<LoanTender>(in); }
};

struct LoanWaive {
  static constexpr std::string_view model_name = "LoanWaive";
  // The id and the PIN belong together: the PIN is checked for this employee, and the same id is
  // then recorded on the waiver and in the audit line.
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

// Every field has a default, yet the defaults alone never pass: an empty object leaves
// waiver_acknowledged false, and surrender_loan refuses it.
struct LoanSurrender {
  static constexpr std::string_view model_name = "LoanSurrender";
  std::string mode = "pure";
  // Absent, null and 0 all read as 0, so a buyout that names no payout is refused for not being
  // greater than 0.
  std::optional<Decimal> payout = Decimal(0);
  bool waiver_acknowledged = false;
  std::optional<std::string> tender_type = "cash";
  static constexpr auto fields() {
    using M = LoanSurrender;
    return std::tuple{field("mode", &M::mode, {.values = kSurrenderModes}),
                      field("payout", &M::payout),
                      field("waiver_acknowledged", &M::waiver_acknowledged),
                      field("tender_type", &M::tender_type, {.values = EnumInfo<db::TenderType>::names})};
  }
  static LoanSurrender parse(Input& in) { return parse_model<LoanSurrender>(in); }
};

// ---- answers

// Every loan answer, alone or in a list: the row with its figures as of now.
struct LoanOut {
  // Published as "Loan". The struct itself can't take that name, because the using-declaration
  // above already brings db::Loan into this scope.
  static constexpr std::string_view model_name = "Loan";
  long long id = 0, customer_id = 0, item_id = 0;
  Decimal principal, amount_paid, balance, redemption_amount, interest_owed, interest_month,
      storage_owed, storage_month, monthly_payment, amount_to_current;
  long long interest_months = 0, storage_months = 0, months_in_pawn = 0;
  // Null when the loan has no opened_at; a loan opened today has 0 instead.
  std::optional<long long> days_in_pawn;
  long long days_overdue = 0;
  std::optional<std::string> standing;
  bool interest_due = false, forfeit_eligible = false;
  std::string item_display_id;
  Decimal interest_rate, storage_fee;
  std::optional<std::string> opened_at;
  std::string due_at;
  db::LoanStatus status = db::LoanStatus::open;
  long long renewal_count = 0;
  std::optional<std::string> redeemed_at, forfeited_at;
  bool is_vehicle = false;
  std::optional<LoanVehicle> vehicle;
  static constexpr auto fields() {
    using M = LoanOut;
    return std::tuple{field("id", &M::id),
                      field("customer_id", &M::customer_id),
                      field("item_id", &M::item_id),
                      field("principal", &M::principal),
                      field("amount_paid", &M::amount_paid),
                      field("balance", &M::balance),
                      field("redemption_amount", &M::redemption_amount),
                      field("interest_owed", &M::interest_owed),
                      field("interest_month", &M::interest_month),
                      field("storage_owed", &M::storage_owed),
                      field("storage_month", &M::storage_month),
                      field("monthly_payment", &M::monthly_payment),
                      field("amount_to_current", &M::amount_to_current),
                      field("interest_months", &M::interest_months),
                      field("storage_months", &M::storage_months),
                      field("months_in_pawn", &M::months_in_pawn),
                      field("days_in_pawn", &M::days_in_pawn),
                      field("days_overdue", &M::days_overdue),
                      field("standing", &M::standing),
                      field("interest_due", &M::interest_due),
                      field("forfeit_eligible", &M::forfeit_eligible),
                      field("item_display_id", &M::item_display_id),
                      field("interest_rate", &M::interest_rate,
                            {.description = "monthly, as a fraction (0.03 for 3 %)"}),
                      field("storage_fee", &M::storage_fee),
                      field("opened_at", &M::opened_at),
                      field("due_at", &M::due_at),
                      field("status", &M::status),
                      field("renewal_count", &M::renewal_count),
                      field("redeemed_at", &M::redeemed_at),
                      field("forfeited_at", &M::forfeited_at),
                      field("is_vehicle", &M::is_vehicle),
                      field("vehicle", &M::vehicle, {.description = "null unless is_vehicle"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The fees go out in cents and the rates at four places, the same forms _serialize uses for a
// loan, so a default and a loan's own figure can be compared directly.
struct LoanDefaults {
  static constexpr std::string_view model_name = "LoanDefaults";
  Decimal storage_fee_default, storage_fee_vehicle, interest_rate_default, interest_rate_vehicle;
  static constexpr auto fields() {
    using M = LoanDefaults;
    return std::tuple{field("storage_fee_default", &M::storage_fee_default),
                      field("storage_fee_vehicle", &M::storage_fee_vehicle),
                      field("interest_rate_default", &M::interest_rate_default),
                      field("interest_rate_vehicle", &M::interest_rate_vehicle)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LoanEventOut {
  static constexpr std::string_view model_name = "LoanEvent";
  long long id = 0;
  db::LoanEventType event_type{};
  std::optional<Decimal> amount;
  std::optional<std::string> occurred_at, notes;
  static constexpr auto fields() {
    using M = LoanEventOut;
    return std::tuple{field("id", &M::id),
                      field("event_type", &M::event_type),
                      field("amount", &M::amount),
                      field("occurred_at", &M::occurred_at),
                      field("notes", &M::notes)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The list is always the outstanding loans; the status is taken for the
// front end's sake.
struct LoanListQuery {
  static constexpr std::string_view model_name = "LoanListQuery";
  std::string status = "open";
  static constexpr auto fields() {
    return std::tuple{field("status", &LoanListQuery::status,
                            {.description = "Accepted and ignored: the list is always the outstanding loans."})};
  }
};

// ---- helpers

// An amount in an audit text: two places, rounded as the amount is stored.
// A number too long to carry cents is written out as it came.
std::string two_places(const Decimal& v) {
  // This runs after the loan change has been made. If the rounding error escaped from here, the
  // caller would get a failure for an action that had in fact taken place.
  try {
    return quantize_money(v).to_plain();
  } catch (const InvalidOperation&) {
    return v.to_plain();
  }
}

// Money goes out as a number of at most two places, the cent figure the
// rules computed; rates keep their own four. (A stored figure always fits;
// only a setting typed far out of range is sent as it stands.)
Decimal places(const Decimal& d, int n) {
  // Halves go away from zero: 10.005 at two places is 10.01. The result keeps its n places, so
  // 0.03 at four is 0.0300. The fallback keeps one odd setting from failing a whole answer.
  try {
    return d.quantize(n, Rounding::HalfUp);
  } catch (const InvalidOperation&) {
    return float_form(d);
  }
}
Decimal to_cents(const Decimal& d) { return places(d, 2); }
// Two places would spoil a rate: 0.0275 would come out as 0.03, while four places keep it exact.
Decimal rate(const Decimal& d) { return places(d, 4); }

// Used as the row writer of the history list, so it works from the event alone and reads nothing
// more from the database.
Json event_json(const db::LoanEvent& e) {
  LoanEventOut o;
  o.id = e.id;
  o.event_type = e.event_type;
  // An amount of zero is sent as null, just like a missing one; a client can't tell the two apart.
  if (e.amount && !e.amount->is_zero()) o.amount = to_cents(*e.amount);
  o.occurred_at = iso_or_null(e.occurred_at);
  o.notes = e.notes;
  return to_json(o);
}

// Loans written into the answer as they are read.
template <class Read>
Response loan_list(Request& req, const Read& read) {
  // Read once, before the rows, and captured by value. Without it _serialize would read the
  // setting again for each loan in the list.
  const long long threshold = settings_repo::forfeit_after_days();
  return array_answer<Loan>(req, read, [threshold](const Loan& l) { return _serialize(l, threshold); });
}

// Fixes the entity type to "loan" for all the records written here. employee_id is empty when the
// action was taken with nobody signed in.
void audit(const Request& req, std::string action, std::optional<long long> employee_id,
           long long loan_id, std::string detail) {
  auth::record_audit(req, std::move(action), employee_id, "loan", loan_id, std::move(detail));
}

// Takes the optional by value so the loan can be moved out rather than copied. It sees only that
// the result is empty, not why, so the message has to cover whatever reasons the operation has for
// an empty result.
Loan or_refuse(std::optional<Loan> loan, const char* message) {
  if (!loan) throw DomainError(message);
  return std::move(*loan);
}

// The loan, the acting employee (if signed in) and the tender of an action
// whose only body is an optional tender.
struct TenderedAction {
  // renew_loan and redeem_loan unpack this by position, and tendered_action fills it by position,
  // so the order of the members must change in all of them together.
  long long loan_id;
  std::optional<long long> employee_id;
  db::TenderType tender;
};

// The common start of renewing and redeeming. The employee is optional here, and a request without
// a body still yields a tender, because LoanTender starts out as cash.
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
  (void)parse_query<LoanListQuery>(in);
  in.finish();
  // The repository hands loans to the callback one at a time, and array_answer supplies that
  // callback; this handler never holds the list itself.
  return loan_list(req, [](const db::EachRow<Loan>& each) { loan_repo::list_open_loans(each); });
}

Response loan_defaults(Request&) {
  LoanDefaults d;
  d.storage_fee_default = to_cents(settings_repo::storage_fee_default());
  d.storage_fee_vehicle = to_cents(settings_repo::storage_fee_vehicle());
  d.interest_rate_default = rate(settings_repo::interest_rate_default());
  d.interest_rate_vehicle = rate(settings_repo::interest_rate_vehicle());
  return json_response(to_json(d));
}

// The repository decides which loans belong here. The days_overdue shown for each one is worked
// out separately in _serialize, at the time that loan is written.
Response list_overdue(Request& req) {
  return loan_list(req, [](const db::EachRow<Loan>& each) { loan_repo::list_overdue_loans(each); });
}

Response get_loan(Request& req) {
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  auto loan = loan_repo::get_loan_by_id(loan_id);
  // A lookup that finds nothing is a NotFound, unlike the actions below, whose empty result is a
  // DomainError from or_refuse.
  if (!loan) throw NotFound("Loan not found");
  return json_response(_serialize(*loan));
}

// The loan itself isn't looked up first, so there is no "Loan not found" from this handler; it
// writes out just the events the repository passes on.
Response get_loan_history(Request& req) {
  Input in(req);
  const long long loan_id = in.path_int("loan_id");
  in.finish();
  return array_answer<db::LoanEvent>(
      req, [&](const db::EachRow<db::LoanEvent>& each) { loan_repo::get_loan_history(loan_id, each); }, event_json);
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
  if (!check.customer) throw NotFound("Customer not found");
  // Both no reason and an empty reason mean the customer is not blocked. A real reason is sent to
  // the caller word for word as the error message.
  if (auto reason = bans::block_reason(*check.customer, &s); reason && !reason->empty())
    throw DomainError(*reason);
  // Refuses only when both hold: the setting asks for an image and the customer has none. With the
  // setting off, a missing image doesn't matter.
  if (settings_repo::require_id_image(&s) && !check.has_id_image)
    throw DomainError(
        "ID scan required: this customer has no ID image on file. Capture the front "
        "of their ID (Customers \xE2\x86\x92 ID scans) before opening a pawn.");
  // Stripped before the test, so a description of blanks counts as empty; the stripped text is
  // also what goes into the intake.
  const std::string description = unicode::strip(data.description);
  if (description.empty()) throw DomainError("Item description is required");
  const auto category = by_name_or_none<db::ItemCategory>(data.category, "category");
  const auto condition = by_name_or_none<db::ItemCondition>(data.condition, "condition");
  // A loan pays money out: nothing or less would turn the pawn row into cash in.
  const Decimal principal =
      amounts::positive_cents(data.principal, "Principal must be greater than 0");
  // The fee comes from the settings alone, chosen by is_vehicle. The request has no field of its
  // own in LoanOpen to override it, as it has for the interest rate.
  const Decimal storage_fee = settings_repo::loan_storage_fee(data.is_vehicle, &s);
  const Decimal interest_rate =
      data.interest_rate
          ? amounts::non_negative_rate(*data.interest_rate, "Interest rate can't be negative")
          : settings_repo::loan_interest_rate(data.is_vehicle, &s);
  // Read while the session is open and kept for the answer, which is built after the session has
  // been closed.
  const long long forfeit_after_days = settings_repo::forfeit_after_days(&s);

  // Stays empty for other loans. For a vehicle loan all five keys are present even where the
  // request gave no value.
  std::optional<loan_repo::Vehicle> vehicle;
  if (data.is_vehicle)
    vehicle = loan_repo::Vehicle{{"make", data.vehicle_make},
                                 {"model", data.vehicle_model},
                                 {"color", data.vehicle_color},
                                 {"vin", data.vehicle_vin},
                                 {"plate", data.vehicle_plate}};
  std::optional<std::string> shelf;
  // A shelf of blanks is stored as null: "  " strips to an empty string, which empty_to_null
  // drops, while " A3 " becomes "A3".
  if (data.shelf_location) shelf = empty_to_null(unicode::strip(*data.shelf_location));

  const auto employee_id = auth::employee_id(employee);
  const db::TenderType tender = tender::coerce_tender(data.tender_type);
  // Designated initialisers must follow the order in which PledgeIntake declares its members; a
  // member placed out of order doesn't compile.
  loan_repo::PledgeIntake intake{
      .customer_id = data.customer_id,
      .principal = principal,
      .description = description,
      .category = category,
      .condition = condition,
      .shelf_location = shelf,
      .cost_basis = data.cost_basis,
      .asking_price = data.asking_price,
      .storage_fee = storage_fee,
      .interest_rate = interest_rate,
      .is_vehicle = data.is_vehicle,
      .vehicle = vehicle,
      .employee_id = employee_id,
      .tender_type = tender,
  };
  // Comes after the initialisers, so for any member it sets, its value is the one that reaches
  // create_loan_with_item.
  data.apply(intake);
  auto [loan, item] = loan_repo::create_loan_with_item(intake, &s);
  // Committed: the connection goes back before the audit line takes one of
  // its own.
  s.close();

  // The item number is written twice in the audit text, plain and as the display id: item 57 reads
  // "#57 (L-57)", matching item_display_id in the answer.
  const std::string item_id = std::to_string(item.id);
  audit(req, "loan.open", employee_id, loan.id,
        "Opened loan #" + std::to_string(loan.id) + " on new item #" + item_id + " (L-" + item_id +
            ")" + kEmDash + "principal $" + two_places(loan.principal));
  // Passing the threshold along spares _serialize another read of the setting.
  return json_response(_serialize(loan, forfeit_after_days));
}

// ---- actions on a loan

Response renew_loan(Request& req) {
  const auto [loan_id, employee_id, tender] = tendered_action(req);
  Loan loan = or_refuse(loan_repo::renew_loan(loan_id, employee_id, tender), "Loan cannot be renewed");
  // The count is taken from the loan the repository returned, not from one read beforehand, and a
  // null count is written as 0.
  audit(req, "loan.renew", employee_id, loan_id,
        "Renewed loan #" + std::to_string(loan_id) + " (renewal #" +
            std::to_string(loan.renewal_count.value_or(0)) + ")");
  return json_response(_serialize(loan));
}

Response redeem_loan(Request& req) {
  const auto [loan_id, employee_id, tender] = tendered_action(req);
  // The tender goes along because redeeming brings money in; forfeit_loan, where none changes
  // hands, passes no tender.
  Loan loan =
      or_refuse(loan_repo::redeem_loan(loan_id, employee_id, tender), "Loan cannot be redeemed");
  audit(req, "loan.redeem", employee_id, loan_id, "Redeemed loan #" + std::to_string(loan_id));
  return json_response(_serialize(loan));
}

Response forfeit_loan(Request& req) {
  // Checked before the input is read, so someone who is not a manager is turned away whatever loan
  // id was sent. The employee is required here, not optional, which is why employee.id can be used
  // directly.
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
    throw DomainError("mode must be 'pure' or 'buyout'");
  // Stands before the repository call, so without the acknowledgement the loan is not touched, in
  // either mode.
  if (!data.waiver_acknowledged)
    throw DomainError(
        "The customer must sign the voluntary-surrender waiver before the pledge can "
        "be surrendered.");
  Decimal payout = data.payout.value_or(Decimal(0));
  // The result replaces payout, so the repository gets the checked cent amount and not the number
  // as it was sent.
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
  // The std::string is needed: a literal and kEmDash are both char pointers, and two pointers
  // can't be added.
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
  // Tested before the repository is called, so an unknown type never gets as far as the loan.
  if (data.payment_type != "principal" && data.payment_type != "interest")
    throw DomainError("payment_type must be 'principal' or 'interest'");
  const auto employee_id = auth::employee_id(employee);
  const db::TenderType tender = tender::coerce_tender(data.tender_type);
  // An amount of nothing or less is the operation's null result. Its own
  // refusals (an interest payment in advance, not in whole months or past
  // the limit, no open drawer) are domain errors and answer 400 with their
  // sentence.
  Loan loan = or_refuse(
      loan_repo::make_payment(loan_id, data.amount, data.payment_type, employee_id, tender),
      "Payment could not be applied");
  // An interest payment of 50 on loan 12 reads "interest payment $50.00 on loan #12".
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
  // The returned value, if any, isn't looked at: a wrong PIN or too many tries has to leave by an
  // exception. It must stay ahead of waive_interest_month, or interest would be waived before
  // anyone had authorised it.
  rate_limit::check_employee_pin(data.employee_id, data.pin);
  std::optional<std::string> reason;
  // A reason made of blanks is passed on as null, the same as none given.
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
  // One instant serves all the figures below. With a fresh time for each call, a loan crossing a
  // month boundary midway could show the interest of two months beside an interest_months of 1.
  const Timestamp now = utc_now();
  const long long periods = loan_repo::interest_months_owed(l, now);
  // Only an absent threshold reads the setting; a given 0 is used as 0.
  const long long threshold =
      forfeit_after_days ? *forfeit_after_days : settings_repo::forfeit_after_days();

  LoanOut o;
  o.id = l.id;
  o.customer_id = l.customer_id;
  o.item_id = l.item_id;
  o.principal = to_cents(l.principal);
  o.amount_paid = to_cents(l.amount_paid.value_or(Decimal(0)));
  o.balance = to_cents(loan_repo::loan_balance(l));
  o.redemption_amount = to_cents(loan_repo::calculate_redemption_amount(l, now));
  o.interest_owed = to_cents(loan_repo::calculate_interest_owed(l, now));
  // A single month's interest, on what is still owed rather than on the original principal;
  // interest_owed above is the amount due as of now.
  o.interest_month =
      to_cents(loan_repo::calculate_interest(loan_repo::loan_balance(l), l.interest_rate));
  o.storage_owed = to_cents(loan_repo::calculate_storage_owed(l, now));
  o.storage_month = to_cents(loan_repo::storage_per_month(l));
  o.monthly_payment = to_cents(loan_repo::monthly_payment(l));
  o.amount_to_current = to_cents(loan_repo::amount_to_current(l, now));
  o.interest_months = periods;
  // Storage is billed over the same periods as interest.
  o.storage_months = periods;
  // Despite its name, storage_months_owed supplies the months in pawn and not storage_months,
  // which shares the interest count. The two can therefore differ.
  o.months_in_pawn = loan_repo::storage_months_owed(l, now);
  // Whole days elapsed, rounded down: 36 hours give 1 and 23 hours give 0. Floor would make an
  // opening time two hours ahead of the clock -1, and the max turns that into 0.
  if (l.opened_at)
    o.days_in_pawn = std::max(
        0LL, static_cast<long long>(
                 std::chrono::floor<std::chrono::days>(now - *l.opened_at).count()));
  o.days_overdue = loan_repo::days_overdue(l, now);
  o.standing = loan_repo::loan_standing(l, now);
  o.interest_due = loan_repo::interest_due(l, now);
  o.forfeit_eligible = loan_repo::forfeit_eligible(l, threshold, now);
  o.item_display_id = "L-" + std::to_string(l.item_id);
  // A null rate or fee shows as the money rules read it.
  o.interest_rate = rate(l.interest_rate.value_or(loan_repo::MICHIGAN_INTEREST_RATE));
  o.storage_fee = to_cents(l.storage_fee.value_or(Decimal(0)));
  o.opened_at = iso_or_null(l.opened_at);
  // due_at has no null case, so it takes to_iso where the optional times around it take
  // iso_or_null.
  o.due_at = to_iso(l.due_at);
  // A row without a status is shown as open.
  o.status = l.status.value_or(db::LoanStatus::open);
  o.renewal_count = l.renewal_count.value_or(0);
  o.redeemed_at = iso_or_null(l.redeemed_at);
  o.forfeited_at = iso_or_null(l.forfeited_at);
  o.is_vehicle = l.is_vehicle;
  o.vehicle = vehicle_of(l);
  return to_json(o);
}

// The flag decides, not the columns: a vehicle loan with no details on record gives an object
// whose five fields are null, and details on any other loan are not shown.
std::optional<LoanVehicle> vehicle_of(const Loan& l) {
  if (!l.is_vehicle) return std::nullopt;
  return LoanVehicle{.make = l.vehicle_make,
                     .model = l.vehicle_model,
                     .color = l.vehicle_color,
                     .vin = l.vehicle_vin,
                     .plate = l.vehicle_plate};
}

// The name in {loan_id:int} has to match the one the handlers ask path_int for. The numbers in
// braces after some titles are error statuses those routes document, such as 401 and 429 for the
// PIN check of waive-interest.
Router router() {
  // Shared by the routes that answer with one loan and take no body; those with a body spell out
  // their own document.
  const RouteDoc loan{.answer = answer<LoanOut>()};
  const RouteDoc loans{.answer = answer_list<LoanOut>()};
  // /defaults and /overdue stand before /{loan_id}, which would otherwise
  // take them.
  return Router{
      {"GET", "", list_loans, {.query = query<LoanListQuery>(), .answer = answer_list<LoanOut>()},
       "List open and renewed loans"},
      {"GET", "/defaults", loan_defaults, {.answer = answer<LoanDefaults>()},
       "Get the loan defaults"},
      {"GET", "/overdue", list_overdue, loans, "List overdue loans"},
      {"GET", "/{loan_id:int}", get_loan, loan, "Get one loan"},
      {"GET", "/{loan_id:int}/history", get_loan_history, {.answer = answer_list<LoanEventOut>()},
       "List a loan's events"},
      {"POST", "", open_loan, {.body = body<LoanOpen>(), .answer = answer<LoanOut>()},
       "Open a pawn loan on a new item", {404}},
      {"POST", "/{loan_id:int}/renew", renew_loan, {.body = body<LoanTender>(), .answer = answer<LoanOut>()},
       "Renew a loan"},
      {"POST", "/{loan_id:int}/redeem", redeem_loan, {.body = body<LoanTender>(), .answer = answer<LoanOut>()},
       "Redeem a loan"},
      {"POST", "/{loan_id:int}/forfeit", forfeit_loan, loan, "Forfeit a loan's collateral", {403}},
      {"POST", "/{loan_id:int}/surrender", surrender_loan,
       {.body = body<LoanSurrender>(), .answer = answer<LoanOut>()},
       "Take a surrendered loan's collateral"},
      {"POST", "/{loan_id:int}/payment", make_payment, {.body = body<LoanPayment>(), .answer = answer<LoanOut>()},
       "Take a loan payment"},
      {"POST", "/{loan_id:int}/waive-interest", waive_interest,
       {.body = body<LoanWaive>(), .answer = answer<LoanOut>()}, "Waive a loan's interest", {401, 429}},
  };
}

}  // namespace corvance::api::routers::loans
