/*
 * Answers the report routes as JSON and, for the journal and the sales tax, also as CSV. A handler
 * turns the query into a checked date range, asks reports_repo or accounting_repo for the figures,
 * and maps them to the answer structs here, which fix the JSON keys and round money to the cent.
 * Short reports are built whole. Long ones go through ListAnswer or a CSV generator that writes
 * rows as they are read, so the database view they read from must live as long as the writing
 * does. The report_json overloads and the range helpers have external linkage, unlike the
 * handlers.
 */
#include "api/routers/reports.h"

#include "api/auth.h"
#include "api/csv_export.h"
#include "api/heavy_answers.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money.h"
#include "db/repository/accounting_repo.h"
#include "db/repository/reports_repo.h"

namespace corvance::api::routers::reports {

namespace {

using text::CsvCell;
using text::csv_line;
namespace rr = reports_repo;

// ---- query parameters

// The range every report but the loan book takes (see _range).
struct ReportRange {
  static constexpr std::string_view model_name = "ReportRange";
  std::optional<std::string> start, end;
  static constexpr auto fields() {
    return std::tuple{
        field("start", &ReportRange::start, {.description = "YYYY-MM-DD; 29 days before the end when not sent"}),
        field("end", &ReportRange::end, {.description = "YYYY-MM-DD; today when not sent"})};
  }
};

// The range of the other reports plus a threshold, 10000 when not sent. Being strict, it leaves
// out cash of exactly 10000.00 and lists 10000.01.
struct LargeCashQuery : ReportRange {
  static constexpr std::string_view model_name = "LargeCashQuery";
  Decimal threshold = Decimal(10000);
  static constexpr auto fields() {
    // The base's fields come first, then the threshold. The base's member pointers work on this
    // struct because it derives from ReportRange.
    return std::tuple_cat(ReportRange::fields(),
                          std::tuple{field("threshold", &LargeCashQuery::threshold,
                                           {.description = "cash strictly above this is listed"})});
  }
};

// For handlers whose whole input is the range. form_8300 parses its own query instead, as it takes
// a threshold too, and then calls _range in the same way.
std::pair<Date, Date> range_of(Request& req) {
  Input in(req);
  const auto q = parse_query<ReportRange>(in);
  in.finish();
  return _range(q.start, q.end);
}

// ---- answers. Every figure of money is to the cent.

Decimal cents(const Decimal& x) { return quantize_money(x); }

// A rate as read from its setting, always with a fraction (a stored "0"
// reads 0.0), as the report has always shown it.
Decimal rate_shown(const Decimal& x) {
  // A negative exponent means there are digits after the point already: 0.06 has exponent -2 and
  // goes out unchanged, with no rounding.
  if (x.exponent() < 0) return x;
  try {
    // One decimal place is added to a whole number, so 0 becomes 0.0 and 6 becomes 6.0.
    return x.quantize(1);
  } catch (const InvalidOperation&) {
    return x;  // past 28 digits: as it is
  }
}

// The sales part of RevenueSummary. tax_collected stands beside proceeds and is not contained in
// it, since proceeds are ex-tax.
struct SalesFigures {
  static constexpr std::string_view model_name = "SalesFigures";
  long long count = 0;
  Decimal proceeds, cost_basis, profit, tax_collected;
  static constexpr auto fields() {
    using M = SalesFigures;
    return std::tuple{field("count", &M::count), field("proceeds", &M::proceeds, {.description = "ex-tax, net of refunds"}),
                      field("cost_basis", &M::cost_basis), field("profit", &M::profit),
                      field("tax_collected", &M::tax_collected)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// total is the repository's own total, rounded once, and not the sum of the rounded parts. Three
// parts of 0.004 would each show 0.00 while a total of 0.012 shows 0.01.
struct FinanceIncome {
  static constexpr std::string_view model_name = "FinanceIncome";
  Decimal renewal, interest_payment, redemption, total;
  static constexpr auto fields() {
    using M = FinanceIncome;
    return std::tuple{field("renewal", &M::renewal), field("interest_payment", &M::interest_payment),
                      field("redemption", &M::redemption), field("total", &M::total)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct LayawayFigures {
  static constexpr std::string_view model_name = "LayawayFigures";
  Decimal payments_collected;
  long long completed_count = 0;
  Decimal completed_profit;
  static constexpr auto fields() {
    using M = LayawayFigures;
    return std::tuple{field("payments_collected", &M::payments_collected),
                      field("completed_count", &M::completed_count),
                      field("completed_profit", &M::completed_profit)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Money paid out, as a count and an amount for buys, pawns and refunds. The amounts keep the sign
// the repository gives them.
struct CashOut {
  static constexpr std::string_view model_name = "CashOut";
  long long buy_count = 0;
  Decimal buy_spend;
  long long pawn_count = 0;
  Decimal pawn_disbursed;
  long long refund_count = 0;
  Decimal refunds_paid;
  static constexpr auto fields() {
    using M = CashOut;
    return std::tuple{field("buy_count", &M::buy_count), field("buy_spend", &M::buy_spend),
                      field("pawn_count", &M::pawn_count), field("pawn_disbursed", &M::pawn_disbursed),
                      field("refund_count", &M::refund_count), field("refunds_paid", &M::refunds_paid)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A period's profit and cash flow (also half of the daily figures the Hub
// sums, sent by the store link with the same keys).
struct RevenueSummary {
  static constexpr std::string_view model_name = "RevenueSummary";
  std::string start, end;
  Decimal gross_profit;
  SalesFigures sales{};
  FinanceIncome finance_income{};
  LayawayFigures layaway{};
  CashOut cash_out{};
  Decimal principal_repaid;
  // These names are the JSON keys. The Hub's daily figures use the same ones, so renaming one
  // affects more than this route.
  static constexpr auto fields() {
    using M = RevenueSummary;
    return std::tuple{field("start", &M::start), field("end", &M::end),
                      field("gross_profit", &M::gross_profit), field("sales", &M::sales),
                      field("finance_income", &M::finance_income), field("layaway", &M::layaway),
                      field("cash_out", &M::cash_out), field("principal_repaid", &M::principal_repaid)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// One entry of the by-day list. date is already text in the repository's struct and is copied as
// it stands, while the start and end of other reports are converted with to_iso.
struct DayFigures {
  static constexpr std::string_view model_name = "DayFigures";
  std::string date;
  Decimal sales_proceeds, finance_income, gross_profit;
  static constexpr auto fields() {
    using M = DayFigures;
    return std::tuple{field("date", &M::date), field("sales_proceeds", &M::sales_proceeds),
                      field("finance_income", &M::finance_income), field("gross_profit", &M::gross_profit)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Takings per tender, signed the way the till sees them.
struct TenderTakings {
  static constexpr std::string_view model_name = "TenderTakings";
  Decimal cash, card, check, other, store_credit;
  static constexpr auto fields() {
    using M = TenderTakings;
    // This order is a rule, not a matter of taste: report_json fills the fields by position from
    // the repository's tenders, 0 to cash, 1 to card, 2 to check, 3 to other and 4 to
    // store_credit. Swapping two lines would put money under the wrong tender without any error.
    return std::tuple{field("cash", &M::cash), field("card", &M::card), field("check", &M::check),
                      field("other", &M::other), field("store_credit", &M::store_credit)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// One register's shifts and takings. register_id and active are optional because one row can stand
// for sessions and sales that belong to no register; it has a name and figures but nothing to
// switch on or off.
struct RegisterRow {
  static constexpr std::string_view model_name = "RegisterRow";
  std::optional<long long> register_id;
  std::string register_name;
  std::optional<bool> active;
  long long shifts = 0, open_shifts = 0, unreconciled_shifts = 0, reconciled_shifts = 0;
  Decimal opening_float, expected, counted, variance;
  TenderTakings tenders{};
  long long transactions = 0;
  static constexpr auto fields() {
    using M = RegisterRow;
    return std::tuple{field("register_id", &M::register_id, {.description = "null: sessions and sales without a register"}),
                      field("register_name", &M::register_name), field("active", &M::active),
                      field("shifts", &M::shifts), field("open_shifts", &M::open_shifts),
                      field("unreconciled_shifts", &M::unreconciled_shifts),
                      field("reconciled_shifts", &M::reconciled_shifts),
                      field("opening_float", &M::opening_float), field("expected", &M::expected),
                      field("counted", &M::counted), field("variance", &M::variance),
                      field("tenders", &M::tenders), field("transactions", &M::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Totals over the rows. There is no opening float and no split by tender here, so a client that
// wants those summed has to add up the rows itself.
struct RegisterTotals {
  static constexpr std::string_view model_name = "RegisterTotals";
  long long shifts = 0, open_shifts = 0, unreconciled_shifts = 0, reconciled_shifts = 0;
  Decimal expected, counted, variance;
  long long transactions = 0;
  static constexpr auto fields() {
    using M = RegisterTotals;
    return std::tuple{field("shifts", &M::shifts), field("open_shifts", &M::open_shifts),
                      field("unreconciled_shifts", &M::unreconciled_shifts),
                      field("reconciled_shifts", &M::reconciled_shifts), field("expected", &M::expected),
                      field("counted", &M::counted), field("variance", &M::variance),
                      field("transactions", &M::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct RegisterSummary {
  static constexpr std::string_view model_name = "RegisterSummary";
  std::string start, end;
  std::vector<RegisterRow> registers{};
  RegisterTotals totals{};
  static constexpr auto fields() {
    using M = RegisterSummary;
    return std::tuple{field("start", &M::start), field("end", &M::end), field("registers", &M::registers),
                      field("totals", &M::totals)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// How many loans fall in one band of lateness and what they owe together. Which band a loan
// belongs to is decided in the repository; here the four results are just carried over.
struct AgingBucket {
  static constexpr std::string_view model_name = "AgingBucket";
  long long count = 0;
  Decimal balance;
  static constexpr auto fields() {
    return std::tuple{field("count", &AgingBucket::count), field("balance", &AgingBucket::balance)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Open loans by whole days past due.
struct LoanAging {
  static constexpr std::string_view model_name = "LoanAging";
  AgingBucket current, overdue_1_30, overdue_31_60, overdue_60_plus;
  static constexpr auto fields() {
    using M = LoanAging;
    return std::tuple{field("current", &M::current), field("overdue_1_30", &M::overdue_1_30),
                      field("overdue_31_60", &M::overdue_31_60), field("overdue_60_plus", &M::overdue_60_plus)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The open book (the other half of the Hub's daily figures).
struct LoanBook {
  static constexpr std::string_view model_name = "LoanBook";
  long long open_count = 0;
  Decimal principal_outstanding, interest_outstanding, redemption_value;
  LoanAging aging{};
  static constexpr auto fields() {
    using M = LoanBook;
    return std::tuple{field("open_count", &M::open_count),
                      field("principal_outstanding", &M::principal_outstanding),
                      field("interest_outstanding", &M::interest_outstanding),
                      field("redemption_value", &M::redemption_value), field("aging", &M::aging)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A payer; all but has_id null when there is no customer row.
struct CustomerBrief {
  static constexpr std::string_view model_name = "CustomerBrief";
  std::optional<long long> id;
  std::optional<std::string> name, address, id_type, id_number;
  std::optional<bool> is_walkin;
  // A plain bool, so a payer without a customer row gets false here while the optional members are
  // sent as null.
  bool has_id = false;
  static constexpr auto fields() {
    using M = CustomerBrief;
    return std::tuple{field("id", &M::id), field("name", &M::name), field("address", &M::address),
                      field("id_type", &M::id_type), field("id_number", &M::id_number),
                      field("is_walkin", &M::is_walkin), field("has_id", &M::has_id)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Stands for a whole ticket, not one line of it: transaction_id is that of the ticket's first
// line.
struct CashReceipt {
  static constexpr std::string_view model_name = "CashReceipt";
  long long transaction_id = 0;
  std::string date, type;
  Decimal amount;
  CustomerBrief customer{};
  static constexpr auto fields() {
    using M = CashReceipt;
    return std::tuple{field("transaction_id", &M::transaction_id, {.description = "the first line of its ticket"}),
                      field("date", &M::date), field("type", &M::type), field("amount", &M::amount),
                      field("customer", &M::customer)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Cash of one payer added up over the range. With a threshold of 10000, two receipts of 6000 are
// each too small for the single list, but their total of 12000 brings the payer into the aggregate
// list.
struct CashPayer {
  static constexpr std::string_view model_name = "CashPayer";
  CustomerBrief customer{};
  Decimal total;
  long long transaction_count = 0;
  static constexpr auto fields() {
    using M = CashPayer;
    return std::tuple{field("customer", &M::customer), field("total", &M::total),
                      field("transaction_count", &M::transaction_count)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The same cash can show in both lists, once by receipt and once by payer, so the two must not be
// added together. form_8300 writes the lists under the keys "single" and "aggregate" itself, so
// those texts must match the names given here.
struct LargeCash {
  static constexpr std::string_view model_name = "LargeCash";
  std::string start, end;
  Decimal threshold;
  std::vector<CashReceipt> single{};
  std::vector<CashPayer> aggregate{};
  static constexpr auto fields() {
    using M = LargeCash;
    return std::tuple{field("start", &M::start), field("end", &M::end), field("threshold", &M::threshold),
                      field("single", &M::single), field("aggregate", &M::aggregate)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Used in two places: as the base of each TaxMonth and as the report's total, so a figure added
// here appears in both. figures_out has to fill it too.
struct TaxFigures {
  static constexpr std::string_view model_name = "TaxFigures";
  Decimal gross_sales, taxable_sales, exempt_sales, tax_collected, tax_eaten, tax_owed;
  long long count = 0;
  static constexpr auto fields() {
    using M = TaxFigures;
    return std::tuple{field("gross_sales", &M::gross_sales), field("taxable_sales", &M::taxable_sales),
                      field("exempt_sales", &M::exempt_sales), field("tax_collected", &M::tax_collected),
                      field("tax_eaten", &M::tax_eaten), field("tax_owed", &M::tax_owed),
                      field("count", &M::count)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Derives from TaxFigures instead of holding one, so the figures lie flat beside month and label
// in the JSON and not in a nested object.
struct TaxMonth : TaxFigures {
  // Hides the base's model_name; without this line the lookup on TaxMonth would find "TaxFigures".
  static constexpr std::string_view model_name = "TaxMonth";
  std::string month, label;
  static constexpr auto fields() {
    return std::tuple_cat(std::tuple{field("month", &TaxMonth::month, {.description = "YYYY-MM"}),
                                     field("label", &TaxMonth::label)},
                          TaxFigures::fields());
  }
  static constexpr ModelRules rules{.answer = true};
};

// One sale line. base is the price before tax and amount the total, as the CSV headings show: a
// plain taxed sale at 6% may have base 100.00, tax 6.00 and amount 106.00.
struct TaxLine {
  static constexpr std::string_view model_name = "TaxLine";
  long long id = 0;
  std::optional<std::string> date, month, customer_name, item_description;
  Decimal amount, base, tax;
  bool exempt = false;
  std::optional<std::string> exempt_reason;
  bool eaten = false;
  static constexpr auto fields() {
    using M = TaxLine;
    return std::tuple{field("id", &M::id), field("date", &M::date), field("month", &M::month),
                      field("customer_name", &M::customer_name),
                      field("item_description", &M::item_description), field("amount", &M::amount),
                      field("base", &M::base), field("tax", &M::tax), field("exempt", &M::exempt),
                      field("exempt_reason", &M::exempt_reason), field("eaten", &M::eaten)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SalesTax {
  static constexpr std::string_view model_name = "SalesTax";
  std::string start, end;
  // A fraction, and the one decimal in this answer that must not go through cents(), which would
  // turn a rate of 0.0625 into 0.06. It goes through rate_shown instead.
  Decimal rate;
  std::vector<TaxMonth> months{};
  TaxFigures total{};
  std::vector<TaxLine> transactions{};
  static constexpr auto fields() {
    using M = SalesTax;
    return std::tuple{field("start", &M::start), field("end", &M::end),
                      field("rate", &M::rate, {.description = "0.06 is 6%"}), field("months", &M::months),
                      field("total", &M::total), field("transactions", &M::transactions)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// One account's line in the journal. The JSON sends an empty side as a zero amount, while the CSV
// leaves that cell blank.
struct JournalLine {
  static constexpr std::string_view model_name = "JournalLine";
  std::string account;
  Decimal debit, credit;
  std::string memo;
  static constexpr auto fields() {
    using M = JournalLine;
    return std::tuple{field("account", &M::account), field("debit", &M::debit), field("credit", &M::credit),
                      field("memo", &M::memo)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The shop's name for each account, by its setting key.
struct JournalAccounts {
  static constexpr std::string_view model_name = "JournalAccounts";
  std::string acct_cash, acct_card_clearing, acct_inventory, acct_loans_receivable, acct_sales_income,
      acct_cogs, acct_sales_tax_payable, acct_finance_income, acct_layaway_deposits, acct_store_credit,
      acct_store_credit_expense;
  // Each name must equal the setting key, since journal_json finds an account's name by comparing
  // the two. A key from the repository with no field here is left out of the answer.
  static constexpr auto fields() {
    using M = JournalAccounts;
    return std::tuple{field("acct_cash", &M::acct_cash), field("acct_card_clearing", &M::acct_card_clearing),
                      field("acct_inventory", &M::acct_inventory),
                      field("acct_loans_receivable", &M::acct_loans_receivable),
                      field("acct_sales_income", &M::acct_sales_income), field("acct_cogs", &M::acct_cogs),
                      field("acct_sales_tax_payable", &M::acct_sales_tax_payable),
                      field("acct_finance_income", &M::acct_finance_income),
                      field("acct_layaway_deposits", &M::acct_layaway_deposits),
                      field("acct_store_credit", &M::acct_store_credit),
                      field("acct_store_credit_expense", &M::acct_store_credit_expense)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct Journal {
  static constexpr std::string_view model_name = "Journal";
  std::string start, end;
  std::vector<JournalLine> lines{};
  Decimal total_debit, total_credit;
  bool balanced = true;
  JournalAccounts accounts{};
  static constexpr auto fields() {
    using M = Journal;
    return std::tuple{field("start", &M::start), field("end", &M::end), field("lines", &M::lines),
                      field("total_debit", &M::total_debit), field("total_credit", &M::total_credit),
                      field("balanced", &M::balanced), field("accounts", &M::accounts)};
  }
  static constexpr ModelRules rules{.answer = true};
};

AgingBucket aging_out(const rr::AgingBucket& b) { return {.count = b.count, .balance = cents(b.balance)}; }

// Shared by receipts, payers and the report_json overload for a lone customer, so a payer looks
// the same wherever it appears.
CustomerBrief brief_out(const rr::CustomerBrief& c) {
  return {.id = c.id, .name = c.name, .address = c.address, .id_type = c.id_type,
          .id_number = c.id_number, .is_walkin = c.is_walkin, .has_id = c.has_id};
}

// Rounds each figure by itself from the unrounded value. The rounded months may therefore differ
// by a cent from the rounded total: two months of 0.004 show 0.00 each, and their sum 0.008 shows
// 0.01.
TaxFigures figures_out(const rr::TaxFigures& f) {
  return {.gross_sales = cents(f.gross_sales), .taxable_sales = cents(f.taxable_sales),
          .exempt_sales = cents(f.exempt_sales), .tax_collected = cents(f.tax_collected),
          .tax_eaten = cents(f.tax_eaten), .tax_owed = cents(f.tax_owed), .count = f.count};
}

CashReceipt receipt_out(const rr::CashReceipt& rc) {
  return {.transaction_id = rc.transaction_id,
          .date = to_iso(rc.date),
          .type = rc.type,
          .amount = cents(rc.amount),
          .customer = brief_out(rc.customer)};
}

CashPayer payer_out(const rr::CashPayer& p) {
  return {.customer = brief_out(p.customer), .total = cents(p.total), .transaction_count = p.transaction_count};
}

// A line without a date keeps null rather than an empty text. The other optional members pass
// through in the same way.
TaxLine tax_line_out(const rr::TaxLine& t) {
  return {.id = t.id,
          .date = t.date ? std::optional(to_iso(*t.date)) : std::nullopt,
          .month = t.month,
          .customer_name = t.customer_name,
          .item_description = t.item_description,
          .amount = cents(t.amount),
          .base = cents(t.base),
          .tax = cents(t.tax),
          .exempt = t.exempt,
          .exempt_reason = t.exempt_reason,
          .eaten = t.eaten};
}

Json journal_json(const accounting_repo::Journal& j) {
  Journal out{.start = to_iso(j.start), .end = to_iso(j.end), .total_debit = cents(j.total_debit),
              .total_credit = cents(j.total_credit), .balanced = j.balanced};
  for (const auto& l : j.lines)
    out.lines.push_back({.account = l.account, .debit = cents(l.debit), .credit = cents(l.credit), .memo = l.memo});
  // Goes through the fields of JournalAccounts, looks up each name among the journal's accounts
  // and stores the result through the field's member pointer. A new account thus needs a member
  // and its field() entry, with no change here.
  std::apply([&](const auto&... f) {
    auto name_of = [&](std::string_view key) {
      for (const auto& [k, name] : j.accounts)
        if (k == key) return name;
      // An account the journal does not list is sent as an empty text. It must be a std::string,
      // as both returns of the lambda have to yield the same type.
      return std::string();
    };
    ((out.accounts.*f.member = name_of(f.name)), ...);
  }, JournalAccounts::fields());
  return to_json(out);
}

// ---- CSV downloads

// Money in the CSV files: two decimals, a point, no grouping, a leading
// minus; a number cell, never taken for a formula.
CsvCell money(const Decimal& x) { return CsvCell::money(x); }

// The figures are few and of fixed number, so the answer is built whole before it is sent.
Response summary(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(report_json(rr::revenue_summary(start, end)));
}

// Answers a bare list with one object per day; the range is not repeated around it.
Response by_day(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(report_json(rr::revenue_by_day(start, end)));
}

// A few rows, one a register, summed over a year of shifts read a page at
// a time.
Response registers(Request& req) {
  const auto [start, end] = range_of(req);
  // Made after the range is checked, so a bad date is refused before the long read begins. The
  // same order holds in the other ListAnswer handlers that take a range.
  ListAnswer out(req);
  out.value(report_json(rr::register_summary(start, end, nullptr, out.page_hold())));
  return out.finish();
}

// An unbalanced journal is a Conflict: answered 409 with its message.
Response accounting(Request& req) {
  const auto [start, end] = range_of(req);
  return json_response(journal_json(accounting_repo::journal(start, end)));
}

// Small (a line per account and three more): written whole, sent as one
// piece.
Response accounting_csv(Request& req) {
  const auto [start, end] = range_of(req);
  // Taken after the range check, so a bad date costs no turn, and before the journal is computed.
  // It is moved into the file answer below and so outlives this function.
  auto turn = heavy_answers::take(heavy_answers::Holder::employee(auth::get_current_employee(req).id), req.client_gone);
  const auto j = accounting_repo::journal(start, end);
  const std::string first = to_iso(j.start), last = to_iso(j.end);
  std::string body = csv_line({"Date", "Account", "Debit", "Credit", "Memo"});
  // Every line carries the last day of the range as its date, because the journal sums the whole
  // period and has no day for a single line. A zero debit or credit becomes an empty cell, not
  // 0.00.
  for (const auto& l : j.lines)
    body += csv_line({last, l.account, l.debit.is_zero() ? CsvCell("") : money(l.debit),
                      l.credit.is_zero() ? CsvCell("") : money(l.credit), l.memo});
  // An empty row sets the total apart from the account lines.
  body += "\r\n";
  // The empty first cell keeps TOTAL under Account and the two sums under Debit and Credit. The
  // memo can state that the sides agree because an unbalanced journal has already ended in a
  // Conflict when it was fetched.
  body += csv_line({"", "TOTAL", money(j.total_debit), money(j.total_credit),
                    "Journal for " + first + " to " + last +
                        " \u2014 debits and credits agree"});
  return csv_export::file(csv_export::one_piece(std::move(body)),
                          "attachment; filename=\"journal_" + first + "_to_" + last + ".csv\"", std::move(turn));
}

// Takes no range and passes no dates on: the report is about the loans open now, not about a
// period.
Response loan_book(Request& req) {
  ListAnswer out(req);
  out.value(report_json(rr::loan_book(nullptr, out.page_hold())));
  return out.finish();
}

Response form_8300(Request& req) {
  // The one handler in this file that asks for a role, and it does so before reading the query.
  // Its answer holds payers' addresses and ID numbers.
  auth::require_manager(req);
  Input in(req);
  const auto q = parse_query<LargeCashQuery>(in);
  in.finish();
  const auto [start, end] = _range(q.start, q.end);
  // Every receipt and payer above the threshold (a year's cash, at a
  // threshold of 0), written as the database groups and sums them, both
  // lists from one view of it.
  ListAnswer out(req);
  // Both queries below must use this one session. With a session each, a sale made between them
  // could count for the payer and be missing from the receipts.
  db::Session s;
  // The Form8300 passed here has empty lists and supplies just the range and the threshold; the
  // two callbacks then write the lists. They capture locals by reference, so they must run before
  // this function returns.
  out.object(report_json(rr::Form8300{.start = start, .end = end, .threshold = q.threshold}),
             {{"single",
               [&] {
                 // Each row is turned into JSON and written as it arrives, with no vector of
                 // receipts in between. The query gets the threshold as it was sent, while the
                 // header shows it to the cent.
                 rr::large_cash_receipts(start, end, q.threshold,
                                         {.row = [&](const rr::CashReceipt& r) { out.value(to_json(receipt_out(r))); },
                                          .hold = out.page_hold()},
                                         s);
               }},
              {"aggregate", [&] {
                 // Runs after the receipts, on the same session, and again writes row by row.
                 rr::large_cash_payers(start, end, q.threshold,
                                       {.row = [&](const rr::CashPayer& p) { out.value(to_json(payer_out(p))); },
                                        .hold = out.page_hold()},
                                       s);
               }}});
  return out.finish();
}

// The figures come first (one pass through the sale lines, keeping the
// running figures), then the lines as they are read, all from one snapshot.
Response sales_tax(Request& req) {
  const auto [start, end] = range_of(req);
  ListAnswer out(req);
  // Holds the snapshot for both steps, so the totals and the lines listed under them describe the
  // same data even if sales are made meanwhile.
  rr::SalesTaxPages pages(start, end, std::make_shared<db::Snapshot>(), out.page_hold());
  // summary() runs first, as its result is an argument of this call; the callback then writes the
  // lines under the key that SalesTax gives them.
  out.object(report_json(pages.summary()), {{"transactions", [&] {
                                               // One vector serves all pages, so memory stays at
                                               // about a page however long the range is.
                                               std::vector<rr::TaxLine> page;
                                               while (pages.next(page)) {
                                                 for (const auto& t : page) out.value(to_json(tax_line_out(t)));
                                                 // Emptied before the next read, or rows already
                                                 // written could be sent again.
                                                 page.clear();
                                               }
                                             }}});
  return out.finish();
}

// The figures are computed first (a pass through the sale lines); the file
// is written as it is sent: the month section, then the detail header, then
// the sale lines a page at a time, all from one snapshot.
Response sales_tax_csv(Request& req) {
  const auto [start, end] = range_of(req);
  auto turn = heavy_answers::take(heavy_answers::Holder::employee(auth::get_current_employee(req).id), req.client_gone);
  // Held by shared_ptr because the generator goes on reading after this function has returned. The
  // snapshot lives as long as the pages do.
  auto pages = std::make_shared<rr::SalesTaxPages>(start, end, std::make_shared<db::Snapshot>());
  // Computed here and not in the generator, so an error in the figures comes up before the file is
  // begun, and the dates for the file name are known.
  auto report = std::make_shared<const rr::SalesTaxReport>(pages->summary());
  const std::string first = to_iso(report->start), last = to_iso(report->end);

  // Where the generator stands between two calls: the page in hand, the index of the next row in
  // it, and whether another page may follow. more starts true so that the first page gets fetched.
  struct Lines {
    std::vector<rr::TaxLine> page;
    std::size_t at = 0;
    bool more = true;
  };
  // Each call appends to piece and returns true while there is more to come. next is the stage: 0
  // writes the month section, 1 the detail header, and from then on sale lines follow. The
  // captures are held by value or shared_ptr, as no local of the handler may be used here.
  auto generate = [report, pages, lines = std::make_shared<Lines>(), next = std::size_t{0}](std::string& piece) mutable {
    const rr::SalesTaxReport& r = *report;
    // Writes one row for a month or for the total, so both have the same eight columns as the
    // header below.
    auto figures = [&](const std::string& label, const rr::TaxFigures& b) {
      text::append_csv_line(piece, {label, money(b.gross_sales), money(b.taxable_sales), money(b.exempt_sales),
                                    money(b.tax_collected), money(b.tax_eaten), money(b.tax_owed),
                                    CsvCell::whole(b.count)});
    };
    if (next == 0) {
      // Turns the fraction into a percentage with two decimals: 0.06 gives 6.00 and 0.0625 gives
      // 6.25.
      const std::string rate = (r.rate * Decimal(100)).quantize(2).to_plain();
      text::append_csv_line(piece, {"Sales-tax report " + to_iso(r.start) + " to " + to_iso(r.end) + " (rate " +
                                    rate + "%)"});
      piece += "\r\n";
      text::append_csv_line(piece, {"Month", "Gross sales", "Taxable sales", "Exempt sales", "Tax collected",
                                    "Tax eaten", "Tax owed", "Sales"});
      for (const auto& m : r.months) figures(m.label, m.figures);
      figures("TOTAL", r.total);
      ++next;
      // The month section goes out as a piece of its own; the sale lines start with the next call.
      return true;
    }
    // Unlike the first stage this one does not return: the header and the first sale lines go into
    // the same piece. The empty row before it parts two tables with different columns.
    if (next == 1) {
      piece += "\r\n";
      text::append_csv_line(piece, {"Date", "Txn #", "Customer", "Item", "Sale (pre-tax)", "Tax", "Total",
                                    "Exempt", "Exempt reason", "Tax eaten"});
      ++next;
    }
    Lines& l = *lines;
    // The size is tested before a row is added, so a piece can pass the limit by part of a row but
    // is never cut within one.
    while (piece.size() < csv_export::kPieceBytes) {
      // The page is used up. Another one is read unless the last read said there are none;
      // continue then tests again, since the new page may be empty.
      if (l.at == l.page.size()) {
        if (!l.more) break;
        l.page.clear();
        l.at = 0;
        // Rows that come with a false result are still written, because more is looked at only
        // when the page is used up.
        l.more = pages->next(l.page);
        continue;
      }
      const auto& t = l.page[l.at++];
      // The date is cut to its first ten characters, which drops any time of day. Price before
      // tax, tax and total follow in the order of the header, and the two flags show "yes" or
      // nothing.
      text::append_csv_line(piece, {t.date ? to_iso(*t.date).substr(0, 10) : "", CsvCell::whole(t.id),
                                    t.customer_name.value_or(""), t.item_description.value_or(""), money(t.base),
                                    money(t.tax), money(t.amount), t.exempt ? "yes" : "",
                                    t.exempt_reason.value_or(""), t.eaten ? "yes" : ""});
    }
    // True if the piece filled up within a page or another page may follow. For a range without
    // sales the first read brings no rows, and the file ends after the detail header.
    return l.more || l.at < l.page.size();
  };
  // The turn travels with the answer, as the heavy work goes on while the file is being sent.
  return csv_export::file(std::move(generate), "attachment; filename=sales-tax-" + first + "-to-" + last + ".csv",
                          std::move(turn));
}

}  // namespace

// An empty text counts as not sent, so "?start=" gives the fallback and no error. Text that cannot
// be read as a date throws instead of falling back, so a typing error does not silently report
// another period.
Date _parse_date(const std::optional<std::string>& text, Date fallback) {
  if (!text || text->empty()) return fallback;
  auto d = parse_date_lax(*text);
  if (!d) throw DomainError("Invalid date. Use YYYY-MM-DD.");
  return *d;
}

std::pair<Date, Date> _range(const std::optional<std::string>& start,
                             const std::optional<std::string>& end) {
  // Read once, so the whole range rests on the same day even if midnight passes meanwhile.
  const Date today = local_today();
  // The end must be settled first, as the default start is counted back from it.
  const Date last = _parse_date(end, today);
  // Goes through sys_days so that the subtraction crosses months and years correctly. An end on
  // the 30th gives a start on the 1st, 30 days with both counted. An end in the past sent alone
  // gives the 30 days up to that end, not up to today.
  const Date first = _parse_date(start, Date(std::chrono::sys_days(last) - std::chrono::days(29)));
  // Equal dates pass and give a report on one day. A start after today sent without an end is
  // refused here, since the end is then today.
  if (std::chrono::sys_days(first) > std::chrono::sys_days(last))
    throw DomainError("start must be on or before end.");
  return {first, last};
}

// Counts pass unchanged and money is rounded. Designated initializers must follow the order of
// declaration, so moving a member in one of these structs means moving it here as well.
Json report_json(const reports_repo::RevenueSummary& r) {
  return to_json(RevenueSummary{
      .start = to_iso(r.start),
      .end = to_iso(r.end),
      .gross_profit = cents(r.gross_profit),
      .sales = {.count = r.sales.count,
                .proceeds = cents(r.sales.proceeds),
                .cost_basis = cents(r.sales.cost_basis),
                .profit = cents(r.sales.profit),
                .tax_collected = cents(r.sales.tax_collected)},
      .finance_income = {.renewal = cents(r.finance_income.renewal),
                         .interest_payment = cents(r.finance_income.interest_payment),
                         .redemption = cents(r.finance_income.redemption),
                         .total = cents(r.finance_income.total)},
      .layaway = {.payments_collected = cents(r.layaway.payments_collected),
                  .completed_count = r.layaway.completed_count,
                  .completed_profit = cents(r.layaway.completed_profit)},
      .cash_out = {.buy_count = r.cash_out.buy_count,
                   .buy_spend = cents(r.cash_out.buy_spend),
                   .pawn_count = r.cash_out.pawn_count,
                   .pawn_disbursed = cents(r.cash_out.pawn_disbursed),
                   .refund_count = r.cash_out.refund_count,
                   .refunds_paid = cents(r.cash_out.refunds_paid)},
      .principal_repaid = cents(r.principal_repaid)});
}

Json report_json(const std::vector<reports_repo::DayFigures>& days) {
  // Created as an array so that a range with no days still answers with a list.
  Json out = Json::array();
  for (const auto& d : days)
    out.push_back(to_json(DayFigures{.date = d.date,
                                     .sales_proceeds = cents(d.sales_proceeds),
                                     .finance_income = cents(d.finance_income),
                                     .gross_profit = cents(d.gross_profit)}));
  return out;
}

Json report_json(const reports_repo::RegisterSummary& r) {
  RegisterSummary out{.start = to_iso(r.start), .end = to_iso(r.end)};
  for (const auto& b : r.registers) {
    RegisterRow row{.register_id = b.register_id,
                    .register_name = b.register_name,
                    .active = b.active,
                    .shifts = b.shifts,
                    .open_shifts = b.open_shifts,
                    .unreconciled_shifts = b.unreconciled_shifts,
                    .reconciled_shifts = b.reconciled_shifts,
                    .opening_float = cents(b.opening_float),
                    .expected = cents(b.expected),
                    .counted = cents(b.counted),
                    .variance = cents(b.variance),
                    .transactions = b.transactions};
    // The comma fold runs from left to right, so i goes through 0 to 4 in the order of
    // TenderTakings::fields(). The repository's tenders must therefore have an entry for each of
    // its five fields, in that order.
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((row.tenders.*f.member = cents(b.tenders[i++])), ...); },
               TenderTakings::fields());
    out.registers.push_back(std::move(row));
  }
  // With no register at all the money totals are a plain 0, as an empty
  // sum always was.
  auto total = [&](const Decimal& d) { return r.registers.empty() ? Decimal(0) : cents(d); };
  const auto& t = r.totals;
  // The counts are taken as they are, while the three amounts go through total(): a variance of
  // nothing is sent as 0.00 when there are registers and as 0 when there are none.
  out.totals = {.shifts = t.shifts,
                .open_shifts = t.open_shifts,
                .unreconciled_shifts = t.unreconciled_shifts,
                .reconciled_shifts = t.reconciled_shifts,
                .expected = total(t.expected),
                .counted = total(t.counted),
                .variance = total(t.variance),
                .transactions = t.transactions};
  return to_json(out);
}

// Interest, principal and redemption value are rounded separately, each from the repository's own
// figure; none is derived from the others here.
Json report_json(const reports_repo::LoanBook& b) {
  return to_json(LoanBook{.open_count = b.open_count,
                          .principal_outstanding = cents(b.principal_outstanding),
                          .interest_outstanding = cents(b.interest_outstanding),
                          .redemption_value = cents(b.redemption_value),
                          .aging = {.current = aging_out(b.current),
                                    .overdue_1_30 = aging_out(b.overdue_1_30),
                                    .overdue_31_60 = aging_out(b.overdue_31_60),
                                    .overdue_60_plus = aging_out(b.overdue_60_plus)}});
}

Json report_json(const reports_repo::CustomerBrief& c) { return to_json(brief_out(c)); }

// Serves a filled report as well as one with empty lists, which is how form_8300 uses it to get
// the outer object before it writes the rows itself.
Json report_json(const reports_repo::Form8300& r) {
  LargeCash out{.start = to_iso(r.start), .end = to_iso(r.end), .threshold = cents(r.threshold)};
  for (const auto& rc : r.single) out.single.push_back(receipt_out(rc));
  for (const auto& p : r.aggregate) out.aggregate.push_back(payer_out(p));
  return to_json(out);
}

// Lists the transactions that the report holds. sales_tax passes it the summary and then writes
// the sale lines page by page on its own.
Json report_json(const reports_repo::SalesTaxReport& r) {
  SalesTax out{.start = to_iso(r.start), .end = to_iso(r.end), .rate = rate_shown(r.rate), .total = figures_out(r.total)};
  for (const auto& m : r.months) {
    TaxMonth month;
    // Assigns just the TaxFigures part of the month, which leaves month and label to be set below.
    // figures_out returns the base type, which cannot be assigned to a TaxMonth directly.
    static_cast<TaxFigures&>(month) = figures_out(m.figures);
    month.month = m.month;
    month.label = m.label;
    out.months.push_back(std::move(month));
  }
  for (const auto& t : r.transactions) out.transactions.push_back(tax_line_out(t));
  return to_json(out);
}

// The codes at the end of an entry are the refusals it documents: 400 where a range is read, 409
// for the journal, 403 for the large-cash report and 507 for the two CSV files, which wait for a
// turn.
Router router() {
  // One description of start and end, shared by the routes that take nothing else, so they cannot
  // drift apart. /form-8300 has its own query with the threshold, and /loan-book has none.
  const auto range = query<ReportRange>();
  return Router{
      {"GET", "/summary", summary, {.query = range, .answer = answer<RevenueSummary>()},
       "Revenue and profit summary of a period", {400}},
      {"GET", "/by-day", by_day, {.query = range, .answer = answer_list<DayFigures>()},
       "Revenue by day", {400}},
      {"GET", "/registers", registers, {.query = range, .answer = answer<RegisterSummary>()},
       "Figures by register", {400}},
      {"GET", "/accounting", accounting, {.query = range, .answer = answer<Journal>()},
       "Bookkeeping journal of a period", {400, 409}},
      {"GET", "/accounting/export.csv", accounting_csv,
       {.query = range, .answer = file_answer("text/csv"), .description = heavy_answers::described()},
       "Export the bookkeeping journal as CSV", {400, 409, 507}},
      {"GET", "/loan-book", loan_book, {.answer = answer<LoanBook>()}, "Loan book report"},
      {"GET", "/form-8300", form_8300, {.query = query<LargeCashQuery>(), .answer = answer<LargeCash>()},
       "Large-cash (Form 8300) report", {400, 403}},
      {"GET", "/sales-tax", sales_tax, {.query = range, .answer = answer<SalesTax>()},
       "Sales-tax report", {400}},
      {"GET", "/sales-tax/export.csv", sales_tax_csv,
       {.query = range, .answer = file_answer("text/csv"), .description = heavy_answers::described()},
       "Export the sales-tax report as CSV", {400, 507}},
  };
}

}  // namespace corvance::api::routers::reports
