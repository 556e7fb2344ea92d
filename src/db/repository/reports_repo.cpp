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
constexpr std::string_view kOpenLoans =
    "SELECT * FROM loans WHERE status IN ('open', 'renewed') AND id > $1 ORDER BY id LIMIT 1000";

constexpr std::string_view kCashReceipts =
    "SELECT id, type, amount, created_at, customer_id, ticket_id FROM transactions "
    "WHERE type = ANY($3::transactiontype[]) AND tender_type = 'cash' "
    "AND created_at >= $1 AND created_at < $2 ORDER BY created_at, id";
constexpr std::string_view kCustomersByIds =
    "SELECT * FROM customers WHERE id = ANY($1::bigint[])";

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
// A money figure of an answer: a number to the cent.
Json num(const Decimal& d) { return money::json_amount(d); }

std::string month_key(int y, unsigned m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", y, m);
  return buf;
}

std::string cash_in_types() {
  std::string out = "{";
  for (std::size_t i = 0; i < _CASH_IN_TYPES.size(); ++i) {
    if (i) out += ',';
    out += to_string(_CASH_IN_TYPES[i]);
  }
  return out + "}";
}

// ---- register report pieces

constexpr std::size_t kTenders = EnumInfo<db::TenderType>::names.size();

struct RegisterBucket {
  std::optional<long long> register_id = std::nullopt;
  std::string register_name = {};
  std::optional<bool> active = std::nullopt;
  long long shifts = 0, open_shifts = 0, unreconciled_shifts = 0, reconciled_shifts = 0;
  Decimal opening_float = ZERO, expected = ZERO, counted = ZERO, variance = ZERO;
  std::array<Decimal, kTenders> tenders = {ZERO, ZERO, ZERO, ZERO, ZERO};
  long long transactions = 0;

  // One grouped row of takings: `n` transactions of one type and tender.
  void take(const db::Row& r) {
    const auto tender = r["tender_type"].opt_enum<db::TenderType>().value_or(db::TenderType::cash);
    tenders[static_cast<std::size_t>(tender)] +=
        r["total"].decimal() * Decimal(drawer_repo::cash_sign(r["type"].as_enum<db::TransactionType>()));
    transactions += r["n"].int64();
  }
};

// The buckets of one register summary, created on first use, in that order.
class RegisterBuckets {
 public:
  explicit RegisterBuckets(std::vector<db::Register> registers) : registers_(std::move(registers)) {}

  RegisterBucket& bucket(std::optional<long long> rid) {
    for (auto& b : buckets_)
      if (b.register_id == rid) return b;
    RegisterBucket b{.register_id = rid};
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
  std::vector<RegisterBucket> sorted() const {
    std::vector<RegisterBucket> out(buckets_.begin(), buckets_.end());
    std::stable_sort(out.begin(), out.end(), [](const RegisterBucket& a, const RegisterBucket& b) {
      return std::pair(!a.register_id, a.register_id.value_or(0)) <
             std::pair(!b.register_id, b.register_id.value_or(0));
    });
    return out;
  }

 private:
  std::vector<db::Register> registers_;
  std::vector<RegisterBucket> buckets_;  // few: one per register seen
};

Json register_row(const RegisterBucket& b) {
  Json tenders = Json::object();
  for (std::size_t i = 0; i < kTenders; ++i)
    tenders[std::string(EnumInfo<db::TenderType>::names[i])] = num(b.tenders[i]);
  return Json{{"register_id", b.register_id ? Json(*b.register_id) : Json(nullptr)},
              {"register_name", b.register_name},
              {"active", b.active ? Json(*b.active) : Json(nullptr)},
              {"shifts", b.shifts},
              {"open_shifts", b.open_shifts},
              {"unreconciled_shifts", b.unreconciled_shifts},
              {"reconciled_shifts", b.reconciled_shifts},
              {"opening_float", num(b.opening_float)},
              {"expected", num(b.expected)},
              {"counted", num(b.counted)},
              {"variance", num(b.variance)},
              {"tenders", tenders},
              {"transactions", b.transactions}};
}

// ---- sales-tax pieces

struct MonthBucket {
  Decimal gross_sales = ZERO, taxable_sales = ZERO, exempt_sales = ZERO;
  Decimal tax_collected = ZERO, tax_eaten = ZERO, tax_owed = ZERO;
  long long count = 0;

  void add(const Decimal& base, const Decimal& tax, bool exempt, bool eaten) {
    gross_sales += base;
    (exempt ? exempt_sales : taxable_sales) += base;
    (eaten ? tax_eaten : tax_collected) += tax;
    tax_owed += tax;
    ++count;
  }
};

MonthBucket blank() { return {}; }

Json out(const MonthBucket& b) {
  return Json{{"gross_sales", num(b.gross_sales)},   {"taxable_sales", num(b.taxable_sales)},
              {"exempt_sales", num(b.exempt_sales)}, {"tax_collected", num(b.tax_collected)},
              {"tax_eaten", num(b.tax_eaten)},       {"tax_owed", num(b.tax_owed)},
              {"count", b.count}};
}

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

Json _customer_brief(const std::optional<db::Customer>& c) {
  if (!c) return Json{{"id", nullptr}, {"name", nullptr}, {"has_id", false}};
  std::string address;
  for (const auto* part : {&c->address, &c->city, &c->state, &c->zip_code}) {
    if (!*part || (*part)->empty()) continue;
    if (!address.empty()) address += ", ";
    address += **part;
  }
  const bool has_id = c->id_type && c->id_number && !c->id_number->empty();
  return Json{{"id", c->id},
              {"name", c->first_name + " " + c->last_name},
              {"address", address.empty() ? Json(nullptr) : Json(address)},
              {"id_type", c->id_type ? Json(std::string(to_string(*c->id_type))) : Json(nullptr)},
              {"id_number", c->id_number ? Json(*c->id_number) : Json(nullptr)},
              {"is_walkin", c->is_system},
              {"has_id", has_id}};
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

Json revenue_by_day(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    struct DayRow {
      std::string date;
      Decimal sales_proceeds = ZERO, finance_income = ZERO, gross_profit = ZERO;
    };
    std::vector<DayRow> days;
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
      DayRow& row = days[it->second];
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

    Json out = Json::array();
    for (const auto& d : days)
      out.push_back(Json{{"date", d.date},
                         {"sales_proceeds", num(d.sales_proceeds)},
                         {"finance_income", num(d.finance_income)},
                         {"gross_profit", num(d.gross_profit)}});
    return out;
  });
}

Json register_summary(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    RegisterBuckets buckets(db::read_rows<db::Register>(s.exec(kAllRegisters)));
    const auto sessions = db::read_rows<db::CashDrawerSession>(s.exec(kSessionsOpened, from, to));

    std::set<long long> ids;
    for (const auto& ses : sessions) ids.insert(ses.id);
    std::map<long long, std::vector<std::size_t>> takings_of;  // session id -> result rows
    const db::Result takings = sessions.empty() ? db::Result{}
                                                : s.exec(kSessionTakings, db::id_array(ids));
    for (std::size_t i = 0; i < takings.size(); ++i)
      takings_of[takings[i]["sid"].int64()].push_back(i);

    for (const auto& ses : sessions) {
      RegisterBucket& b = buckets.bucket(ses.register_id);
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
      for (std::size_t i : takings_of[ses.id]) b.take(takings[i]);
    }

    const db::Result unassigned = s.exec(kUnassignedTakings, from, to);
    if (!unassigned.empty()) {
      RegisterBucket& b = buckets.bucket(std::nullopt);
      for (db::Row r : unassigned) b.take(r);
    }

    Json rows = Json::array();
    long long shifts = 0, open = 0, unreconciled = 0, reconciled = 0, transactions = 0;
    Decimal expected = ZERO, counted = ZERO, variance = ZERO;
    for (const auto& b : buckets.sorted()) {
      rows.push_back(register_row(b));
      shifts += b.shifts;
      open += b.open_shifts;
      unreconciled += b.unreconciled_shifts;
      reconciled += b.reconciled_shifts;
      transactions += b.transactions;
      // Summed as exact decimals, not as the rows' floats.
      expected += b.expected;
      counted += b.counted;
      variance += b.variance;
    }
    auto money_total = [&](const Decimal& d) { return rows.empty() ? Json(0) : num(d); };
    Json totals{{"shifts", shifts},
                {"open_shifts", open},
                {"unreconciled_shifts", unreconciled},
                {"reconciled_shifts", reconciled},
                {"expected", money_total(expected)},
                {"counted", money_total(counted)},
                {"variance", money_total(variance)},
                {"transactions", transactions}};
    return Json{{"start", to_iso(start)}, {"end", to_iso(end)}, {"registers", rows}, {"totals", totals}};
  });
}

Json loan_book(Session* db) {
  return db::with_session(db, [&](Session& s) {
    const Timestamp now = utc_now();
    long long open_count = 0;
    Decimal principal = ZERO, redemption = ZERO, interest = ZERO;
    struct Bucket {
      const char* name;
      long long count = 0;
      Decimal balance = ZERO;
    };
    std::array<Bucket, 4> aging = {Bucket{"current"}, Bucket{"overdue_1_30"},
                                   Bucket{"overdue_31_60"}, Bucket{"overdue_60_plus"}};
    auto add = [&](const db::Loan& loan) {
      const Decimal balance = loan_repo::loan_balance(loan);
      const Decimal redeem = loan_repo::calculate_redemption_amount(loan);
      principal += balance;
      redemption += redeem;
      interest += redeem - balance;
      std::size_t bucket = 0;
      if (loan.due_at < now) {
        // Whole 24-hour periods past due.
        const auto days = std::chrono::floor<std::chrono::days>(now - loan.due_at).count();
        bucket = days <= 30 ? 1 : days <= 60 ? 2 : 3;
      }
      ++aging[bucket].count;
      aging[bucket].balance += balance;
      ++open_count;
    };
    for (long long after = 0;;) {
      const db::Result page = s.exec(kOpenLoans, after);
      if (page.empty()) break;
      for (db::Row row : page) {
        const auto loan = db::read_row<db::Loan>(row);
        after = loan.id;
        add(loan);
      }
    }
    Json buckets = Json::object();
    for (const auto& b : aging) buckets[b.name] = Json{{"count", b.count}, {"balance", num(b.balance)}};
    return Json{{"open_count", open_count},
                {"principal_outstanding", num(principal)},
                {"interest_outstanding", num(interest)},
                {"redemption_value", num(redemption)},
                {"aging", buckets}};
  });
}

Json form_8300(Date start, Date end, const Decimal& threshold, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    const db::Result rows = s.exec(kCashReceipts, from, to, cash_in_types());

    std::map<long long, db::Customer> customers;
    std::set<long long> payer_ids;
    for (db::Row r : rows) payer_ids.insert(r["customer_id"].int64());
    if (!payer_ids.empty())
      for (auto& c : db::read_rows<db::Customer>(s.exec(kCustomersByIds, db::id_array(payer_ids))))
        customers.emplace(c.id, std::move(c));
    auto customer_of = [&](long long id) -> std::optional<db::Customer> {
      auto it = customers.find(id);
      return it == customers.end() ? std::nullopt : std::optional(it->second);
    };

    // A receipt: one row, or the cash lines of one ticket together, so a
    // large sale rung up as several small lines is not missed.
    struct Receipt {
      long long transaction_id;
      Timestamp date;
      std::string type;
      Decimal amount;
      long long customer_id;
    };
    std::vector<Receipt> receipts;
    std::map<std::string, std::size_t> ticket_receipt;
    struct Payer {
      long long customer_id;
      Decimal total = ZERO;
      long long count = 0;
    };
    std::vector<Payer> payers;
    std::map<long long, std::size_t> payer_index;

    for (db::Row r : rows) {
      const Decimal amount = or_zero(r["amount"].opt_decimal());
      const long long cid = r["customer_id"].int64();
      auto [pit, new_payer] = payer_index.emplace(cid, payers.size());
      if (new_payer) payers.push_back({.customer_id = cid});
      payers[pit->second].total += amount;
      ++payers[pit->second].count;

      const auto ticket = r["ticket_id"].opt_str();
      if (ticket && !ticket->empty()) {
        auto [tit, new_ticket] = ticket_receipt.emplace(*ticket, receipts.size());
        if (!new_ticket) {
          receipts[tit->second].amount += amount;
          continue;
        }
      }
      receipts.push_back({.transaction_id = r["id"].int64(),
                          .date = r["created_at"].timestamp(),
                          .type = r["type"].text(),
                          .amount = amount,
                          .customer_id = cid});
    }

    Json single = Json::array();
    for (const auto& rc : receipts) {
      if (!(rc.amount > threshold)) continue;
      single.push_back(Json{{"transaction_id", rc.transaction_id},
                            {"date", to_iso(rc.date)},
                            {"type", rc.type},
                            {"amount", num(rc.amount)},
                            {"customer", _customer_brief(customer_of(rc.customer_id))}});
    }

    std::vector<const Payer*> over;
    for (const auto& p : payers) {
      const auto c = customer_of(p.customer_id);
      if (c && c->is_system) continue;  // the walk-in customer is many people
      if (p.total > threshold) over.push_back(&p);
    }
    std::stable_sort(over.begin(), over.end(),
                     [](const Payer* a, const Payer* b) { return a->total > b->total; });
    Json aggregate = Json::array();
    for (const Payer* p : over)
      aggregate.push_back(Json{{"customer", _customer_brief(customer_of(p->customer_id))},
                               {"total", num(p->total)},
                               {"transaction_count", p->count}});

    return Json{{"start", to_iso(start)},
                {"end", to_iso(end)},
                {"threshold", num(threshold)},
                {"single", single},
                {"aggregate", aggregate}};
  });
}

Json sales_tax_report(Date start, Date end, Session* db) {
  const auto [from, to] = _day_bounds(start, end);
  return db::with_session(db, [&, from = from, to = to](Session& s) {
    std::map<std::pair<int, unsigned>, MonthBucket> months;
    for (const auto& ym : _month_seq(start, end)) months.emplace(ym, blank());
    MonthBucket total = blank();

    Json lines = Json::array();
    for (db::Row r : s.exec(kSaleLines, from, to)) {
      const auto created = r["created_at"].opt_timestamp();
      const std::optional<Decimal> stored_tax = r["tax_amount"].opt_decimal();
      const Decimal tax = stored_tax && !stored_tax->is_zero() ? *stored_tax : ZERO;
      const Decimal amount = or_zero(r["amount"].opt_decimal());
      const Decimal base = amount - tax;
      const bool exempt = r["tax_exempt"].opt_bool().value_or(false);
      const bool eaten = r["tax_eaten"].opt_bool().value_or(false);
      Json month = nullptr;
      if (created) {
        const Date d = utc_date(*created);
        const std::pair<int, unsigned> key{int(d.year()), unsigned(d.month())};
        months[key].add(base, tax, exempt, eaten);
        month = month_key(key.first, key.second);
      }
      total.add(base, tax, exempt, eaten);
      lines.push_back(Json{
          {"id", r["id"].int64()},
          {"date", created ? Json(to_iso(*created)) : Json(nullptr)},
          {"month", month},
          {"customer_name", r["customer_found"].is_null()
                                ? Json(nullptr)
                                : Json(r["first_name"].text() + " " + r["last_name"].text())},
          {"item_description",
           r["item_found"].is_null() ? Json(nullptr) : Json(r["description"].text())},
          {"amount", num(amount)},
          {"base", num(base)},
          {"tax", num(tax)},
          {"exempt", exempt},
          {"exempt_reason", r["tax_exempt_reason"].is_null() ? Json(nullptr)
                                                             : Json(r["tax_exempt_reason"].text())},
          {"eaten", eaten}});
    }

    Json month_rows = Json::array();
    for (const auto& [ym, b] : months) {
      Json row{{"month", month_key(ym.first, ym.second)},
               {"label", std::string(_MONTH_LABEL[ym.second]) + " " + std::to_string(ym.first)}};
      const Json figures = out(b);
      for (auto it = figures.begin(); it != figures.end(); ++it) row[it.key()] = it.value();
      month_rows.push_back(std::move(row));
    }
    return Json{{"start", to_iso(start)},
                {"end", to_iso(end)},
                {"rate", _settings_rate(s).to_double()},
                {"months", month_rows},
                {"total", out(total)},
                {"transactions", lines}};
  });
}

}  // namespace corvance::reports_repo
