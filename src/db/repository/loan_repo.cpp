/*
 * Runs pawn loans from opening through payments, waivers and renewal to redemption, forfeiture or
 * surrender, and works out what is owed at a given time. The money rules read only the loan row
 * and a time; due_at is the state that says how far the loan is paid, and each period settled
 * moves it one term ahead. Changes to an existing loan go through on_outstanding, which locks the
 * row, then update it, add an event, log a transaction where a sum is booked, and commit in one
 * unit of work. Openings queue their inserts in queue_opening and the caller commits. Where both
 * rows are locked, the loan comes before the item.
 */
#include "db/repository/loan_repo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "core/errors.h"
#include "core/money.h"
#include <nlohmann/json.hpp>

#include "db/repository/document_repo.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/settings_repo.h"
#include "db/repository/store_credit_repo.h"

namespace corvance::loan_repo {

namespace {

using db::ItemStatus;
using db::Loan;
using db::LoanEvent;
using db::LoanEventType;
using db::LoanStatus;
using db::TransactionType;
using std::chrono::days;

const Decimal kZero{"0.00"};
// The least one period costs while any principal is still owed.
const Decimal kInterestFloor{"0.50"};

constexpr std::string_view kLoanById = "SELECT * FROM loans WHERE id = $1";
// Taken by every operation that changes a loan: a second request on the same
// loan waits here and then sees the first one's outcome.
constexpr std::string_view kLockLoan = "SELECT * FROM loans WHERE id = $1 FOR UPDATE";
constexpr std::string_view kLockItem = "SELECT * FROM items WHERE id = $1 FOR UPDATE";
// The id settles the order of events that carry the same time, as the two events of one principal
// payment may.
constexpr std::string_view kHistory =
    "SELECT * FROM loan_events WHERE loan_id = $1 ORDER BY occurred_at, id";
constexpr std::string_view kOpenLoans =
    "SELECT * FROM loans WHERE status IN ('open', 'renewed') ORDER BY due_at, id";
constexpr std::string_view kOverdueLoans =
    "SELECT * FROM loans WHERE status IN ('open', 'renewed') AND due_at < $1 "
    "ORDER BY due_at, id";

// One exchange fetches the customer, the types of their documents that are not purged, and the
// stored settings. json_agg over no rows gives NULL, not an empty array, so the reader must allow
// for a missing value.
const std::string kPledgeCheck =
    "SELECT c.*, (SELECT json_agg(d.doc_type) FROM customer_documents d "
    "WHERE d.customer_id = c.id AND d.purged_at IS NULL) AS pledge_doc_types, " +
    std::string(settings_repo::kAllStoredJson) + " AS pledge_settings FROM customers c WHERE c.id = $1";

// An operation that computes several figures should read the clock once and pass that time on, or
// two figures could fall on different sides of a period boundary.
Timestamp now_or(AsOf as_of) { return as_of ? *as_of : utc_now(); }

// Whole days from `from` to `to`, rounded toward minus infinity.
long long whole_days(Timestamp from, Timestamp to) {
  // A plain duration cast would cut toward zero: one hour before `from` is -1 here, not 0.
  return std::chrono::floor<days>(to - from).count();
}

// The period in force is the term that ends at due_at, and it is owed in full from its first
// moment. With a 30-day term and due_at on Mar 31, a time before Mar 1 owes 0 and Mar 1 to Mar 31
// owes 1. On Apr 10, 10 days past, (10 + 29) / 30 adds 1 when rounding up, so 2 are owed; rounding
// down adds 0 and leaves 1.
long long periods_owed(const Loan& loan, AsOf as_of, bool round_up) {
  const Timestamp t = now_or(as_of);
  if (t < loan.due_at - days(LOAN_TERM_DAYS)) return 0;
  if (t <= loan.due_at) return 1;
  // Within the first 24 hours after due_at this is 0, so even with rounding up no second period is
  // charged yet.
  const long long past = whole_days(loan.due_at, t);
  const long long late = round_up ? (past + LOAN_TERM_DAYS - 1) / LOAN_TERM_DAYS
                                  : past / LOAN_TERM_DAYS;
  return 1 + late;
}

// The statuses in which a loan can still change. The lists in kOpenLoans and kOverdueLoans must
// name the same ones, or the listings and the operations would disagree.
bool outstanding(const Loan& loan) {
  return loan.status == LoanStatus::open || loan.status == LoanStatus::renewed;
}

// Principal paid back so far, with null read as nothing. Interest and storage payments are never
// added to amount_paid; they show only in due_at, the events and the transactions.
Decimal paid(const Loan& loan) { return loan.amount_paid.value_or(kZero); }

// Amounts in notes: exactly two places.
std::string money_text(const Decimal& d) { return d.quantize(2, Rounding::HalfUp).to_plain(); }

// The day in UTC, so a due time late in a Michigan evening reads as the following date.
std::string ymd(Timestamp t) { return to_iso(utc_date(t)); }

// "Mar 01, 2025"
std::string month_day_year(Timestamp t) {
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Date d = utc_date(t);
  char buf[32];
  // chrono counts months from 1 and the array from 0, hence the subtraction.
  std::snprintf(buf, sizeof buf, "%s %02u, %04d", kMonths[unsigned(d.month()) - 1],
                unsigned(d.day()), int(d.year()));
  return buf;
}

// Texts call a period a month, though its length is LOAN_TERM_DAYS: "1 month", "3 months".
std::string period_label(long long n) {
  return std::to_string(n) + " month" + (n == 1 ? "" : "s");
}

// No id, or an id of 0, books the work to employee 1, so a transaction row always names somebody.
long long acting_employee(std::optional<long long> employee_id) {
  return employee_id && *employee_id != 0 ? *employee_id : 1;
}

// The status is judged on the row read under the lock. A request that waited behind a redemption
// therefore sees `redeemed` and gets nothing, instead of acting on what was true before the wait.
std::optional<Loan> lock_outstanding(db::Session& s, long long loan_id) {
  auto res = s.exec(kLockLoan, loan_id);
  if (res.empty()) return std::nullopt;
  Loan loan = db::read_row<Loan>(res[0]);
  if (!outstanding(loan)) return std::nullopt;
  return loan;
}

// The change `action` makes to an outstanding loan, locked for it; nullopt
// when no outstanding loan has that id.
template <class F>
std::optional<Loan> on_outstanding(long long loan_id, db::Session* db, F&& action) {
  // The action works on the locked copy and has to commit itself. Each early nullopt in the
  // actions below comes before the first write, so leaving without a commit loses nothing.
  return db::with_session(db, [&](db::Session& s) -> std::optional<Loan> {
    auto found = lock_outstanding(s, loan_id);
    if (!found) return std::nullopt;
    return action(s, *found);
  });
}

// The row stays locked until the transaction ends. Operations that hold a loan lock take this one
// second; reversing that order in one of them could make two requests wait for each other.
std::optional<db::Item> lock_item(db::Session& s, long long item_id) {
  auto res = s.exec(kLockItem, item_id);
  if (res.empty()) return std::nullopt;
  return db::read_row<db::Item>(res[0]);
}

// `amount` stays empty when the change carries no sum, as in a plain forfeiture, and
// `payment_type` is given only for payments, where it tells interest from principal.
void add_event(db::Session& s, const Loan& loan, LoanEventType type, std::optional<Decimal> amount,
               std::string notes, std::optional<std::string> payment_type = std::nullopt) {
  db::insert(s, LoanEvent{.loan_id = loan.id,
                          .event_type = type,
                          .amount = std::move(amount),
                          .notes = std::move(notes),
                          .payment_type = std::move(payment_type)});
}

// The loan as stored, read in the unit of work that wrote it, then the commit:
// nothing after the commit can turn a stored change into an error.
Loan commit_and_reload(db::Session& s, long long loan_id) {
  auto out = db::read_row<Loan>(s.exec(kLoanById, loan_id).at(0));
  s.commit();
  return out;
}

// The forfeited pledge: shop stock at `cost_basis`, not for sale until the
// hold from the pledge date runs out.
void to_shop_stock(db::Session& s, const Loan& loan, const Decimal& cost_basis) {
  // A missing item row does not stop the forfeiture: the loan still changes status and there is
  // simply no stock to update.
  auto item = lock_item(s, loan.item_id);
  if (!item) return;
  item->status = ItemStatus::forfeited;
  item->cost_basis = cost_basis;
  // Every loan has an opening time; one that somehow lacks it is held from
  // now, so the item is never released for sale early.
  item->resale_hold_until = loan.opened_at.value_or(utc_now()) + days(PAWN_RESALE_HOLD_DAYS);
  db::update(s, *item);
}

// Why an interest payment of `amount` at `charge` a period can't be taken,
// or nothing when it buys a whole number of periods within the limit.
// `amount` is at least one charge and the charge is above zero. The limit
// also bounds the due date: a payment is only taken while a period is owed,
// so the date lands at most a year past the period in force.
std::optional<std::string> interest_refusal(const Decimal& amount, const Decimal& charge) {
  constexpr long long most = MAX_PERIODS_PER_PAYMENT;
  if (amount > charge * Decimal(most))
    return "One interest payment buys at most " + period_label(most) +
           ": the most it can take is $" + money_text(charge * Decimal(most)) + ".";
  // With a charge of 25.00, an amount of 60.00 gives 2 periods. Multiplying back gives 50.00, not
  // 60.00, so it is refused, and the message offers $50.00 for 2 months or $75.00 for 3.
  const long long periods = (amount / charge).to_int64();
  if (charge * Decimal(periods) == amount) return std::nullopt;
  std::string msg = "Interest is paid in whole months of $" + money_text(charge) + ": $" +
                    money_text(charge * Decimal(periods)) + " pays " + period_label(periods);
  if (periods < most)
    msg += ", $" + money_text(charge * Decimal(periods + 1)) + " pays " + period_label(periods + 1);
  return msg + ".";
}

// A missing key, a null value and an empty text all become null in the loan's vehicle columns, so
// there is one form of "not given".
std::optional<std::string> non_empty(const Vehicle& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->second || it->second->empty()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- money rules

Decimal calculate_interest(const Decimal& balance, const std::optional<Decimal>& rate) {
  // The cost of one period on the unpaid principal. At a rate of 0.03, 200.00 costs 6.00, while
  // 10.00 comes to 0.30 and is raised to the floor of 0.50. Once the principal is paid down to
  // nothing the floor no longer applies and the result is 0.00.
  if (balance <= Decimal(0)) return kZero;
  const Decimal interest = quantize_money(balance * rate.value_or(MICHIGAN_INTEREST_RATE));
  return std::max(interest, kInterestFloor);
}

// make_payment and waive_interest_month also use this count to move due_at, so a change in the
// rounding rule changes both what is charged and how far the loan is extended.
long long interest_months_owed(const Loan& loan, AsOf as_of) {
  return periods_owed(loan, as_of, INTEREST_ROUND_UP);
}

// Counts from the opening, not from due_at, rounded up and never below 1: with a 30-day term, day
// 0 and day 30 give 1 and day 31 gives 2. Payments made do not lower it. A time before the opening
// counts as day 0.
long long storage_months_owed(const Loan& loan, AsOf as_of) {
  if (!loan.opened_at) return 1;
  const long long d = std::max(0LL, whole_days(*loan.opened_at, now_or(as_of)));
  return std::max(1LL, (d + LOAN_TERM_DAYS - 1) / LOAN_TERM_DAYS);
}

// Full days only: a loan due yesterday at 15:00 is 0 days overdue at noon today and 1 from 15:00
// on.
long long days_overdue(const Loan& loan, AsOf as_of) {
  const Timestamp t = now_or(as_of);
  if (t <= loan.due_at) return 0;
  return whole_days(loan.due_at, t);
}

bool interest_due(const Loan& loan, AsOf as_of) { return interest_months_owed(loan, as_of) > 0; }

// Compares exact times, not whole days, so a loan turns "due" at the very moment of due_at and
// "overdue" one term later. This is narrower than list_overdue_loans, which lists a loan as soon
// as due_at has passed, while it is still "due" here. A closed loan has no standing.
std::optional<std::string> loan_standing(const Loan& loan, AsOf as_of) {
  if (!outstanding(loan)) return std::nullopt;
  const Timestamp t = now_or(as_of);
  if (t < loan.due_at) return "current";
  if (t < loan.due_at + days(LOAN_TERM_DAYS)) return "due";
  return "overdue";
}

// With 30 days, a loan due Mar 1 at 10:00 becomes eligible on Mar 31 at 10:00, since days_overdue
// counts full days.
bool forfeit_eligible(const Loan& loan, long long forfeit_after_days, AsOf as_of) {
  if (!outstanding(loan)) return false;
  return days_overdue(loan, as_of) >= std::max(0LL, forfeit_after_days);
}

// Principal still owed, without interest or storage. It is the base for the interest of each later
// period, so a paydown makes those cheaper.
Decimal loan_balance(const Loan& loan) { return quantize_money(loan.principal - paid(loan)); }

// One period is rounded to the cent before it is multiplied. At 0.03, a balance of 110.10 costs
// 3.30 a period and 9.90 for three, where rounding only at the end would give 9.91. This keeps the
// sum an exact multiple of what monthly_payment quotes.
Decimal calculate_interest_owed(const Loan& loan, AsOf as_of) {
  const Decimal balance = loan_balance(loan);
  if (balance <= Decimal(0)) return kZero;
  return quantize_money(calculate_interest(balance, loan.interest_rate) *
                        Decimal(interest_months_owed(loan, as_of)));
}

Decimal storage_per_month(const Loan& loan) { return quantize_money(loan.storage_fee); }

// Storage is charged by the interest periods, not by storage_months_owed, so that one move of
// due_at settles both.
Decimal calculate_storage_owed(const Loan& loan, AsOf as_of) {
  return quantize_money(storage_per_month(loan) * Decimal(interest_months_owed(loan, as_of)));
}

// The price of one period whether or not any is owed now. make_payment divides an interest payment
// by it, so the two parts must be rounded the same way as in the sums owed.
Decimal monthly_payment(const Loan& loan) {
  return quantize_money(calculate_interest(loan_balance(loan), loan.interest_rate) +
                        storage_per_month(loan));
}

// Because both parts are rounded per period, this equals interest_months_owed times
// monthly_payment, to the cent.
Decimal amount_to_current(const Loan& loan, AsOf as_of) {
  return quantize_money(calculate_interest_owed(loan, as_of) + calculate_storage_owed(loan, as_of));
}

// For 200.00 lent with 50.00 paid back, a rate of 0.03, storage of 5.00 and two periods owed:
// 150.00 + 2 x 4.50 + 2 x 5.00 = 169.00.
Decimal calculate_redemption_amount(const Loan& loan, AsOf as_of) {
  return quantize_money(loan_balance(loan) + calculate_interest_owed(loan, as_of) +
                        calculate_storage_owed(loan, as_of));
}

// ---- loan money rows and opening

namespace {

// A loan paid in (or out) in store credit moves the customer's ledger with
// its transaction.
void settle_credit(db::Session& s, TransactionType txn_type, db::TenderType tender_type,
                   long long customer_id, const Decimal& amount, long long employee,
                   const std::optional<std::string>& notes, long long loan_id, long long transaction_id) {
  // Has to follow the insert of the transaction, because the ledger line carries its id. Without
  // notes the line names the loan instead.
  store_credit_repo::settle(txn_type, tender_type,
                            {.customer_id = customer_id,
                             .amount = amount,
                             .employee_id = employee,
                             .reason = "loan",
                             .notes = notes ? notes : "Loan #" + std::to_string(loan_id),
                             .transaction_id = transaction_id},
                            s);
}

}  // namespace

// Books one sum of a loan in the drawer session now active. The row is given no loan id, so
// callers that want it traced to its loan name the loan in `notes`. It does not commit: the row
// stands or falls with the loan change in the same unit of work.
void _log_loan_txn(db::Session& s, const Loan& loan, TransactionType txn_type,
                   const Decimal& amount, std::optional<long long> employee_id,
                   std::optional<std::string> notes, db::TenderType tender_type) {
  const long long employee = acting_employee(employee_id);
  const auto drawer_session = drawer_repo::require_active_session_id(s);
  const long long id = db::insert(s, db::Transaction{.type = txn_type,
                                                     .customer_id = loan.customer_id,
                                                     .item_id = loan.item_id,
                                                     .employee_id = employee,
                                                     .amount = amount,
                                                     .tender_type = tender_type,
                                                     .drawer_session_id = drawer_session,
                                                     .notes = notes})
                           .id;
  settle_credit(s, txn_type, tender_type, loan.customer_id, amount, employee, notes, loan.id, id);
}

namespace {

// The loan row, its opening event and its pawn transaction, queued to go
// with the session's next exchange; the caller commits. The pledged item is
// args.item_id or, given its global id, an item queued just before.
// Returns the loan's insert (nothing later in the unit of work changes it).
std::shared_ptr<const db::Deferred> queue_opening(db::Session& s, const LoanOpenArgs& args,
                                                  const std::optional<std::string>& new_item) {
  // create_loan_with_item makes no check of its own and relies on this one. The `false` lets a
  // storage fee of 0.00 pass here; open_loan has already refused that by its stricter check.
  check_opening_terms(args.principal, args.storage_fee, false);
  const Timestamp due_at = utc_now() + days(LOAN_TERM_DAYS);
  const Vehicle vehicle = args.vehicle.value_or(Vehicle{});
  std::vector<db::IdOf> item_ref;
  // A new item's insert is only queued, so its id is not known yet. The reference has item_id
  // filled from the items row with this global id when the inserts run.
  if (new_item) item_ref.push_back({"item_id", "items", *new_item});
  Loan loan{.customer_id = args.customer_id,
            .item_id = args.item_id,
            .principal = args.principal,
            .interest_rate = args.interest_rate.value_or(MICHIGAN_INTEREST_RATE),
            .storage_fee = args.storage_fee,
            .usage_fee = args.usage_fee,
            .due_at = due_at,
            .status = LoanStatus::open,
            .is_vehicle = args.is_vehicle,
            .vehicle_make = non_empty(vehicle, "make"),
            .vehicle_model = non_empty(vehicle, "model"),
            .vehicle_color = non_empty(vehicle, "color"),
            .vehicle_vin = non_empty(vehicle, "vin"),
            .vehicle_plate = non_empty(vehicle, "plate")};
  // The order of the queue matters: the item must come before the loan, and the loan before its
  // event, since each later insert looks up the id of an earlier row.
  auto stored = db::insert_later(s, loan, item_ref);
  LoanEvent opened{.event_type = LoanEventType::opened,
                   .amount = args.principal,
                   .notes = "Loan opened. Due " + ymd(due_at) + "."};
  db::insert_later(s, opened, {{"loan_id", "loans", loan.global_id}});

  const long long employee = acting_employee(args.employee_id);
  const auto drawer_session = drawer_repo::require_active_session_id(s);
  db::Transaction pawn{.type = TransactionType::pawn,
                       .customer_id = args.customer_id,
                       .item_id = args.item_id,
                       .employee_id = employee,
                       .amount = args.principal,
                       .tender_type = args.tender_type,
                       .drawer_session_id = drawer_session};
  auto txn = db::insert_later(s, pawn, item_ref);
  // Only store credit needs the new ids at once. For other tenders the queue waits and the inserts
  // travel with the caller's next exchange.
  if (store_credit_repo::settles(args.tender_type, args.principal)) {
    s.flush();  // the ledger line names the loan and the transaction
    settle_credit(s, TransactionType::pawn, args.tender_type, args.customer_id, args.principal,
                  employee, std::nullopt, stored->result().at(0)["id"].int64(),
                  txn->result().at(0)["id"].int64());
  }
  // The result can be read only after a flush or the commit, so callers open it after they commit.
  return stored;
}

}  // namespace

void check_opening_terms(const Decimal& principal, const std::optional<Decimal>& storage_fee,
                         bool fee_given) {
  // Judged as stored, to the cent: 0.004 would be a loan of nothing. A
  // principal of nothing or less would turn the pawn row into cash in.
  if (principal <= Decimal(0) || quantize_money(principal) <= Decimal(0))
    throw DomainError("Principal must be greater than 0");
  if (!storage_fee) return;
  // A fee of 0.004 is 0.00 once stored: refused when the fee counts as given, accepted when it
  // does not.
  const Decimal fee = quantize_money(*storage_fee);
  if (fee_given ? fee <= Decimal(0) : fee < Decimal(0))
    throw DomainError(fee_given ? "Storage fee must be greater than 0"
                                : "Storage fee can't be negative");
}

void check_pledgeable(const db::Item& item) {
  const std::string ref = "Item [" + std::to_string(item.id) + "]";
  // An item without a status counts as available. `returned` is what redeem_loan leaves behind, so
  // a redeemed item can be pledged again.
  switch (item.status.value_or(ItemStatus::available)) {
    case ItemStatus::available:
    case ItemStatus::returned:
      return;
    case ItemStatus::in_loan:
      throw DomainError(ref + " is already pledged on a loan and can't be pledged again.");
    case ItemStatus::police_hold:
      throw DomainError(ref + " is on police hold and can't be pledged.");
    case ItemStatus::on_layaway:
    case ItemStatus::awaiting_pickup:
      throw DomainError(ref + " is on layaway and can't be pledged.");
    case ItemStatus::sold:
      throw DomainError(ref + " has been sold and can't be pledged.");
    // These leave the switch and reach the last throw, as would any status not named above. A new
    // status is thus refused until it gets a case of its own.
    case ItemStatus::forfeited:
    case ItemStatus::listed_ebay:
      break;
  }
  throw DomainError(ref + " is the shop's own stock and can't be pledged.");
}

Loan open_loan(const LoanOpenArgs& args, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    // Bad terms fail here before the item row is locked.
    check_opening_terms(args.principal, args.storage_fee, true);
    // Locked before the check: a second opening on the item waits here and
    // then finds it pledged.
    auto item = lock_item(s, args.item_id);
    if (!item) throw DomainError("No item found with ID " + std::to_string(args.item_id));
    check_pledgeable(*item);
    auto stored = queue_opening(s, args, std::nullopt);
    item->status = ItemStatus::in_loan;
    db::update(s, *item);
    s.commit();
    // The insert has already brought back the stored row, and nothing after it touched the loan,
    // so no second read is needed.
    return db::read_row<Loan>(stored->result().at(0));
  });
}

PledgeCheck read_pledge_check(long long customer_id, db::Session& s) {
  PledgeCheck out;
  // The drawer session the pawn will be stamped with travels with this read.
  drawer_repo::prefetch_active_session_id(s);
  db::Result res = s.exec(kPledgeCheck, customer_id);
  // An unknown customer gives a PledgeCheck without a customer, not an error; the caller has to
  // test for it.
  if (res.empty()) return out;
  out.customer = db::read_row<db::Customer>(res[0]);
  if (auto types = res[0]["pledge_doc_types"].opt_str()) {
    // One matching document is enough. An element that is not a text is passed on as nullopt
    // instead of failing the whole check.
    for (const auto& t : nlohmann::json::parse(*types))
      if (document_repo::is_id_image_type(t.is_string() ? std::optional(t.get<std::string>())
                                                         : std::nullopt))
        out.has_id_image = true;
  }
  settings_repo::remember_all(s, res[0]["pledge_settings"].opt_str());
  return out;
}

std::pair<Loan, db::Item> create_loan_with_item(const PledgeIntake& in, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    try {
      // The item goes in already in_loan, so unlike open_loan there is
      // nothing to lock and update afterwards; its rows and the loan's go
      // to the database together with the commit.
      db::Item item{.cost_basis = in.cost_basis,
                    .asking_price = in.asking_price,
                    .shelf_location = in.shelf_location,
                    .status = ItemStatus::in_loan};
      db::ItemDescription::copy(in, item);
      auto stored_item = db::insert_later(s, item);
      auto stored_loan = queue_opening(s, {.customer_id = in.customer_id,
                                           .principal = in.principal,
                                           .storage_fee = in.storage_fee,
                                           .interest_rate = in.interest_rate,
                                           .is_vehicle = in.is_vehicle,
                                           .vehicle = in.vehicle,
                                           .employee_id = in.employee_id,
                                           .tender_type = in.tender_type},
                                       item.global_id);
      // Sends the queued item, loan, event and transaction together; the two results below are
      // filled from then on.
      s.commit();
      return std::pair{db::read_row<Loan>(stored_loan->result().at(0)),
                       db::read_row<db::Item>(stored_item->result().at(0))};
    } catch (...) {
      // Without this, inserts still queued in a caller's session could go out with its next
      // commit. It also drops whatever else the caller had not yet committed in that session.
      s.rollback();
      throw;
    }
  });
}

// ---- payments and waivers

std::optional<Loan> make_payment(long long loan_id, const Decimal& amount_in,
                                 std::string_view payment_type,
                                 std::optional<long long> employee_id,
                                 db::TenderType tender_type, db::Session* db) {
  // An interest payment buys whole periods. A principal payment first charges every period owed,
  // then lowers the principal, so it can leave two events and two transactions. Both kinds end in
  // the shared update, event, transaction and commit below. Broken loan rules throw DomainError,
  // while nullopt stands for no outstanding loan, an amount of nothing or an unknown payment type.
  return on_outstanding(loan_id, db, [&](db::Session& s, Loan& loan) -> std::optional<Loan> {
    // Fractions of a cent can't be paid; the rows and notes say what was. An
    // amount too large to carry cents is beyond every limit below as it is.
    Decimal amount = amount_in;
    try {
      amount = quantize_money(amount_in);
    } catch (const InvalidOperation&) {
    }
    if (amount <= Decimal(0)) return std::nullopt;
    if (payment_type != "principal" && payment_type != "interest") return std::nullopt;

    // One time for the whole payment: the sum charged and the number of periods due_at moves by
    // are computed separately and must not straddle a boundary.
    const Timestamp now = utc_now();
    const std::string type(payment_type);
    Decimal event_amount;
    std::string notes;
    if (payment_type == "principal") {
      // Taken on top of `amount`, not out of it, and computed before amount_paid changes, so on
      // the old balance. With 200.00 lent at 0.03, storage of 5.00 and one period owed, a
      // principal payment of 50.00 books 11.00 and 50.00, 61.00 in all. The balance falls to
      // 150.00 and the next period's interest to 4.50.
      const Decimal catch_up = amount_to_current(loan, now);
      const Decimal already = paid(loan);
      // Never more than the principal left: with 30.00 open, a payment of 50.00 books 30.00.
      // Clearing the principal does not close the loan; it stays outstanding until redeem_loan
      // hands the item back.
      const Decimal applied = std::min(amount, loan.principal - already);
      // Paid in store credit, the catch-up and the principal come out of
      // one balance: judged together before either is written, so a
      // refusal names what the customer holds and all the request takes.
      if (store_credit_repo::settles(tender_type, catch_up + applied))
        store_credit_repo::require_balance(loan.customer_id, catch_up + applied, s);
      if (catch_up > Decimal(0)) {
        // What was charged is exactly the periods owed: the due date moves
        // by those and no further.
        const long long periods = interest_months_owed(loan, now);
        // Must come before the notes are built, because they quote the new due date.
        loan.due_at += days(periods * LOAN_TERM_DAYS);
        const std::string catch_notes = "Interest + storage payment $" + money_text(catch_up) +
                                        " (" + period_label(periods) +
                                        ", with principal paydown). Extended to " +
                                        ymd(loan.due_at) + ".";
        add_event(s, loan, LoanEventType::payment, catch_up, catch_notes, "interest");
        _log_loan_txn(s, loan, TransactionType::payment, catch_up, employee_id,
                      "Loan #" + std::to_string(loan.id) + " interest+storage payment \xE2\x80\x94 " +
                          catch_notes,
                      tender_type);
      }
      loan.amount_paid = already + applied;
      event_amount = applied;
      notes = "Principal payment $" + money_text(applied) + ". Remaining balance: $" +
              money_text(loan.principal - *loan.amount_paid) + ".";
    } else {
      // With a 30-day term, a loan due Mar 31 and paid for one month on Mar 10 is then due Apr 30.
      // Further interest is refused until Mar 31, when the next period begins.
      if (!interest_due(loan, now))
        throw DomainError("This loan is already current through " + month_day_year(loan.due_at) +
                          " \xE2\x80\x94 the next month can't be paid in advance (MCL 446.209). "
                          "You can pay down principal or redeem the loan.");
      const Decimal charge = monthly_payment(loan);
      // With nothing charged per period, any amount would be kept for nothing.
      if (charge <= Decimal(0))
        throw DomainError(
            "This loan's months cost $0.00, so there is no interest to pay: "
            "it can be redeemed as it stands.");
      // Less than a month's charge buys no month: forgiving one is the
      // waiver's job, under its PIN.
      if (amount < charge)
        throw DomainError("An interest payment must cover at least one month's interest and "
                          "storage ($" + money_text(charge) + ").");
      // Whole periods only, so no part of the amount is kept for no time.
      if (auto refusal = interest_refusal(amount, charge)) throw DomainError(*refusal);
      // The division is exact here, as interest_refusal has turned away everything else. At a
      // charge of 11.00, a payment of 33.00 gives 3 periods and moves due_at by three terms.
      const long long periods = (amount / charge).to_int64();
      loan.due_at += days(periods * LOAN_TERM_DAYS);
      event_amount = amount;
      notes = "Interest + storage payment $" + money_text(amount) + " (" + period_label(periods) +
              "). Extended to " + ymd(loan.due_at) + ".";
    }
    db::update(s, loan);
    add_event(s, loan, LoanEventType::payment, event_amount, notes, type);
    _log_loan_txn(s, loan, TransactionType::payment, event_amount, employee_id,
                  "Loan #" + std::to_string(loan.id) + " " + type + " payment \xE2\x80\x94 " + notes,
                  tender_type);
    return commit_and_reload(s, loan.id);
  });
}

std::optional<Loan> waive_interest_month(long long loan_id, std::optional<long long> employee_id,
                                         long long months, std::optional<std::string> reason,
                                         db::Session* db) {
  return on_outstanding(loan_id, db, [&](db::Session& s, Loan& loan) -> std::optional<Loan> {
    // Comes back as nullopt, like a loan that is not outstanding, whereas a loan with nothing to
    // waive throws.
    if (months < 1) return std::nullopt;
    const Timestamp now = utc_now();
    if (!interest_due(loan, now))
      throw DomainError(
          "There's no interest owed on this loan to waive \xE2\x80\x94 it's paid through " +
          month_day_year(loan.due_at) + ".");
    // Asking for 5 months when 2 are owed waives 2, so a waiver can't push the loan past the
    // period in force.
    const long long periods = std::min(months, interest_months_owed(loan, now));
    // The sum written off is interest alone; storage is not part of it. At 6.00 a period, two
    // periods are booked as 12.00.
    const Decimal per_period = calculate_interest(loan_balance(loan), loan.interest_rate);
    const Decimal waived = quantize_money(per_period * Decimal(periods));
    loan.due_at += days(periods * LOAN_TERM_DAYS);
    std::string note = "Interest waived $" + money_text(waived) + " (" + period_label(periods) +
                       ") \xE2\x80\x94 shop write-off. Extended to " + ymd(loan.due_at) + ".";
    if (reason && !reason->empty()) note += " Reason: " + *reason;
    db::update(s, loan);
    add_event(s, loan, LoanEventType::waived, waived, note);
    // Booked as a writeoff under tender `other`, because no money changes hands; the amount
    // records what the shop gave up.
    _log_loan_txn(s, loan, TransactionType::writeoff, waived, employee_id,
                  "Loan #" + std::to_string(loan.id) + " interest write-off \xE2\x80\x94 " + note,
                  db::TenderType::other);
    return commit_and_reload(s, loan.id);
  });
}

// ---- renewal and redemption

std::optional<Loan> renew_loan(long long loan_id, std::optional<long long> employee_id,
                               db::TenderType tender_type, db::Session* db) {
  return on_outstanding(loan_id, db, [&](db::Session& s, Loan& loan) -> std::optional<Loan> {
    // Renewed once already: later extensions go through interest payments.
    if (loan.status != LoanStatus::open) return std::nullopt;
    // Exactly one period is charged, however many are owed, and the new due date counts from the
    // old one, not from today. With a 30-day term, a loan due Mar 1 and renewed on Mar 20 is due
    // Mar 31.
    const Decimal charge = quantize_money(
        calculate_interest(loan_balance(loan), loan.interest_rate) + storage_per_month(loan));
    loan.due_at += days(LOAN_TERM_DAYS);
    // A loan never renewed may hold null here, which counts as 0.
    const int count = loan.renewal_count.value_or(0) + 1;
    loan.renewal_count = count;
    loan.status = LoanStatus::renewed;
    db::update(s, loan);
    add_event(s, loan, LoanEventType::renewed, charge,
              "Renewal #" + std::to_string(count) + ". Interest + storage paid: $" +
                  money_text(charge) + ". New due date: " + ymd(loan.due_at) + ".");
    _log_loan_txn(s, loan, TransactionType::renewal, charge, employee_id,
                  "Loan #" + std::to_string(loan.id) + " renewal #" + std::to_string(count) +
                      " \xE2\x80\x94 interest + storage $" + money_text(charge) + ".",
                  tender_type);
    return commit_and_reload(s, loan.id);
  });
}

std::optional<Loan> redeem_loan(long long loan_id, std::optional<long long> employee_id,
                                db::TenderType tender_type, db::Session* db) {
  return on_outstanding(loan_id, db, [&](db::Session& s, Loan& loan) -> std::optional<Loan> {
    // The same time prices the redemption and becomes redeemed_at, so the stored total can be
    // recomputed from the row.
    const Timestamp now = utc_now();
    const Decimal total = calculate_redemption_amount(loan, now);
    // due_at and amount_paid keep their last values; what the customer paid at the end is found
    // only in the event and the transaction.
    loan.status = LoanStatus::redeemed;
    loan.redeemed_at = now;
    db::update(s, loan);
    add_event(s, loan, LoanEventType::redeemed, total,
              "Loan redeemed. Total paid: $" + money_text(total) + ".");
    _log_loan_txn(s, loan, TransactionType::redemption, total, employee_id,
                  "Loan #" + std::to_string(loan.id) + " redeemed \xE2\x80\x94 total paid $" +
                      money_text(total) + ".",
                  tender_type);
    // The pledge goes back only in the unit of work that books the payment. A missing item row
    // does not block the redemption.
    if (auto item = lock_item(s, loan.item_id)) {
      item->status = ItemStatus::returned;
          db::update(s, *item);
    }
    return commit_and_reload(s, loan.id);
  });
}

// ---- forfeiture and surrender

std::optional<Loan> forfeit_loan(long long loan_id, std::optional<long long>, db::Session* db) {
  // No money moves, so no transaction is written and the employee argument has nowhere to go; it
  // is left unnamed for that reason. The event carries no amount either.
  return on_outstanding(loan_id, db, [&](db::Session& s, Loan& loan) -> std::optional<Loan> {
    loan.status = LoanStatus::forfeited;
    loan.forfeited_at = utc_now();
    db::update(s, loan);
    add_event(s, loan, LoanEventType::forfeited, std::nullopt,
              "Loan forfeited. Item transferred to shop inventory.");
    to_shop_stock(s, loan, loan.principal);
    return commit_and_reload(s, loan.id);
  });
}

std::optional<Loan> surrender_loan(long long loan_id, std::string_view mode,
                                   std::optional<Decimal> payout_in,
                                   std::optional<long long> employee_id,
                                   db::TenderType tender_type, db::Session* db) {
  return on_outstanding(loan_id, db, [&](db::Session& s, Loan& loan) -> std::optional<Loan> {
    // Every other mode is a pure surrender, and a payout given with it is ignored.
    const bool buyout = mode == "buyout";
    // Paid out in whole cents, like every other amount of the drawer.
    Decimal payout = kZero;
    // Absent, zero, negative and below half a cent all leave the payout at 0.00. Such a buy-out
    // still forfeits the loan, but books no transaction and an event without an amount.
    if (buyout && payout_in && quantize_money(*payout_in) > Decimal(0))
      payout = quantize_money(*payout_in);
    // What the shop has put into the item: 200.00 lent and a payout of 75.00 make a cost basis of
    // 275.00.
    const Decimal cost_basis = buyout ? loan.principal + payout : loan.principal;
    const std::string detail = buyout ? "equity buy-out $" + money_text(payout)
                                      : std::string("pure \xE2\x80\x94 debt written off");
    loan.status = LoanStatus::forfeited;
    loan.forfeited_at = utc_now();
    db::update(s, loan);
    const bool pays = payout > Decimal(0);
    add_event(s, loan, LoanEventType::forfeited, pays ? std::optional(payout) : std::nullopt,
              "Loan voluntarily surrendered by customer (" + detail + "). Item to shop inventory.");
    to_shop_stock(s, loan, cost_basis);
    // A payout is money leaving the drawer for goods, hence a `buy`. It comes before the commit,
    // so if it throws, the forfeiture and the stock change are not committed either.
    if (pays)
      _log_loan_txn(s, loan, TransactionType::buy, payout, employee_id,
                    "Surrender equity buy-out for loan #" + std::to_string(loan.id), tender_type);
    return commit_and_reload(s, loan.id);
  });
}

// ---- look-ups

std::optional<Loan> get_loan_by_id(long long loan_id, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<Loan> {
    auto res = s.exec(kLoanById, loan_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<Loan>(res[0]);
  });
}

std::vector<Loan> list_open_loans(db::Session* db) {
  return db::with_session(db, [&](db::Session& s) { return db::read_rows<Loan>(s.exec(kOpenLoans)); });
}

std::vector<Loan> list_overdue_loans(db::Session* db) {
  // The time comes from the application's clock, as in the money rules, not from the database's.
  // The comparison is to the instant, so a loan one hour late is listed although days_overdue
  // still gives 0.
  return db::with_session(db, [&](db::Session& s) { return db::read_rows<Loan>(s.exec(kOverdueLoans, utc_now())); });
}

std::vector<LoanEvent> get_loan_history(long long loan_id, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) { return db::read_rows<LoanEvent>(s.exec(kHistory, loan_id)); });
}

// Hands rows over as they are read instead of collecting them in a vector. The callback runs while
// the session is in use.
void list_open_loans(const db::EachRow<Loan>& each, db::Session* db) {
  db::with_session(db, [&](db::Session& s) { db::each_row<Loan>(s, kOpenLoans, {}, each); });
}

void list_overdue_loans(const db::EachRow<Loan>& each, db::Session* db) {
  // The clock is read once for the whole listing, so a loan that falls due while rows are being
  // handed over is not added midway.
  db::with_session(db, [&](db::Session& s) { db::each_row<Loan>(s, kOverdueLoans, {db::to_param(utc_now())}, each); });
}

void get_loan_history(long long loan_id, const db::EachRow<LoanEvent>& each, db::Session* db) {
  // Same query as the vector form, so both give a loan's events in the same order.
  db::with_session(db, [&](db::Session& s) { db::each_row<LoanEvent>(s, kHistory, {db::to_param(loan_id)}, each); });
}

}  // namespace corvance::loan_repo
