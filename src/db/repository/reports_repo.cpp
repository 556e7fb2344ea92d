#include "db/repository/reports_repo.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "core/money_json.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/loan_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::reports_repo {

namespace {

using db::Session;

// ---- SQL. Sums run in numeric, so they are exact; a null amount counts 0.

// Sales, refunds, buys and pawns of the period in one pass, summed per
// type; refunds of a layaway transaction apart, since they reverse no sale.
// Cost is the item's unit cost times the units of the line (none or 0
// units count as one).
constexpr std::string_view kTransactionFigures = R"SQL(
  SELECT t.type,
         o.id IS NOT NULL AS layaway_refund,
         count(*) AS n,
         COALESCE(sum(t.amount), 0.00) AS amount,
         COALESCE(sum(t.tax_amount), 0.00) AS tax,
         COALESCE(sum(i.cost_basis * CASE WHEN t.quantity IS NULL OR t.quantity = 0 THEN 1
                                          ELSE t.quantity END), 0.00) AS cost
  FROM transactions t
  LEFT JOIN items i ON i.id = t.item_id AND t.type IN ('sale', 'refund')
  LEFT JOIN transactions o
    ON o.id = t.original_transaction_id AND t.type = 'refund' AND o.type = 'layaway'
  WHERE t.type IN ('sale', 'refund', 'buy', 'pawn') AND t.created_at >= $1 AND t.created_at < $2
  GROUP BY 1, 2)SQL";

// Loan events of the period with their finance split. A payment is interest
// by its payment type, or for rows from before that column by a note that
// begins "Interest". A redemption's income is what it took above the
// principal still owed (principal less paid down, as the loan stands now),
// never below zero; `returned` is null when the loan is gone, and such an
// event counts nowhere.
constexpr std::string_view kClassifiedEvents = R"SQL(
  SELECT e.occurred_at, e.event_type, x.amount, x.returned,
         CASE e.event_type
           WHEN 'renewed' THEN x.amount
           WHEN 'payment' THEN CASE WHEN x.interest THEN x.amount ELSE 0.00 END
           WHEN 'redeemed' THEN CASE WHEN x.returned IS NULL THEN 0.00
                                     ELSE GREATEST(x.amount - x.returned, 0.00) END
           ELSE 0.00 END AS income,
         x.interest
  FROM loan_events e
  LEFT JOIN loans l ON l.id = e.loan_id
  CROSS JOIN LATERAL (SELECT
      COALESCE(e.amount, 0.00) AS amount,
      CASE WHEN e.payment_type <> '' THEN e.payment_type = 'interest'
           ELSE starts_with(COALESCE(e.notes, ''), 'Interest') END AS interest,
      CASE WHEN l.id IS NULL THEN NULL
           ELSE COALESCE(l.principal, 0.00) - COALESCE(l.amount_paid, 0.00) END AS returned) x
  WHERE e.occurred_at >= $1 AND e.occurred_at < $2)SQL";

const std::string kFinanceSplit =
    "SELECT "
    "COALESCE(sum(amount) FILTER (WHERE event_type = 'renewed'), 0.00) AS renewal, "
    "COALESCE(sum(amount) FILTER (WHERE event_type = 'payment' AND interest), 0.00) AS interest, "
    "COALESCE(sum(income) FILTER (WHERE event_type = 'redeemed'), 0.00) AS redemption, "
    "COALESCE(sum(amount) FILTER (WHERE event_type = 'payment' AND NOT interest), 0.00) "
    "  + COALESCE(sum(returned) FILTER (WHERE event_type = 'redeemed'), 0.00) AS principal "
    "FROM (" + std::string(kClassifiedEvents) + ") ev";

const std::string kIncomeByDay =
    "SELECT to_char(occurred_at, 'YYYY-MM-DD') AS day, sum(income) AS income "
    "FROM (" + std::string(kClassifiedEvents) + ") ev WHERE income <> 0 GROUP BY 1";

// Layaways that ended in the period: picked up, or finished in the older
// `completed` status. Their profit is the price less the item's cost.
constexpr std::string_view kRealizedLayaways = R"SQL(
  SELECT CASE WHEN y.status = 'picked_up' THEN y.picked_up_at ELSE y.completed_at END AS realized_at,
         COALESCE(y.total_price, 0.00) - COALESCE(i.cost_basis, 0.00) AS profit
  FROM layaways y LEFT JOIN items i ON i.id = y.item_id
  WHERE (y.status = 'picked_up' AND y.picked_up_at >= $1 AND y.picked_up_at < $2)
     OR (y.status = 'completed' AND y.completed_at >= $1 AND y.completed_at < $2))SQL";

const std::string kLayawayProfit = "SELECT count(*) AS n, COALESCE(sum(profit), 0.00) AS profit "
                                   "FROM (" + std::string(kRealizedLayaways) + ") r";
const std::string kLayawayProfitByDay =
    "SELECT to_char(realized_at, 'YYYY-MM-DD') AS day, sum(profit) AS profit "
    "FROM (" + std::string(kRealizedLayaways) + ") r GROUP BY 1";

constexpr std::string_view kLayawayPayments =
    "SELECT COALESCE(sum(amount), 0.00) FROM layaway_payments WHERE paid_at >= $1 AND paid_at < $2";

// The per-day series charges one unit's cost per sale line.
constexpr std::string_view kSalesByDay = R"SQL(
  SELECT to_char(t.created_at, 'YYYY-MM-DD') AS day,
         sum(COALESCE(t.amount, 0.00) - COALESCE(t.tax_amount, 0.00)) AS proceeds,
         sum(COALESCE(i.cost_basis, 0.00)) AS cost
  FROM transactions t LEFT JOIN items i ON i.id = t.item_id
  WHERE t.type = 'sale' AND t.created_at >= $1 AND t.created_at < $2
  GROUP BY 1)SQL";

constexpr std::string_view kAllRegisters = "SELECT * FROM registers ORDER BY id";
constexpr std::string_view kSessionsOpened =
    "SELECT * FROM cash_drawer_sessions WHERE opened_at >= $1 AND opened_at < $2 "
    "ORDER BY opened_at, id";
// Takings by session, tender and type; the sign of each type is applied here
// in code from the drawer's own table.
constexpr std::string_view kSessionTakings =
    "SELECT drawer_session_id AS sid, tender_type, type, count(*) AS n, "
    "COALESCE(sum(amount), 0.00) AS total FROM transactions "
    "WHERE drawer_session_id = ANY($1::bigint[]) GROUP BY 1, 2, 3";
constexpr std::string_view kUnassignedTakings =
    "SELECT tender_type, type, count(*) AS n, COALESCE(sum(amount), 0.00) AS total "
    "FROM transactions WHERE drawer_session_id IS NULL AND created_at >= $1 AND created_at < $2 "
    "GROUP BY 1, 2";

// In pages by id: a book of thousands of loans read whole made the request
// spend half its time growing and shrinking the heap.
constexpr std::string_view kOpenLoans = "SELECT * FROM loans WHERE status IN ('open', 'renewed') ORDER BY id";

// The cash lines of the large-cash report, numbered in the order they came.
// A receipt is a line alone, or the cash lines of one ticket together (an
// empty ticket is none), named by its first line; a payer's lines are
// summed beside the receipts. The sums are the database's, in numeric.
constexpr std::string_view kCashLines =
    "WITH cash AS (SELECT id, type, amount, created_at, customer_id, NULLIF(ticket_id, '') AS ticket, "
    "row_number() OVER (ORDER BY created_at, id) AS n FROM transactions "
    "WHERE type = ANY($3::transactiontype[]) AND tender_type = 'cash' AND created_at >= $1 AND created_at < $2) ";
// A payer as its brief reads it, from the customers row joined as `cu`.
constexpr std::string_view kPayerColumns =
    "cu.id AS payer_id, cu.first_name, cu.last_name, cu.address, cu.city, cu.state, cu.zip_code, cu.id_type, "
    "cu.id_number, cu.is_system ";
// Receipts above the threshold ($4), in the order of their first lines.
const std::string kLargeReceipts =
    std::string(kCashLines) +
    ", receipts AS (SELECT min(n) AS first, COALESCE(sum(amount), 0.00) AS amount FROM cash "
    "GROUP BY ticket, CASE WHEN ticket IS NULL THEN id END) "
    "SELECT c.id, c.type, c.created_at, r.amount, " + std::string(kPayerColumns) +
    "FROM receipts r JOIN cash c ON c.n = r.first LEFT JOIN customers cu ON cu.id = c.customer_id "
    "WHERE r.amount > $4::numeric ORDER BY r.first";
// Payers above the threshold, largest first, those of equal totals in the
// order they first paid; the walk-in customer is many people and is left
// out, a payer with no customers row is not.
const std::string kLargePayers =
    std::string(kCashLines) + "SELECT COALESCE(sum(c.amount), 0.00) AS total, count(*) AS n, " +
    std::string(kPayerColumns) +
    "FROM cash c LEFT JOIN customers cu ON cu.id = c.customer_id WHERE cu.is_system IS NOT TRUE "
    "GROUP BY c.customer_id, cu.id HAVING COALESCE(sum(c.amount), 0.00) > $4::numeric "
    "ORDER BY total DESC, min(c.n)";

constexpr std::string_view kSaleLines = R"SQL(
  SELECT t.id, t.created_at, t.amount, t.tax_amount, t.tax_exempt, t.tax_exempt_reason,
         t.tax_eaten, c.first_name, c.last_name, c.id AS customer_found, i.description,
         i.id AS item_found
  FROM transactions t
  LEFT JOIN customers c ON c.id = t.customer_id
  LEFT JOIN items i ON i.id = t.item_id
  WHERE t.type = 'sale' AND t.created_at >= $1 AND t.created_at < $2
  ORDER BY t.created_at, t.id)SQL";

// ---- helpers

Decimal or_zero(const std::optional<Decimal>& v) { return v ? *v : ZERO; }

// A report read in more than one statement reads one view of the
// database: a session with no transaction open yet opens it repeatable
// read (a given one in a transaction keeps its own).
void one_view(Session& s) {
  if (!s.in_transaction()) s.defer("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {});
}
// A money figure of an answer: a number to the cent.
Json num(const Decimal& d) { return money::json_amount(d); }

std::string month_key(int y, unsigned m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", y, m);
  return buf;
}

std::string cash_in_types() {
  std::string out = "{";
  for (std::size_t i = 0; i < CASH_IN_TYPES.size(); ++i) {
    if (i) out += ',';
    out += to_string(CASH_IN_TYPES[i]);
  }
  return out + "}";
}

// ---- register report pieces

// One grouped row of takings into a register's row: `n` transactions of
// one type and tender.
void take(RegisterRow& b, const db::Row& r) {
  const auto tender = r["tender_type"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
  b.tenders[static_cast<std::size_t>(tender)] +=
      r["total"].decimal() * Decimal(drawer_repo::cash_sign(r["type"].as_enum<db::TransactionType>()));
  b.transactions += r["n"].int64();
}

// The buckets of one register summary, created on first use, in that order.
class RegisterRows {
 public:
  explicit RegisterRows(std::vector<db::Register> registers) : registers_(std::move(registers)) {}

  RegisterRow& bucket(std::optional<long long> rid) {
    for (auto& b : buckets_)
      if (b.register_id == rid) return b;
    RegisterRow b{.register_id = rid};
    auto reg = std::find_if(registers_.begin(), registers_.end(),
                            [&](const db::Register& r) { return rid && r.id == *rid; });
    if (reg != registers_.end()) {
      b.register_name = reg->name;
      b.active = reg->active.value_or(false);
    } else {
      b.register_name = rid ? "Register " + std::to_string(*rid) : "Unassigned";
    }
    buckets_.push_back(std::move(b));
    return buckets_.back();
  }

  // Registers by ascending id, the unassigned bucket last.
  std::vector<RegisterRow> sorted() const {
    std::vector<RegisterRow> out(buckets_.begin(), buckets_.end());
    std::stable_sort(out.begin(), out.end(), [](const RegisterRow& a, const RegisterRow& b) {
      return std::pair(!a.register_id, a.register_id.value_or(0)) <
             std::pair(!b.register_id, b.register_id.value_or(0));
    });
    return out;
  }

 private:
  std::vector<db::Register> registers_;
  std::vector<RegisterRow> buckets_;  // few: one per register seen
};

}  // namespace

std::pair<Timestamp, Timestamp> _day_bounds(Date start, Date end) {
  return {Timestamp(std::chrono::sys_days(start)),
          Timestamp(std::chrono::sys_days(end) + std::chrono::days(1))};
}

std::vector<std::pair<int, unsigned>> _month_seq(Date start, Date end) {
  std::vector<std::pair<int, unsigned>> seq;
  int y = int(start.year());
  unsigned m = unsigned(start.month());
  const std::pair<int, unsigned> last{int(end.year()), unsigned(end.month())};
  while (std::pair(y, m) <= last) {
    seq.emplace_back(y, m);
    if (++m > 12) {
      m = 1;
      ++y;
    }
  }
  return seq;
}

void TaxFigures::add(const Decimal& base, const Decimal& tax, bool exempt, bool eaten) {
  gross_sales += base;
  (exempt ? exempt_sales : taxable_sales) += base;
  (eaten ? tax_eaten : tax_collected) += tax;
  tax_owed += tax;
  ++count;
}

CustomerBrief _customer_brief(const std::optional<db::Customer>& c) {
  if (!c) return {};
  std::string address;
  for (const auto* part : {&c->address, &c->city, &c->state, &c->zip_code}) {
    if (!*part || (*part)->empty()) continue;
    if (!address.empty()) address += ", ";
    address += **part;
  }
  return {.id = c->id,
          .name = c->first_name + " " + c->last_name,
          .address = address.empty() ? std::nullopt : std::optional(address),
          .id_type = c->id_type ? std::optional(std::string(to_string(*c->id_type))) : std::nullopt,
          .id_number = c->id_number,
          .is_walkin = c->is_system,
          .has_id = c->id_type && c->id_number && !c->id_number->empty()};
}

Decimal _settings_rate(Session& db) {
  Decimal rate = ZERO;
  try {
    // In a savepoint, so a failed read leaves the report's session usable.
    db::with_savepoint(db, [&] { rate = settings_repo::sales_tax_rate(&db); });
  } catch (const std::exception&) {
    rate = ZERO;
  }
  return rate;
}

RevenueSummary revenue_summary(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    RevenueSummary out;
    out.start = start;
    out.end = end;

    Decimal proceeds = ZERO, tax = ZERO, cost = ZERO, buys = ZERO, pawns = ZERO, refunds = ZERO;
    for (db::Row r : s.exec(kTransactionFigures, from, to)) {
      const auto type = r["type"].as_enum<db::TransactionType>();
      const long long n = r["n"].int64();
      const Decimal amount = r["amount"].decimal(), line_tax = r["tax"].decimal();
      int sale_sign = 0;
      if (type == db::TransactionType::sale) {
        out.sales.count += n;
        sale_sign = 1;
      } else if (type == db::TransactionType::refund) {
        out.cash_out.refund_count += n;
        refunds += amount;
        if (!r["layaway_refund"].boolean()) sale_sign = -1;
      } else if (type == db::TransactionType::buy) {
        out.cash_out.buy_count += n;
        buys += amount;
      } else {
        out.cash_out.pawn_count += n;
        pawns += amount;
      }
      if (sale_sign) {
        proceeds += Decimal(sale_sign) * (amount - line_tax);
        tax += Decimal(sale_sign) * line_tax;
        cost += Decimal(sale_sign) * r["cost"].decimal();
      }
    }
    const Decimal sales_profit = proceeds - cost;
    out.sales.proceeds = proceeds;
    out.sales.cost_basis = cost;
    out.sales.profit = sales_profit;
    out.sales.tax_collected = tax;
    out.cash_out.buy_spend = buys;
    out.cash_out.pawn_disbursed = pawns;
    out.cash_out.refunds_paid = refunds;

    // Rows point into their results, which must outlive them.
    const db::Result fr = s.exec(kFinanceSplit, from, to);
    const db::Row f = fr.at(0);
    const Decimal renewal = f["renewal"].decimal(), interest = f["interest"].decimal(),
                  redemption = f["redemption"].decimal();
    const Decimal finance = renewal + interest + redemption;
    out.finance_income = {.renewal = renewal,
                          .interest_payment = interest,
                          .redemption = redemption,
                          .total = finance};
    out.principal_repaid = f["principal"].decimal();

    const db::Result yr = s.exec(kLayawayProfit, from, to);
    const db::Row y = yr.at(0);
    const Decimal layaway_profit = y["profit"].decimal();
    out.layaway = {.payments_collected = s.exec(kLayawayPayments, from, to).at(0)[0].decimal(),
                   .completed_count = y["n"].int64(),
                   .completed_profit = layaway_profit};

    out.gross_profit = sales_profit + finance + layaway_profit;
    return out;
  });
}

Json to_json(const RevenueSummary& r) {
  return Json{
      {"start", to_iso(r.start)},
      {"end", to_iso(r.end)},
      {"gross_profit", num(r.gross_profit)},
      {"sales",
       {{"count", r.sales.count},
        {"proceeds", num(r.sales.proceeds)},
        {"cost_basis", num(r.sales.cost_basis)},
        {"profit", num(r.sales.profit)},
        {"tax_collected", num(r.sales.tax_collected)}}},
      {"finance_income",
       {{"renewal", num(r.finance_income.renewal)},
        {"interest_payment", num(r.finance_income.interest_payment)},
        {"redemption", num(r.finance_income.redemption)},
        {"total", num(r.finance_income.total)}}},
      {"layaway",
       {{"payments_collected", num(r.layaway.payments_collected)},
        {"completed_count", r.layaway.completed_count},
        {"completed_profit", num(r.layaway.completed_profit)}}},
      {"cash_out",
       {{"buy_count", r.cash_out.buy_count},
        {"buy_spend", num(r.cash_out.buy_spend)},
        {"pawn_count", r.cash_out.pawn_count},
        {"pawn_disbursed", num(r.cash_out.pawn_disbursed)},
        {"refund_count", r.cash_out.refund_count},
        {"refunds_paid", num(r.cash_out.refunds_paid)}}},
      {"principal_repaid", num(r.principal_repaid)}};
}

std::vector<DayFigures> revenue_by_day(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    std::vector<DayFigures> days;
    std::map<std::string, std::size_t> index;
    for (auto d = std::chrono::sys_days(start); d <= std::chrono::sys_days(end); d += std::chrono::days(1)) {
      index.emplace(to_iso(Date(d)), days.size());
      days.push_back({.date = to_iso(Date(d))});
    }
    // Adds into the day's row; a day outside the series is left alone.
    auto bump = [&](const std::string& day, const Decimal& proceeds, const Decimal& income,
                    const Decimal& profit) {
      auto it = index.find(day);
      if (it == index.end()) return;
      DayFigures& row = days[it->second];
      row.sales_proceeds += proceeds;
      row.finance_income += income;
      row.gross_profit += profit;
    };

    for (db::Row r : s.exec(kSalesByDay, from, to)) {
      const Decimal proceeds = r["proceeds"].decimal();
      bump(r["day"].text(), proceeds, ZERO, proceeds - r["cost"].decimal());
    }
    for (db::Row r : s.exec(kIncomeByDay, from, to)) {
      const Decimal income = r["income"].decimal();
      bump(r["day"].text(), ZERO, income, income);
    }
    for (db::Row r : s.exec(kLayawayProfitByDay, from, to))
      bump(r["day"].text(), ZERO, ZERO, r["profit"].decimal());

    return days;
  });
}

RegisterSummary register_summary(Date start, Date end, Session* db, const db::PageHold& hold) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    RegisterRows buckets(db::read_rows<db::Register>(s.exec(kAllRegisters)));
    // A year of shifts a page at a time, each page's takings asked at once:
    // only the buckets' running figures are kept.
    db::each_page<db::CashDrawerSession>(
        s, kSessionsOpened, {db::to_param(from), db::to_param(to)}, hold,
        [&](const std::vector<db::CashDrawerSession>& sessions) {
          std::set<long long> ids;
          for (const auto& ses : sessions) ids.insert(ses.id);
          std::map<long long, std::vector<std::size_t>> takings_of;  // session id -> result rows
          const db::Result takings = s.exec(kSessionTakings, db::id_array(ids));
          for (std::size_t i = 0; i < takings.size(); ++i) takings_of[takings[i]["sid"].int64()].push_back(i);

          for (const auto& ses : sessions) {
            RegisterRow& b = buckets.bucket(ses.register_id);
            ++b.shifts;
            b.opening_float += ses.opening_amount;
            std::optional<Decimal> expected;
            if (!ses.closed_at) {
              ++b.open_shifts;
              expected = drawer_repo::expected_cash(ses, s);
            } else {
              expected = ses.expected_amount ? *ses.expected_amount : drawer_repo::expected_cash(ses, s);
            }
            b.expected += or_zero(expected);
            if (ses.closed_at && !ses.closing_amount) {
              ++b.unreconciled_shifts;
            } else if (ses.closing_amount) {
              ++b.reconciled_shifts;
              b.counted += *ses.closing_amount;
              b.variance += *ses.closing_amount - or_zero(expected);
            }
            for (std::size_t i : takings_of[ses.id]) take(b, takings[i]);
          }
        });

    const db::Result unassigned = s.exec(kUnassignedTakings, from, to);
    if (!unassigned.empty()) {
      RegisterRow& b = buckets.bucket(std::nullopt);
      for (db::Row r : unassigned) take(b, r);
    }

    RegisterSummary out{.start = start, .end = end, .registers = buckets.sorted()};
    RegisterTotals& t = out.totals;
    for (const auto& b : out.registers) {
      t.shifts += b.shifts;
      t.open_shifts += b.open_shifts;
      t.unreconciled_shifts += b.unreconciled_shifts;
      t.reconciled_shifts += b.reconciled_shifts;
      t.transactions += b.transactions;
      t.expected += b.expected;
      t.counted += b.counted;
      t.variance += b.variance;
    }
    return out;
  });
}

LoanBook loan_book(Session* db, const db::PageHold& hold) {
  return db::with_session(db, [&](Session& s) {
    const Timestamp now = utc_now();
    LoanBook book;
    auto add = [&](const db::Loan& loan) {
      const Decimal balance = loan_repo::loan_balance(loan);
      const Decimal redeem = loan_repo::calculate_redemption_amount(loan);
      book.principal_outstanding += balance;
      book.redemption_value += redeem;
      book.interest_outstanding += redeem - balance;
      AgingBucket* bucket = &book.current;
      if (loan.due_at < now) {
        // Whole 24-hour periods past due.
        const auto days = std::chrono::floor<std::chrono::days>(now - loan.due_at).count();
        bucket = days <= 30 ? &book.overdue_1_30 : days <= 60 ? &book.overdue_31_60 : &book.overdue_60_plus;
      }
      ++bucket->count;
      bucket->balance += balance;
      ++book.open_count;
    };
    // A page at a time, sized by the rows' text (a loan's free texts at
    // their longest make a thousand of them large).
    db::each_row<db::Loan>(s, kOpenLoans, {}, hold, add);
    return book;
  });
}

Json to_json(const LoanBook& b) {
  auto bucket = [](const AgingBucket& a) { return Json{{"count", a.count}, {"balance", num(a.balance)}}; };
  return Json{{"open_count", b.open_count},
              {"principal_outstanding", num(b.principal_outstanding)},
              {"interest_outstanding", num(b.interest_outstanding)},
              {"redemption_value", num(b.redemption_value)},
              {"aging",
               {{"current", bucket(b.current)},
                {"overdue_1_30", bucket(b.overdue_1_30)},
                {"overdue_31_60", bucket(b.overdue_31_60)},
                {"overdue_60_plus", bucket(b.overdue_60_plus)}}}};
}

namespace {

// The payer's customers row as the brief reads it, when there is one.
std::optional<db::Customer> payer_of(const db::Row& r) {
  if (r["payer_id"].is_null()) return std::nullopt;
  return db::Customer{.id = r["payer_id"].int64(),
                      .first_name = r["first_name"].text(),
                      .last_name = r["last_name"].text(),
                      .address = r["address"].opt_str(),
                      .city = r["city"].opt_str(),
                      .state = r["state"].opt_str(),
                      .zip_code = r["zip_code"].opt_str(),
                      .id_type = r["id_type"].opt_enum<db::IDType>(),
                      .id_number = r["id_number"].opt_str(),
                      .is_system = r["is_system"].opt_bool().value_or(false)};
}

}  // namespace

// Rows of kLargeReceipts and kLargePayers, for db::each_row.
void from_row(const db::Row& r, CashReceipt& out) {
  out = {.transaction_id = r["id"].int64(),
         .date = r["created_at"].timestamp(),
         .type = r["type"].text(),
         .amount = r["amount"].decimal(),
         .customer = _customer_brief(payer_of(r))};
}
void from_row(const db::Row& r, CashPayer& out) {
  out = {.customer = _customer_brief(payer_of(r)), .total = r["total"].decimal(), .transaction_count = r["n"].int64()};
}

namespace {

db::Params large_cash_params(Date start, Date end, const Decimal& threshold) {
  const auto [from, to] = _day_bounds(start, end);
  return {db::to_param(from), db::to_param(to), db::to_param(cash_in_types()), db::to_param(threshold)};
}

}  // namespace

void large_cash_receipts(Date start, Date end, const Decimal& threshold, const db::EachRow<CashReceipt>& each,
                         Session& db) {
  one_view(db);
  db::each_row<CashReceipt>(db, kLargeReceipts, large_cash_params(start, end, threshold), each.hold, each.row);
}

void large_cash_payers(Date start, Date end, const Decimal& threshold, const db::EachRow<CashPayer>& each,
                       Session& db) {
  one_view(db);
  db::each_row<CashPayer>(db, kLargePayers, large_cash_params(start, end, threshold), each.hold, each.row);
}

Form8300 form_8300(Date start, Date end, const Decimal& threshold, Session* db) {
  Form8300 out{.start = start, .end = end, .threshold = threshold};
  db::with_session(db, [&](Session& s) {
    large_cash_receipts(start, end, threshold, {.row = [&](const CashReceipt& r) { out.single.push_back(r); }}, s);
    large_cash_payers(start, end, threshold, {.row = [&](const CashPayer& p) { out.aggregate.push_back(p); }}, s);
  });
  return out;
}

namespace {

// One sale line of kSaleLines as the report takes it.
TaxLine tax_line(db::Row r) {
  TaxLine line{.id = r["id"].int64(), .date = r["created_at"].opt_timestamp()};
  const std::optional<Decimal> stored_tax = r["tax_amount"].opt_decimal();
  line.tax = stored_tax && !stored_tax->is_zero() ? *stored_tax : ZERO;
  line.amount = or_zero(r["amount"].opt_decimal());
  line.base = line.amount - line.tax;
  line.exempt = r["tax_exempt"].opt_bool().value_or(false);
  line.eaten = r["tax_eaten"].opt_bool().value_or(false);
  if (line.date) {
    const Date d = utc_date(*line.date);
    line.month = month_key(int(d.year()), unsigned(d.month()));
  }
  if (!r["customer_found"].is_null()) line.customer_name = r["first_name"].text() + " " + r["last_name"].text();
  if (!r["item_found"].is_null()) line.item_description = r["description"].text();
  if (!r["tax_exempt_reason"].is_null()) line.exempt_reason = r["tax_exempt_reason"].text();
  return line;
}

// The figures of the range, the lines added one at a time.
class TaxTotals {
 public:
  TaxTotals(Date start, Date end) : start_(start), end_(end) {
    for (const auto& ym : _month_seq(start, end)) months_.emplace(ym, TaxFigures{});
  }
  void add(const TaxLine& line) {
    if (line.date) {
      const Date d = utc_date(*line.date);
      months_[{int(d.year()), unsigned(d.month())}].add(line.base, line.tax, line.exempt, line.eaten);
    }
    total_.add(line.base, line.tax, line.exempt, line.eaten);
  }
  SalesTaxReport report(Session& s) const {
    SalesTaxReport out{.start = start_, .end = end_};
    for (const auto& [ym, b] : months_)
      out.months.push_back({.month = month_key(ym.first, ym.second),
                            .label = std::string(MONTH_LABEL[ym.second]) + " " + std::to_string(ym.first),
                            .figures = b});
    out.total = total_;
    out.rate = _settings_rate(s);
    return out;
  }

 private:
  Date start_, end_;
  std::map<std::pair<int, unsigned>, TaxFigures> months_;
  TaxFigures total_;
};

}  // namespace

SalesTaxReport sales_tax_report(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    TaxTotals totals(start, end);
    std::vector<TaxLine> lines;
    db::RowPages pages(s, kSaleLines, {db::to_param(from), db::to_param(to)});
    for (const db::Result* page = &pages.next(); !page->empty(); page = &pages.next())
      for (db::Row r : *page) {
        lines.push_back(tax_line(r));
        totals.add(lines.back());
      }
    SalesTaxReport out = totals.report(s);
    out.transactions = std::move(lines);
    return out;
  });
}

SalesTaxPages::SalesTaxPages(Date start, Date end, std::shared_ptr<db::Snapshot> snapshot, db::PageHold hold)
    : start_(start), end_(end), snapshot_(std::move(snapshot)), hold_(std::move(hold)) {}

SalesTaxPages::~SalesTaxPages() = default;

db::Params SalesTaxPages::params() const {
  const auto [from, to] = _day_bounds(start_, end_);
  return {db::to_param(from), db::to_param(to)};
}

SalesTaxReport SalesTaxPages::summary() {
  TaxTotals totals(start_, end_);
  db::RowPages all(snapshot_->session(), kSaleLines, params(), hold_);
  for (const db::Result* page = &all.next(); !page->empty(); page = &all.next())
    for (db::Row r : *page) totals.add(tax_line(r));
  return totals.report(snapshot_->session());
}

bool SalesTaxPages::next(std::vector<TaxLine>& page) {
  if (!lines_) lines_ = std::make_unique<db::RowPages>(snapshot_->session(), kSaleLines, params(), hold_);
  const db::Result& rows = lines_->next();
  for (db::Row r : rows) page.push_back(tax_line(r));
  return !rows.empty();
}

}  // namespace corvance::reports_repo
