#pragma once
// Pawn loans: the money rules (billing periods of LOAN_TERM_DAYS anchored at
// the due date, a monthly interest charge with a floor, a monthly storage
// fee) and every step of a loan's life, each recorded as an append-only loan
// event and, where money moves, as a transaction row stamped with the open
// drawer session.
//
// Sessions: the writers commit, also on a session the caller hands in.
// create_loan_with_item rolls that session back on any error; the others
// never roll back a caller's session. Without a session each opens its own
// and closes it before returning, which discards anything not committed.
//
// The lifecycle operations lock the loan row for their status check, so two
// requests on one loan (two payments, a renewal and a redemption) run one
// after the other and the second sees what the first wrote.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"
#include "db/session.h"

namespace corvance::loan_repo {

// ---- constants

// Monthly rate when none is given (a fraction: 0.03 is 3 % a month).
inline const Decimal MICHIGAN_INTEREST_RATE{"0.03"};
// Monthly storage fee of a new loan when none is given.
inline const Decimal MICHIGAN_STORAGE_FEE{"3.00"};
// One loan term and one billing period.
inline constexpr int LOAN_TERM_DAYS = 30;
// Days after the pledge before a forfeited or surrendered item may be sold.
inline constexpr int PAWN_RESALE_HOLD_DAYS = 90;
// Late periods count only once complete (false) or from their first whole
// day (true).
inline constexpr bool INTEREST_ROUND_UP = false;
// The most periods one interest payment buys: a year ahead at most.
inline constexpr long long MAX_PERIODS_PER_PAYMENT = 12;

// An instant for the rules; none means now.
using AsOf = std::optional<Timestamp>;

// ---- money rules (pure: read the loan's fields, never the database)

// One month of interest on `balance`: balance x rate to the cent, at least
// 0.50 while anything is owed; 0.00 for a balance of 0 or less. A null rate
// is MICHIGAN_INTEREST_RATE; a rate of 0 stays 0 (the floor still applies).
Decimal calculate_interest(const Decimal& balance,
                           const std::optional<Decimal>& rate = MICHIGAN_INTEREST_RATE);
// Billing periods owed at `as_of`: 0 while paid ahead, 1 in the period in
// force, 1 + completed late periods after the due date.
long long interest_months_owed(const db::Loan& loan, AsOf as_of = std::nullopt);
// Months in pawn since the pledge, a begun month counting in full, at least 1.
long long storage_months_owed(const db::Loan& loan, AsOf as_of = std::nullopt);
// Whole days past the due date, 0 or more.
long long days_overdue(const db::Loan& loan, AsOf as_of = std::nullopt);
// A billing period is owed now.
bool interest_due(const db::Loan& loan, AsOf as_of = std::nullopt);
// "current", "due" or "overdue"; none for a closed loan.
std::optional<std::string> loan_standing(const db::Loan& loan, AsOf as_of = std::nullopt);
// An outstanding loan at least `forfeit_after_days` days overdue (a negative
// threshold counts as 0). Informs staff only: nothing forfeits by itself.
bool forfeit_eligible(const db::Loan& loan, long long forfeit_after_days, AsOf as_of = std::nullopt);
// The principal still owed: principal less amount paid, to the cent.
Decimal loan_balance(const db::Loan& loan);
Decimal calculate_interest_owed(const db::Loan& loan, AsOf as_of = std::nullopt);
Decimal storage_per_month(const db::Loan& loan);
Decimal calculate_storage_owed(const db::Loan& loan, AsOf as_of = std::nullopt);
// One period of interest and storage at the current balance.
Decimal monthly_payment(const db::Loan& loan);
// Interest and storage owed now: what brings the loan current.
Decimal amount_to_current(const db::Loan& loan, AsOf as_of = std::nullopt);
// Balance plus interest and storage owed now.
Decimal calculate_redemption_amount(const db::Loan& loan, AsOf as_of = std::nullopt);

// ---- opening

// Vehicle details by "make", "model", "color", "vin", "plate"; other keys
// are ignored, and a missing, null or empty value is stored as null.
using Vehicle = std::map<std::string, std::optional<std::string>>;

struct LoanOpenArgs {
  long long customer_id = 0;
  long long item_id = 0;
  Decimal principal{};
  std::optional<Decimal> storage_fee = MICHIGAN_STORAGE_FEE;
  std::optional<Decimal> interest_rate = MICHIGAN_INTEREST_RATE;  // null: the default rate
  bool is_vehicle = false;
  std::optional<Vehicle> vehicle{};
  std::optional<Decimal> usage_fee = Decimal("0.00");
  std::optional<long long> employee_id{};  // none or 0: employee 1
  db::TenderType tender_type = db::TenderType::cash;
};

// The refusals every opening makes of its terms, before anything is
// written (DomainError): a principal that is not above zero in whole cents,
// a storage fee below zero, or of zero where the fee was typed in
// (`fee_given`) rather than taken from the shop's settings.
void check_opening_terms(const Decimal& principal, const std::optional<Decimal>& storage_fee,
                         bool fee_given);
// DomainError when `item` can't be pledged: it is pledged already, under a
// police hold, on layaway, sold, or shop stock from an earlier pledge.
void check_pledgeable(const db::Item& item);

// Opens a loan on an item already recorded (which becomes in_loan), due
// LOAN_TERM_DAYS from now, with its `opened` event and its pawn transaction
// (stamped with the open drawer session; NoOpenDrawerError when the shop
// requires one and none is open). The item is locked for the checks, so two
// openings on one item can't both pass. DomainError, nothing written, for
// an unknown item and the refusals above (the storage fee as typed).
// Commits; returns the loan as stored.
db::Loan open_loan(const LoanOpenArgs& args, db::Session* db = nullptr);

// The pledged item of an intake; values are stored as given.
struct PledgeIntake {
  long long customer_id = 0;
  Decimal principal{};
  CORVANCE_ITEM_DESCRIPTION_MEMBERS  // db::ItemDescription
  std::optional<std::string> shelf_location{};
  std::optional<Decimal> cost_basis{};
  std::optional<Decimal> asking_price{};
  std::optional<Decimal> storage_fee = MICHIGAN_STORAGE_FEE;
  std::optional<Decimal> interest_rate = MICHIGAN_INTEREST_RATE;
  bool is_vehicle = false;
  std::optional<Vehicle> vehicle{};
  std::optional<long long> employee_id{};
  db::TenderType tender_type = db::TenderType::cash;
};

// What the counter checks before taking a pledge, read in one statement of
// `s`'s transaction: the customer (none when no such id), whether an
// un-purged ID image is on file, and every stored setting, which `s` keeps
// for the rest of its transaction (settings_repo::remember_all).
struct PledgeCheck {
  std::optional<db::Customer> customer;
  bool has_id_image = false;
};
PledgeCheck read_pledge_check(long long customer_id, db::Session& s);

// The counter's intake: the new item and its loan in one unit of work.
// Commits on success; on any error rolls the session back (a caller's too)
// and passes the error on. Returns (loan, item) as stored.
std::pair<db::Loan, db::Item> create_loan_with_item(const PledgeIntake& intake,
                                                    db::Session* db = nullptr);

// The transaction row of a loan's money movement after the opening: the
// loan's customer and item, the amount as given (positive; the type gives the
// direction), the drawer-session stamp. Only adds the row: the caller
// commits. NoOpenDrawerError before anything is added when the shop requires
// an open drawer and none is.
void _log_loan_txn(db::Session& db, const db::Loan& loan, db::TransactionType txn_type,
                   const Decimal& amount, std::optional<long long> employee_id,
                   std::optional<std::string> notes = std::nullopt,
                   db::TenderType tender_type = db::TenderType::cash);

// ---- payments and waivers

// "principal" pays down the balance (never above the principal) after
// collecting, on top, whatever makes the loan current, and moves the due
// date by exactly the periods collected; "interest" buys whole periods and
// moves the due date by exactly those. None, writing nothing, for no such
// loan, a closed loan, an amount of 0 or less or another type. DomainError
// for an interest payment on a loan that owes no period yet, one below a
// period's charge, one that is not a whole number of period charges, and
// one past MAX_PERIODS_PER_PAYMENT (the messages name the amounts that
// would be taken).
std::optional<db::Loan> make_payment(long long loan_id, const Decimal& amount,
                                     std::string_view payment_type = "principal",
                                     std::optional<long long> employee_id = std::nullopt,
                                     db::TenderType tender_type = db::TenderType::cash,
                                     db::Session* db = nullptr);

// Forgives up to `months` periods of interest (never more than are owed) and
// moves the due date by them; recorded as a `waived` event and a write-off
// row. None for no such loan, a closed loan or months below 1; DomainError
// when no period is owed.
std::optional<db::Loan> waive_interest_month(long long loan_id,
                                             std::optional<long long> employee_id = std::nullopt,
                                             long long months = 1,
                                             std::optional<std::string> reason = std::nullopt,
                                             db::Session* db = nullptr);

// ---- renewal and redemption

// One period's interest and storage for another LOAN_TERM_DAYS; only an
// `open` loan (a renewed one extends by interest payments). None otherwise.
std::optional<db::Loan> renew_loan(long long loan_id,
                                   std::optional<long long> employee_id = std::nullopt,
                                   db::TenderType tender_type = db::TenderType::cash,
                                   db::Session* db = nullptr);
// Pays the loan off (calculate_redemption_amount) and returns the item to its
// owner. None for no such or a closed loan.
std::optional<db::Loan> redeem_loan(long long loan_id,
                                    std::optional<long long> employee_id = std::nullopt,
                                    db::TenderType tender_type = db::TenderType::cash,
                                    db::Session* db = nullptr);

// ---- forfeiture and surrender

// The item passes into shop stock at the principal, under a resale hold of
// PAWN_RESALE_HOLD_DAYS from the pledge. No money moves. `employee_id` is
// accepted for a uniform call surface and not used.
std::optional<db::Loan> forfeit_loan(long long loan_id,
                                     std::optional<long long> employee_id = std::nullopt,
                                     db::Session* db = nullptr);
// The customer gives up the pledge: "buyout" with a payout above zero pays
// the equity (a `buy` row); anything else is a pure surrender, debt written
// off. None for no such or a closed loan.
std::optional<db::Loan> surrender_loan(long long loan_id, std::string_view mode = "pure",
                                       std::optional<Decimal> payout = Decimal("0.00"),
                                       std::optional<long long> employee_id = std::nullopt,
                                       db::TenderType tender_type = db::TenderType::cash,
                                       db::Session* db = nullptr);

// ---- look-ups (read only)

std::optional<db::Loan> get_loan_by_id(long long loan_id, db::Session* db = nullptr);
// Open and renewed loans, soonest due first.
std::vector<db::Loan> list_open_loans(db::Session* db = nullptr);
// Open and renewed loans past their due date, longest overdue first.
std::vector<db::Loan> list_overdue_loans(db::Session* db = nullptr);
// The loan's events, oldest first (empty for an unknown id).
std::vector<db::LoanEvent> get_loan_history(long long loan_id, db::Session* db = nullptr);
// The same three, each row handed to `each` as it is read, a page at a time.
void list_open_loans(const db::EachRow<db::Loan>& each, db::Session* db = nullptr);
void list_overdue_loans(const db::EachRow<db::Loan>& each, db::Session* db = nullptr);
void get_loan_history(long long loan_id, const db::EachRow<db::LoanEvent>& each, db::Session* db = nullptr);

}  // namespace corvance::loan_repo
