// The report functions over the fixture month, figure by figure, and the
// rules each one has at its edges.
#include <gtest/gtest.h>

#include "api/routers/reports.h"
#include "db/repository/accounting_repo.h"
#include "db/repository/reports_repo.h"
#include "reports/fixtures.h"

namespace corvance {
namespace {

using namespace reports_test;
using api::routers::reports::report_json;

class Reports : public ShopMonth {
 protected:
  // Expected JSON with the fixture's ids in place of FRONT, BACK, ALICE
  // and WALKIN.
  // BOB, WALKIN, and the ids of the first 6000.00 sale line (TICKET) and of
  // the 10500.00 sale (DIAMOND).
  Json with_ids(std::string text) const {
    const std::vector<std::pair<std::string, long long>> ids = {
        {"FRONT", front.id}, {"BACK", back.id}, {"ALICE", alice.id}, {"BOB", bob.id},
        {"WALKIN", walkin.id}, {"TICKET", sale_id("6000.00")}, {"DIAMOND", sale_id("10500.00")}};
    for (const auto& [token, id] : ids) {
      for (auto at = text.find(token); at != std::string::npos; at = text.find(token))
        text.replace(at, token.size(), std::to_string(id));
    }
    return Json::parse(text);
  }

  static long long sale_id(const std::string& amount) {
    return count("SELECT min(id) FROM transactions WHERE type = 'sale' AND amount = " + amount);
  }
};

TEST_F(Reports, RevenueSummaryOfTheBusyDay) {
  const Json got = reports_repo::to_json(reports_repo::revenue_summary(day("2025-03-14"), day("2025-03-14")));
  const Json want = Json::parse(R"({
    "start": "2025-03-14", "end": "2025-03-14", "gross_profit": 98.0,
    "sales": {"count": 3, "proceeds": 50.0, "cost_basis": 60.0, "profit": -10.0, "tax_collected": 3.0},
    "finance_income": {"renewal": 25.0, "interest_payment": 18.0, "redemption": 15.0, "total": 58.0},
    "layaway": {"payments_collected": 30.0, "completed_count": 1, "completed_profit": 50.0},
    "cash_out": {"buy_count": 1, "buy_spend": 40.0, "pawn_count": 1, "pawn_disbursed": 100.0,
                 "refund_count": 3, "refunds_paid": 157.0},
    "principal_repaid": 112.0})");
  EXPECT_EQ(got, want) << got.dump(2);
  // Money stays a float and counts whole numbers: the Hub sums these keys.
  EXPECT_TRUE(got["gross_profit"].is_number_float());
  EXPECT_TRUE(got["sales"]["count"].is_number_integer());
  // The report's answer is the same record, key for key.
  EXPECT_EQ(report_json(reports_repo::revenue_summary(day("2025-03-14"), day("2025-03-14"))), got);
}

TEST_F(Reports, RevenueSummaryOfTheMonthIsExactToTheCent) {
  const auto r = reports_repo::revenue_summary(day("2025-03-01"), day("2025-03-31"));
  EXPECT_EQ(r.sales.count, 9);
  // 0.20 and 0.10 at the month's first and last seconds: exact sums, with
  // no float drift.
  EXPECT_EQ(r.sales.proceeds, Decimal("21560.30"));
  EXPECT_EQ(r.sales.cost_basis, Decimal("16060"));
  EXPECT_EQ(r.sales.profit, Decimal("5500.30"));
  EXPECT_EQ(r.gross_profit, Decimal("5608.30"));
  EXPECT_EQ(r.finance_income.total, Decimal("58"));
  EXPECT_EQ(r.cash_out.refunds_paid, Decimal("157"));

  const auto empty = reports_repo::revenue_summary(day("2025-03-31"), day("2025-03-01"));
  EXPECT_EQ(reports_repo::to_json(empty)["gross_profit"], 0.0);
  EXPECT_EQ(empty.sales.count, 0);
}

TEST_F(Reports, RedemptionBelowThePrincipalOwedEarnsNothing) {
  // A redemption of 60 on a loan with 70 still owed: no income, and the
  // whole 70 counts as principal repaid.
  const auto l = loan(bob.id, "100.00", "30.00", db::LoanStatus::redeemed, at("2025-05-01T10:00:00"),
                      at("2025-05-31T10:00:00"));
  loan_event(l.id, LoanEventType::redeemed, "60.00", "2025-06-01T10:00:00");
  loan_event(l.id, LoanEventType::waived, "9.00", "2025-06-01T11:00:00");
  // A refund that names no original still takes its sale back.
  txn(TransactionType::refund, "12.50", "2025-06-01T12:00:00", bob.id, goods("Lamp", "5.00").id, std::nullopt);
  const auto r = reports_repo::revenue_summary(day("2025-06-01"), day("2025-06-01"));
  EXPECT_EQ(r.finance_income.redemption, Decimal(0));
  EXPECT_EQ(r.finance_income.total, Decimal(0));
  EXPECT_EQ(r.principal_repaid, Decimal(70));
  EXPECT_EQ(r.sales.proceeds, Decimal("-12.5"));
  EXPECT_EQ(r.sales.profit, Decimal("-7.5"));
  EXPECT_EQ(r.sales.count, 0);
}

TEST_F(Reports, TheJournalAgreesWithTheReportsOnTheSameDay) {
  const Date d = day("2025-03-14");
  const auto j = accounting_repo::journal(d, d);
  const auto s = reports_repo::revenue_summary(d, d);
  const Json regs = report_json(reports_repo::register_summary(d, d));
  auto line = [&](const std::string& memo_start) -> const accounting_repo::JournalLine& {
    for (const auto& l : j.lines)
      if (l.memo.rfind(memo_start, 0) == 0) return l;
    throw std::runtime_error("no journal line " + memo_start);
  };
  EXPECT_EQ(line("Retail sales").credit, s.sales.proceeds);
  EXPECT_EQ(line("Retail sales").memo, "Retail sales, ex-tax (3 sale lines)");
  EXPECT_EQ(line("Sales tax").credit, s.sales.tax_collected);
  EXPECT_EQ(line("Cost basis").debit, s.sales.cost_basis);
  EXPECT_EQ(line("Interest, storage").credit, s.finance_income.total);
  EXPECT_EQ(line("Layaway payments").credit, s.layaway.payments_collected);
  EXPECT_EQ(line("Items purchased").debit, s.cash_out.buy_spend);
  EXPECT_EQ(line("Pawn principal advanced").debit, s.cash_out.pawn_disbursed);
  EXPECT_EQ(line("Pawn principal repaid").credit, s.principal_repaid);
  EXPECT_EQ(line("Store credit issued").credit, Decimal(30));
  EXPECT_EQ(line("Store credit redeemed").debit, Decimal(30));
  EXPECT_EQ(line("Net cash").debit, Decimal(60));
  // Card takings: the register report's card column over the day.
  Decimal card = 0;
  for (const auto& r : regs["registers"])
    card += Decimal::from_double(r["tenders"]["card"].get<double>());
  EXPECT_EQ(line("Card, cheque").debit, card);
  EXPECT_EQ(j.total_debit, Decimal(343));
  EXPECT_EQ(j.total_credit, Decimal(343));
}

TEST_F(Reports, RevenueByDayOverTheMonth) {
  const Json days = report_json(reports_repo::revenue_by_day(day("2025-03-01"), day("2025-03-31")));
  ASSERT_EQ(days.size(), 31u);
  const std::map<std::string, std::array<double, 3>> busy = {
      {"2025-03-01", {0.2, 0, 0.2}},
      {"2025-03-03", {11000, 0, 4000}},
      // One unit's cost per line and no refunds: (100-30) + (50-60) + 30,
      // plus 58 of finance income and 50 from the guitar picked up.
      {"2025-03-14", {180, 58, 198}},
      {"2025-03-15", {10, 0, 10}},
      {"2025-03-25", {10500, 0, 1500}},
      {"2025-03-31", {0.1, 0, 0.1}},
  };
  for (std::size_t i = 0; i < days.size(); ++i) {
    const Json& row = days[i];
    char want_date[32];
    std::snprintf(want_date, sizeof want_date, "2025-03-%02zu", i + 1);
    ASSERT_EQ(row["date"], want_date);
    auto it = busy.find(want_date);
    const std::array<double, 3> want = it == busy.end() ? std::array<double, 3>{} : it->second;
    EXPECT_EQ(row["sales_proceeds"], want[0]) << want_date;
    EXPECT_EQ(row["finance_income"], want[1]) << want_date;
    EXPECT_EQ(row["gross_profit"], want[2]) << want_date;
  }
  EXPECT_TRUE(report_json(reports_repo::revenue_by_day(day("2025-03-02"), day("2025-03-01"))).empty());
}

TEST_F(Reports, RegisterSummaryOfTheBusyDay) {
  const Json got = report_json(reports_repo::register_summary(day("2025-03-14"), day("2025-03-14")));
  // Front: counted 0.50 short. Back: the open shift's live expected cash
  // (50 + 90 cash in - 10 paid out) and the late shift's stored figure,
  // with its after-midnight sale; store credit in and back out nets 0.
  // Unassigned: the register-less session and the renewal without one.
  const Json want = with_ids(R"({
    "start": "2025-03-14", "end": "2025-03-14",
    "registers": [
      {"register_id": FRONT, "register_name": "Front", "active": true,
       "shifts": 1, "open_shifts": 0, "unreconciled_shifts": 0, "reconciled_shifts": 1,
       "opening_float": 100.0, "expected": 45.0, "counted": 44.5, "variance": -0.5,
       "tenders": {"cash": -55.0, "card": 53.0, "check": 0.0, "other": 0.0, "store_credit": 0.0},
       "transactions": 7},
      {"register_id": BACK, "register_name": "Back", "active": false,
       "shifts": 2, "open_shifts": 1, "unreconciled_shifts": 1, "reconciled_shifts": 0,
       "opening_float": 125.0, "expected": 215.0, "counted": 0.0, "variance": 0.0,
       "tenders": {"cash": 100.0, "card": 0.0, "check": 0.0, "other": 0.0, "store_credit": 0.0},
       "transactions": 9},
      {"register_id": null, "register_name": "Unassigned", "active": null,
       "shifts": 1, "open_shifts": 0, "unreconciled_shifts": 0, "reconciled_shifts": 1,
       "opening_float": 20.0, "expected": 20.0, "counted": 20.0, "variance": 0.0,
       "tenders": {"cash": 25.0, "card": 0.0, "check": 0.0, "other": 0.0, "store_credit": 0.0},
       "transactions": 1}],
    "totals": {"shifts": 4, "open_shifts": 1, "unreconciled_shifts": 1, "reconciled_shifts": 2,
               "expected": 280.0, "counted": 64.5, "variance": -0.5, "transactions": 17}})");
  EXPECT_EQ(got, want) << got.dump(2);

  const Json none = report_json(reports_repo::register_summary(day("2025-01-01"), day("2025-01-31")));
  EXPECT_TRUE(none["registers"].empty());
  for (const auto& [key, total] : none["totals"].items()) {
    EXPECT_TRUE(total.is_number_integer()) << key;
    EXPECT_EQ(total, 0) << key;
  }
}

TEST_F(Reports, LargeCashOverTheMonth) {
  const Json got = report_json(reports_repo::form_8300(day("2025-03-01"), day("2025-03-31")));
  // Single: the walk-in's two-line ticket (6000 + 5000) as one receipt, and
  // Alice's diamond. Per payer: Bob's cash adds up past the threshold,
  // Alice's too; the walk-in customer is many people and is left out. Card,
  // store-credit, buy, pawn and refund rows count nowhere.
  const Json want = with_ids(R"({
    "start": "2025-03-01", "end": "2025-03-31", "threshold": 10000.0,
    "single": [
      {"transaction_id": TICKET, "date": "2025-03-03T10:00:00", "type": "sale", "amount": 11000.0,
       "customer": {"id": WALKIN, "name": "Walk-in Customer", "address": null, "id_type": null,
                    "id_number": null, "is_walkin": true, "has_id": false}},
      {"transaction_id": DIAMOND, "date": "2025-03-25T10:00:00", "type": "sale", "amount": 10500.0,
       "customer": {"id": ALICE, "name": "Alice Archer", "address": "1 Main St, Lansing, 48901",
                    "id_type": "drivers_license", "id_number": "D123", "is_walkin": false,
                    "has_id": true}}],
    "aggregate": [
      {"customer": {"id": BOB, "name": "Bob Jones, Jr.", "address": null, "id_type": null,
                    "id_number": null, "is_walkin": false, "has_id": false},
       "total": 11160.0, "transaction_count": 5},
      {"customer": {"id": ALICE, "name": "Alice Archer", "address": "1 Main St, Lansing, 48901",
                    "id_type": "drivers_license", "id_number": "D123", "is_walkin": false,
                    "has_id": true},
       "total": 10667.0, "transaction_count": 6}]})");
  EXPECT_EQ(got, want) << got.dump(2);
}

TEST_F(Reports, SalesTaxOverTheMonth) {
  const Json got = report_json(reports_repo::sales_tax_report(day("2025-03-01"), day("2025-03-31")));
  EXPECT_EQ(got["rate"], 0.06);
  // Refunds don't lower the tax owed; the absorbed 3.00 is owed too.
  const Json figures = Json::parse(R"({"gross_sales": 21690.3, "taxable_sales": 21660.3,
    "exempt_sales": 30.0, "tax_collected": 7.0, "tax_eaten": 3.0, "tax_owed": 10.0, "count": 9})");
  Json month = Json{{"month", "2025-03"}, {"label", "Mar 2025"}};
  for (auto it = figures.begin(); it != figures.end(); ++it) month[it.key()] = it.value();
  EXPECT_EQ(got["months"], Json::array({month}));
  EXPECT_EQ(got["total"], figures);

  const Json& lines = got["transactions"];
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0]["date"], "2025-03-01T00:00:00");
  EXPECT_EQ(lines[8]["date"], "2025-03-31T23:59:59");
  Json card_sale = Json::parse(R"({"id": 0, "date": "2025-03-14T10:30:00", "month": "2025-03",
    "customer_name": "Bob Jones, Jr.", "item_description": "Watch", "amount": 53.0, "base": 50.0,
    "tax": 3.0, "exempt": false, "exempt_reason": null, "eaten": true})");
  card_sale["id"] = lines[4]["id"];
  EXPECT_EQ(lines[4], card_sale);
  EXPECT_EQ(lines[5]["exempt"], true);
  EXPECT_EQ(lines[5]["exempt_reason"], "Resale certificate");
  EXPECT_EQ(lines[5]["tax"], 0.0);
  EXPECT_EQ(lines[5]["base"], 30.0);

  // Every month of the range is listed, each with its own year.
  setting("sales_tax_rate", "0.0825");
  const Json span = report_json(reports_repo::sales_tax_report(day("2024-12-15"), day("2025-01-10")));
  ASSERT_EQ(span["months"].size(), 2u);
  EXPECT_EQ(span["months"][0]["label"], "Dec 2024");
  EXPECT_EQ(span["months"][1]["month"], "2025-01");
  EXPECT_EQ(span["months"][1]["count"], 0);
  EXPECT_EQ(span["total"]["gross_sales"], 0.0);
  EXPECT_EQ(span["rate"], 0.0825);
}

TEST(ReportPieces, MonthSequenceAndCustomerBrief) {
  using P = std::vector<std::pair<int, unsigned>>;
  EXPECT_EQ(reports_repo::_month_seq(day("2024-11-15"), day("2025-02-03")),
            (P{{2024, 11}, {2024, 12}, {2025, 1}, {2025, 2}}));
  EXPECT_EQ(reports_repo::_month_seq(day("2025-03-01"), day("2025-03-31")), (P{{2025, 3}}));
  EXPECT_EQ(reports_repo::_month_seq(day("2025-04-01"), day("2025-03-31")), P{});

  EXPECT_EQ(report_json(reports_repo::_customer_brief(std::nullopt)),
            Json::parse(R"({"id": null, "name": null, "address": null, "id_type": null,
                            "id_number": null, "is_walkin": null, "has_id": false})"));
  // No state: the other parts in order; empty parts are skipped; a
  // licence without a number is no ID.
  const auto brief = reports_repo::_customer_brief(db::Customer{.id = 7,
                                                                .first_name = "Ann",
                                                                .last_name = "Lee",
                                                                .address = "2 Oak Rd",
                                                                .city = "Flint",
                                                                .state = "",
                                                                .zip_code = "48502",
                                                                .id_type = db::IDType::drivers_license,
                                                                .id_number = ""});
  EXPECT_EQ(brief.address, "2 Oak Rd, Flint, 48502");
  EXPECT_EQ(brief.id_number, "");
  EXPECT_FALSE(brief.has_id);
  EXPECT_EQ(reports_repo::_customer_brief(db::Customer{.first_name = "A", .last_name = "B", .address = ""}).address,
            std::nullopt);
}

class LoanBook : public ShopMonth {
 protected:
  db::Loan due_in(const std::string& principal, std::chrono::minutes from_now,
                  const std::string& paid = "0.00") {
    const Timestamp now = utc_now();
    return loan(alice.id, principal, paid, db::LoanStatus::open, now - std::chrono::days(10),
                now + from_now);
  }
};

TEST_F(LoanBook, BalancesRedemptionValueAndAging) {
  {
    db::Session s;
    testing::truncate_tables(s, "loan_events, loans");
    s.commit();
  }
  const Json empty = report_json(reports_repo::loan_book());
  EXPECT_EQ(empty, Json::parse(R"({"open_count": 0, "principal_outstanding": 0.0,
    "interest_outstanding": 0.0, "redemption_value": 0.0, "aging": {
    "current": {"count": 0, "balance": 0.0}, "overdue_1_30": {"count": 0, "balance": 0.0},
    "overdue_31_60": {"count": 0, "balance": 0.0}, "overdue_60_plus": {"count": 0, "balance": 0.0}}})"));

  // Ten days into its first month: one month's interest (3 % of 500) and
  // one month's storage (3.00) owed.
  due_in("500.00", std::chrono::days(20));
  EXPECT_EQ(report_json(reports_repo::loan_book()), Json::parse(R"({"open_count": 1, "principal_outstanding": 500.0,
    "interest_outstanding": 18.0, "redemption_value": 518.0, "aging": {
    "current": {"count": 1, "balance": 500.0}, "overdue_1_30": {"count": 0, "balance": 0.0},
    "overdue_31_60": {"count": 0, "balance": 0.0}, "overdue_60_plus": {"count": 0, "balance": 0.0}}})"));

  using std::chrono::days, std::chrono::hours, std::chrono::minutes;
  due_in("100.00", days(5), "100.00");  // paid down to nothing: still open, still current
  due_in("10.00", -hours(5));           // 0 whole days late
  due_in("20.00", -(days(30) + hours(23)));
  due_in("30.00", -(days(31) + minutes(1)));
  due_in("40.00", -(days(60) + hours(23)));
  due_in("50.00", -(days(61) + minutes(1)));
  loan(alice.id, "999.00", "0.00", db::LoanStatus::redeemed, utc_now(), utc_now());
  loan(alice.id, "999.00", "0.00", db::LoanStatus::forfeited, utc_now(), utc_now());
  testing::committed(db::Loan{.customer_id = alice.id, .item_id = goods("Pledge").id,
                              .principal = Decimal("60.00"), .opened_at = utc_now(),
                              .due_at = utc_now() + days(30), .status = db::LoanStatus::renewed});

  const Json book = report_json(reports_repo::loan_book());
  // The Hub's daily figures carry the same record as the report.
  EXPECT_EQ(reports_repo::to_json(reports_repo::loan_book()), book);
  EXPECT_EQ(book["open_count"], 8);
  EXPECT_EQ(book["principal_outstanding"], 710.0);
  EXPECT_EQ(book["aging"], Json::parse(R"({"current": {"count": 3, "balance": 560.0},
    "overdue_1_30": {"count": 2, "balance": 30.0}, "overdue_31_60": {"count": 2, "balance": 70.0},
    "overdue_60_plus": {"count": 1, "balance": 50.0}})"));
  // Exactly, as decimals: what is owed on top of the principal makes up
  // the redemption value.
  EXPECT_EQ(Decimal::from_double(book["principal_outstanding"]) +
                Decimal::from_double(book["interest_outstanding"]),
            Decimal::from_double(book["redemption_value"]));
  EXPECT_GT(book["interest_outstanding"].get<double>(), 18.0);
}

TEST_F(LoanBook, ABookLargerThanOneReadCountsEveryLoanOnce) {
  {
    db::Session s;
    testing::truncate_tables(s, "loan_events, loans");
    // 2,500 loans of 1.00 to 2,500.00, due in a month, all open but one
    // in the middle of the ids, which was redeemed.
    s.exec(
        "INSERT INTO loans (customer_id, item_id, principal, opened_at, due_at, status) "
        "SELECT $1, $2, g, now() AT TIME ZONE 'UTC', now() AT TIME ZONE 'UTC' + interval '30 days', "
        "CASE WHEN g = 1200 THEN 'redeemed' ELSE 'open' END::loanstatus "
        "FROM generate_series(1, 2500) g",
        alice.id, goods("Pledge").id);
    s.commit();
  }
  const Json book = report_json(reports_repo::loan_book());
  EXPECT_EQ(book["open_count"], 2499);
  EXPECT_EQ(book["principal_outstanding"], 2500.0 * 2501 / 2 - 1200);
  EXPECT_EQ(book["aging"]["current"]["count"], 2499);
}

}  // namespace
}  // namespace corvance
