#pragma once
// The owner's figures: profit and cash flow for a range of days, the per-day
// series, per-register takings and reconciliation, the live loan book, cash
// received above the large-cash threshold, and monthly sales tax. Every
// report only reads.
//
// Ranges are two calendar dates, both included, turned by _day_bounds into
// UTC days. Money is summed exactly (numeric in SQL, Decimal here); the
// reports come back as records, shaped into answers by the routes.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/time.h"
#include "db/row_pages.h"
#include "db/schema.h"
#include "db/session.h"
#include "db/snapshot.h"

namespace corvance::reports_repo {

using Json = nlohmann::ordered_json;

// The decimal zero every report sum starts from.
inline const Decimal ZERO = Decimal("0.00");

// Transaction types that bring cash into the shop, for the large-cash report.
inline constexpr std::array<db::TransactionType, 5> CASH_IN_TYPES = {
    db::TransactionType::sale, db::TransactionType::redemption, db::TransactionType::renewal,
    db::TransactionType::payment, db::TransactionType::layaway};

inline constexpr std::array<std::string_view, 13> MONTH_LABEL = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// [start 00:00, day after end 00:00): both dates count in full, compared
// with the rows' naive UTC stamps. A start after the end gives an empty range.
std::pair<Timestamp, Timestamp> _day_bounds(Date start, Date end);

// Every (year, month) from start's month through end's month; empty when
// start's month is later.
std::vector<std::pair<int, unsigned>> _month_seq(Date start, Date end);

// The current sales-tax rate; 0.00 when it cannot be read.
Decimal _settings_rate(db::Session& db);

// A period's profit and cash flow, as exact sums; in JSON every figure is a
// number to the cent. The same record, for one day, is half of the daily
// figures a store publishes, so its keys and their types are a wire format.
struct RevenueSummary {
  Date start = {};
  Date end = {};
  Decimal gross_profit = ZERO;  // sales profit + finance income + layaway profit
  struct Sales {
    long long count = 0;            // sale rows of the period
    Decimal proceeds = ZERO;        // ex-tax, net of the period's refunds
    Decimal cost_basis = ZERO;      // unit cost x quantity, likewise
    Decimal profit = ZERO;
    Decimal tax_collected = ZERO;   // likewise
  } sales;
  struct FinanceIncome {
    Decimal renewal = ZERO, interest_payment = ZERO, redemption = ZERO, total = ZERO;
  } finance_income;
  struct Layaway {
    Decimal payments_collected = ZERO;  // refunds are negative payments
    long long completed_count = 0;      // picked up (or completed) in the period
    Decimal completed_profit = ZERO;
  } layaway;
  struct CashOut {
    long long buy_count = 0;
    Decimal buy_spend = ZERO;
    long long pawn_count = 0;
    Decimal pawn_disbursed = ZERO;
    long long refund_count = 0;
    Decimal refunds_paid = ZERO;
  } cash_out;
  Decimal principal_repaid = ZERO;
};

RevenueSummary revenue_summary(Date start, Date end, db::Session* db = nullptr);
Json to_json(const RevenueSummary& summary);

// One day of the per-day series.
struct DayFigures {
  std::string date;  // YYYY-MM-DD
  Decimal sales_proceeds = ZERO, finance_income = ZERO, gross_profit = ZERO;
};

// One row per day of the range, oldest first. Counts each sale line at one
// unit's cost and reads no refunds.
std::vector<DayFigures> revenue_by_day(Date start, Date end, db::Session* db = nullptr);

inline constexpr std::size_t kTenders = EnumInfo<db::TenderType>::names.size();

// One register's shifts of the range: their floats, expected and counted
// cash, and takings per tender (TenderType order).
struct RegisterRow {
  std::optional<long long> register_id = std::nullopt;  // none: "Unassigned"
  std::string register_name = {};
  std::optional<bool> active = std::nullopt;
  long long shifts = 0, open_shifts = 0, unreconciled_shifts = 0, reconciled_shifts = 0;
  Decimal opening_float = ZERO, expected = ZERO, counted = ZERO, variance = ZERO;
  std::array<Decimal, kTenders> tenders = {ZERO, ZERO, ZERO, ZERO, ZERO};
  long long transactions = 0;
};

struct RegisterTotals {
  long long shifts = 0, open_shifts = 0, unreconciled_shifts = 0, reconciled_shifts = 0;
  Decimal expected = ZERO, counted = ZERO, variance = ZERO;
  long long transactions = 0;
};

struct RegisterSummary {
  Date start = {};
  Date end = {};
  std::vector<RegisterRow> registers = {};  // by register id, "Unassigned" last
  RegisterTotals totals = {};
};

// Drawer sessions opened in the range, grouped by register (sessions and
// transactions without one under "Unassigned"), with their takings per
// tender, and totals.
// The shifts are read a page at a time (`hold` told each page's size
// before it is read), keeping only each register's running figures.
RegisterSummary register_summary(Date start, Date end, db::Session* db = nullptr, const db::PageHold& hold = {});

struct AgingBucket {
  long long count = 0;
  Decimal balance = ZERO;
};

// The open book: balances, what redeeming it all would take, and aging by
// due date. Like the revenue summary, half of the daily figures a store
// publishes (to_json), so its keys and their types are a wire format.
struct LoanBook {
  long long open_count = 0;
  Decimal principal_outstanding = ZERO, interest_outstanding = ZERO, redemption_value = ZERO;
  AgingBucket current = {}, overdue_1_30 = {}, overdue_31_60 = {}, overdue_60_plus = {};
};

// Open and renewed loans as of now, read a page at a time, `hold` told
// each page's size before it is read.
LoanBook loan_book(db::Session* db = nullptr, const db::PageHold& hold = {});
Json to_json(const LoanBook& book);

// A payer as the large-cash report shows them; only has_id (false) when
// there is no customer row.
struct CustomerBrief {
  std::optional<long long> id = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> address = std::nullopt;  // the parts on file, ", "-joined
  std::optional<std::string> id_type = std::nullopt;
  std::optional<std::string> id_number = std::nullopt;
  std::optional<bool> is_walkin = std::nullopt;
  bool has_id = false;  // an ID type and a non-empty number
};
CustomerBrief _customer_brief(const std::optional<db::Customer>& c);

// One cash receipt: one row, or the cash lines of one ticket together.
struct CashReceipt {
  long long transaction_id = 0;
  Timestamp date = {};
  std::string type = {};
  Decimal amount = ZERO;
  CustomerBrief customer = {};
};

struct CashPayer {
  CustomerBrief customer = {};
  Decimal total = ZERO;
  long long transaction_count = 0;
};

struct Form8300 {
  Date start = {};
  Date end = {};
  Decimal threshold = ZERO;
  std::vector<CashReceipt> single = {};     // receipts above the threshold
  std::vector<CashPayer> aggregate = {};    // payers above it, largest first
};

// Cash received above `threshold`: each receipt (the cash lines of one
// ticket together, any other row alone) and each payer's total over the
// range, the walk-in customer excepted from the payer totals.
Form8300 form_8300(Date start, Date end, const Decimal& threshold = Decimal(10000), db::Session* db = nullptr);
// Its two lists handed out as they are read, a page at a time, each in
// the report's order; the sums are the database's. Read in one session
// that has no transaction open before the first, the two read one view of
// the database (it opens repeatable read).
void large_cash_receipts(Date start, Date end, const Decimal& threshold, const db::EachRow<CashReceipt>& each,
                         db::Session& db);
void large_cash_payers(Date start, Date end, const Decimal& threshold, const db::EachRow<CashPayer>& each,
                       db::Session& db);

// Sales tax figures of a month or of the whole range.
struct TaxFigures {
  Decimal gross_sales = ZERO, taxable_sales = ZERO, exempt_sales = ZERO;
  Decimal tax_collected = ZERO, tax_eaten = ZERO, tax_owed = ZERO;
  long long count = 0;

  void add(const Decimal& base, const Decimal& tax, bool exempt, bool eaten);
};

struct TaxMonth {
  std::string month;  // YYYY-MM
  std::string label;  // "Mar 2025"
  TaxFigures figures = {};
};

// One sale line behind the figures.
struct TaxLine {
  long long id = 0;
  std::optional<Timestamp> date = std::nullopt;
  std::optional<std::string> month = std::nullopt;
  std::optional<std::string> customer_name = std::nullopt;
  std::optional<std::string> item_description = std::nullopt;
  Decimal amount = ZERO, base = ZERO, tax = ZERO;
  bool exempt = false;
  std::optional<std::string> exempt_reason = std::nullopt;
  bool eaten = false;
};

struct SalesTaxReport {
  Date start = {};
  Date end = {};
  Decimal rate = ZERO;
  std::vector<TaxMonth> months = {};
  TaxFigures total = {};
  std::vector<TaxLine> transactions = {};
};

// Sales tax per calendar month of the range and in total, with the sale
// lines behind it and the current rate.
SalesTaxReport sales_tax_report(Date start, Date end, db::Session* db = nullptr);

// The same report for an answer or a file read a page at a time, all of it
// from one snapshot: the figures first (one pass through the lines keeping
// only the running figures), then the lines. `hold` is told each page's
// size before it is read.
class SalesTaxPages {
 public:
  SalesTaxPages(Date start, Date end, std::shared_ptr<db::Snapshot> snapshot, db::PageHold hold = {});
  ~SalesTaxPages();
  // The report without its lines.
  SalesTaxReport summary();
  // Appends the next page of lines; false once none was left.
  bool next(std::vector<TaxLine>& page);

 private:
  db::Params params() const;
  Date start_, end_;
  std::shared_ptr<db::Snapshot> snapshot_;
  db::PageHold hold_;
  std::unique_ptr<db::RowPages> lines_;
};

}  // namespace corvance::reports_repo
