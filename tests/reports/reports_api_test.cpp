// The report routes: date ranges and their refusals, who may read what, the
// large-cash threshold, and the two CSV downloads byte for byte.
#include <gtest/gtest.h>

#include "reports/fixtures.h"
#include "support/answer_check.h"
#include "support/csv_records.h"
#include "support/golden_answers.h"
#include "support/route_case.h"

namespace corvance {
namespace {

using namespace reports_test;
using testing::RouteCase;
using testing::TestClient;

// Path suffixes under /api/reports that take start and end. Two tests loop over them: a route
// added here must refuse bad and inverted dates with 400, refuse an anonymous caller with 401,
// and, unless it is /form-8300, answer a clerk with 200.
const std::vector<std::string> kRangedRoutes = {
    "/summary",  "/by-day",    "/registers",           "/accounting",
    "/accounting/export.csv", "/form-8300", "/sales-tax", "/sales-tax/export.csv"};

// Goes through sys_days so that the count of days carries over month ends and leap days:
// 2024-03-31 with -29 gives 2024-03-02. A negative count goes back.
std::string iso_plus(Date d, int days) {
  return to_iso(Date(std::chrono::sys_days(d) + std::chrono::days(days)));
}

// The fixture month plus one client per level of access, so a test picks its rights by picking its
// client.
class ReportsApi : public ShopMonth {
 protected:
  void SetUp() override {
    ShopMonth::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // sign-ins below would still run.
    if (IsSkipped()) return;
    testing::sign_in(as_manager_, db::EmployeeRole::manager, "Max", "Manager");
    testing::sign_in(as_clerk_, db::EmployeeRole::associate, "Cat", "Clerk");
  }
  // Finds a fixture sale by its total, tax included, because ids come from the database. The
  // lowest id wins when several sales share the amount. The amount is pasted into the SQL as a
  // number, so pass plain digits such as 53.00.
  static long long sale_id(const std::string& amount) {
    return count("SELECT min(id) FROM transactions WHERE type = 'sale' AND amount = " + amount);
  }
  // anonymous_ is never signed in; the 401 cases depend on that.
  TestClient as_manager_, as_clerk_, anonymous_;
};

TEST_F(ReportsApi, DateRangesResolveOrAreRefused) {
  // The routes fill in a missing end with the current day, so the expected dates are worked out
  // from the local date and not written down.
  const Date today = local_today();
  // One query and its outcome: either the resolved range the answer must echo, or the text of the
  // refusal.
  struct Case {
    std::string query;
    std::string start, end;  // empty: refused with `detail`
    std::string detail = "";
  };
  const std::string bad_date = "Invalid date. Use YYYY-MM-DD.";
  const std::string inverted = "start must be on or before end.";
  // A missing or empty end is today, and a missing start is 29 days before the end, which makes 30
  // days with both ends counted. That is why a lone start of tomorrow is inverted. Month and day
  // may lack their leading zero and are echoed padded, but a two-digit year, a leading space (%20)
  // or a time after the date is refused, as is a day the calendar lacks, such as 30 February in a
  // leap year.
  const std::vector<Case> cases = {
      {"", iso_plus(today, -29), to_iso(today)},
      {"?start=&end=", iso_plus(today, -29), to_iso(today)},
      {"?end=2024-03-31", "2024-03-02", "2024-03-31"},
      {"?start=2024-03-05", "2024-03-05", to_iso(today)},
      {"?start=2024-03-05&end=2024-03-05", "2024-03-05", "2024-03-05"},
      {"?start=2024-2-5&end=2024-02-05", "2024-02-05", "2024-02-05"},
      {"?start=" + iso_plus(today, 1), "", "", inverted},
      {"?start=2024-03-10&end=2024-03-01", "", "", inverted},
      {"?start=2024-02-30", "", "", bad_date},
      {"?start=02/05/2024", "", "", bad_date},
      {"?end=2024-02-05T10:00", "", "", bad_date},
      {"?start=%202024-02-05", "", "", bad_date},
      {"?start=24-02-05", "", "", bad_date},
      {"?start=2024-03-01&end=nope", "", "", bad_date},
  };
  // Runs as the clerk, since the summary is open to employees who are not managers.
  for (const auto& c : cases) {
    auto r = as_clerk_.get("/api/reports/summary" + c.query);
    if (c.start.empty()) {
      EXPECT_EQ(r.status, 400) << c.query;
      EXPECT_EQ(r.detail(), c.detail) << c.query;
    } else {
      // ASSERT and not EXPECT: a refusal has no start or end to read, so the test stops here and
      // shows the body.
      ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
      EXPECT_EQ(r.json()["start"], c.start) << c.query;
      EXPECT_EQ(r.json()["end"], c.end) << c.query;
    }
  }
  // Every ranged route refuses the same way; the loan book takes no range.
  for (const auto& path : kRangedRoutes) {
    // Asked as the manager because /form-8300 answers a clerk with 403, which would hide the date
    // refusal.
    testing::expect_route({&as_manager_, "GET", "/api/reports" + path + "?start=2024-13-01", nullptr,
                           400, bad_date});
    testing::expect_route({&as_manager_, "GET", "/api/reports" + path + "?start=2024-03-02&end=2024-03-01",
                           nullptr, 400, inverted});
  }
  // A junk start and a long-past end would both matter if they were read; 200 shows they are
  // ignored.
  EXPECT_EQ(as_clerk_.get("/api/reports/loan-book?start=junk&end=2020-01-01").status, 200);
  // One row per day from 2024-03-02 to 2024-03-31, days without sales included, so the default
  // span is seen to be 30 and not 29 or 31.
  EXPECT_EQ(as_clerk_.get("/api/reports/by-day?end=2024-03-31").json().size(), 30u);
}

TEST_F(ReportsApi, SignInAndTheLargeCashGuard) {
  std::vector<RouteCase> cases;
  for (const auto& path : kRangedRoutes)
    cases.push_back({&anonymous_, "GET", "/api/reports" + path, nullptr, 401, "Not authenticated"});
  // The loan book is not in kRangedRoutes, so the loop above does not cover it.
  cases.push_back({&anonymous_, "GET", "/api/reports/loan-book", nullptr, 401, "Not authenticated"});
  // Names, addresses and ID numbers: managers and admins only.
  cases.push_back({&as_clerk_, "GET", "/api/reports/form-8300", nullptr, 403,
                   "Manager or admin access required"});
  // The same request as the clerk's just above, so the role alone makes the difference between 403
  // and 200. The last field is the expected refusal text, empty for a success.
  cases.push_back({&as_manager_, "GET", "/api/reports/form-8300", nullptr, 200, ""});
  // The plain figures are open to every employee.
  for (const auto& path : kRangedRoutes)
    if (path != "/form-8300")
      cases.push_back({&as_clerk_, "GET", "/api/reports" + path + "?start=2025-03-14&end=2025-03-14",
                       nullptr, 200, ""});
  // The clerk's cases ask for 14 March because the journal balances on that day; over the whole
  // month /accounting would refuse for a reason that has nothing to do with rights.
  for (const auto& c : cases) testing::expect_route(c);
}

TEST_F(ReportsApi, LargeCashThreshold) {
  const std::string month = "/api/reports/form-8300?start=2025-03-01&end=2025-03-31";
  // What one threshold must give: the value echoed as a number, how many receipts exceed it, and
  // the paying customers over it in order, largest total first.
  struct Case {
    std::string threshold;
    double shown;
    std::size_t singles;
    std::vector<long long> payers;
  };
  // Receipts: the 11000 ticket and the 10500 diamond; payer totals: Bob
  // 11160, Alice 10667. Both tests are strictly greater.
  const std::vector<Case> cases = {
      {"", 10000, 2, {bob.id, alice.id}},
      {"&threshold=10667", 10667, 1, {bob.id}},
      {"&threshold=11000", 11000, 0, {bob.id}},
      {"&threshold=5000.5", 5000.5, 3, {bob.id, alice.id}},
      {"&threshold=0", 0, 15, {bob.id, alice.id}},
  };
  // With 10667 the 11000 receipt stays and the 10500 one goes, and Alice, whose total equals the
  // threshold, drops out. With 11000 no receipt is left, yet Bob's 11160 still counts: receipts
  // and payer totals are tested separately. The walk-in behind the 11000 ticket is not among the
  // payers even at 0.
  for (const auto& c : cases) {
    auto r = as_manager_.get(month + c.threshold);
    ASSERT_EQ(r.status, 200) << c.threshold << ": " << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["threshold"], c.shown) << c.threshold;
    EXPECT_EQ(body["single"].size(), c.singles) << c.threshold;
    std::vector<long long> payers;
    for (const auto& p : body["aggregate"]) payers.push_back(p["customer"]["id"]);
    // Comparing the vectors checks the order of the payers as well as who they are.
    EXPECT_EQ(payers, c.payers) << c.threshold;
  }
  // A threshold that is not a number gets 422, not the 400 of a bad date, and its detail is a list
  // of objects that name the faulty parameter, so the test reads the JSON and not a plain message.
  auto bad = as_manager_.get(month + "&threshold=lots");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"][0]["loc"], Json::array({"query", "threshold"}));
}

TEST_F(ReportsApi, JournalJsonAndCsv) {
  auto r = as_clerk_.get("/api/reports/accounting?start=2025-03-14&end=2025-03-14");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["balanced"], true);
  // Debits of the day: 60 cost of goods, 40 bought items, 100 lent, 30 store credit used, 60 cash
  // and 53 other takings make 343.
  EXPECT_EQ(j["total_debit"], 343.0);
  // Sales are net of refunds here: 50.00, where the by-day report shows 180.00 for the same date.
  EXPECT_EQ(j["lines"][0], Json::parse(R"J({"account": "Sales Income", "debit": 0.0, "credit": 50.0,
    "memo": "Retail sales, ex-tax (3 sale lines)"})J"));
  EXPECT_EQ(j["accounts"]["acct_cash"], "Cash on Hand");
  // The day's lines use ten account names, one fewer than this map holds, so it is not built from
  // the lines in the answer.
  EXPECT_EQ(j["accounts"].size(), 11u);

  auto csv = as_clerk_.get("/api/reports/accounting/export.csv?start=2025-03-14&end=2025-03-14");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"),
            "attachment; filename=\"journal_2025-03-14_to_2025-03-14.csv\"");
  // Lines end in CRLF, the side of a line that is zero stays empty, and a field is quoted when it
  // holds a comma. The two Inventory Asset lines, 60.00 out and 40.00 in, are kept apart and not
  // netted. A blank record comes before the total, whose date cell is empty.
  EXPECT_EQ(csv.body,
            "Date,Account,Debit,Credit,Memo\r\n"
            "2025-03-14,Sales Income,,50.00,\"Retail sales, ex-tax (3 sale lines)\"\r\n"
            "2025-03-14,Sales Tax Payable,,3.00,\"Sales tax collected \u2014 owed to the state, not income\"\r\n"
            "2025-03-14,Cost of Goods Sold,60.00,,Cost basis of items sold\r\n"
            "2025-03-14,Inventory Asset,,60.00,Inventory relieved at cost\r\n"
            "2025-03-14,Interest & Fee Income,,58.00,\"Interest, storage and fees earned on pawn loans\"\r\n"
            "2025-03-14,Customer Deposits (Layaway),,30.00,Layaway payments held against undelivered goods\r\n"
            "2025-03-14,Inventory Asset,40.00,,Items purchased over the counter (1)\r\n"
            "2025-03-14,Pawn Loans Receivable,100.00,,Pawn principal advanced (1 loans)\r\n"
            "2025-03-14,Pawn Loans Receivable,,112.00,\"Pawn principal repaid \u2014 a receivable reducing, not income\"\r\n"
            "2025-03-14,Store Credit Payable,,30.00,Store credit issued \u2014 owed back to customers\r\n"
            "2025-03-14,Store Credit Payable,30.00,,Store credit redeemed or withdrawn\r\n"
            "2025-03-14,Cash on Hand,60.00,,Net cash through the till\r\n"
            "2025-03-14,Undeposited Funds,53.00,,\"Card, cheque and other non-cash takings awaiting deposit\"\r\n"
            "\r\n"
            ",TOTAL,343.00,343.00,Journal for 2025-03-14 to 2025-03-14 \u2014 debits and credits agree\r\n");

  // A period the tender records and the figures disagree on: refused by
  // both routes, and no file.
  txn(TransactionType::payment, "0.01", "2025-06-02T10:00:00", bob.id, goods("Pledge").id, std::nullopt);
  // The one-cent payment puts 0.01 on the debit side with nothing to credit against it. The loop
  // variable is a std::string because the list holds plain literals, and two of those cannot be
  // joined with +.
  for (const std::string path : {"/accounting", "/accounting/export.csv"}) {
    auto refused = as_clerk_.get("/api/reports" + path + "?start=2025-06-02&end=2025-06-02");
    EXPECT_EQ(refused.status, 409) << path;
    // rfind from position 0 is a starts-with test, so the wording after the figures may change
    // without breaking this.
    EXPECT_EQ(refused.detail().rfind("Journal does not balance: debits 0.01 vs credits 0.0", 0), 0u)
        << refused.detail();
    // Without this header a browser shows the refusal and does not save it as a journal file.
    EXPECT_FALSE(refused.has_header("Content-Disposition"));
  }
}

TEST_F(ReportsApi, SalesTaxCsv) {
  // Changes the rate printed in the title but not the tax recorded with the sales: the ring below
  // still shows 7.00 on 100.00, not 8.25.
  setting("sales_tax_rate", "0.0825");
  auto r = as_clerk_.get("/api/reports/sales-tax/export.csv?start=2025-03-14&end=2025-03-14");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  // This name is unquoted and joined with hyphens, unlike the journal's, which is quoted and uses
  // underscores.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=sales-tax-2025-03-14-to-2025-03-14.csv");
  // The ids go into the expected text, so they are looked up by total: 107.00 is the ring with its
  // 7.00 tax, 53.00 the watch with 3.00.
  const std::string ring = std::to_string(sale_id("107.00")), watch = std::to_string(sale_id("53.00")),
                    tv = std::to_string(sale_id("30.00"));
  // Tax owed is tax collected plus tax eaten, 7.00 + 3.00 = 10.00. Taxable and exempt sales add up
  // to the gross, 150.00 + 30.00 = 180.00. The pre-tax column is the total less the tax.
  EXPECT_EQ(r.body,
            "Sales-tax report 2025-03-14 to 2025-03-14 (rate 8.25%)\r\n"
            "\r\n"
            "Month,Gross sales,Taxable sales,Exempt sales,Tax collected,Tax eaten,Tax owed,Sales\r\n"
            "Mar 2025,180.00,150.00,30.00,7.00,3.00,10.00,3\r\n"
            "TOTAL,180.00,150.00,30.00,7.00,3.00,10.00,3\r\n"
            "\r\n"
            "Date,Txn #,Customer,Item,Sale (pre-tax),Tax,Total,Exempt,Exempt reason,Tax eaten\r\n"
            "2025-03-14," + ring + ",Alice Archer,Gold ring,100.00,7.00,107.00,,,\r\n"
            "2025-03-14," + watch + ",\"Bob Jones, Jr.\",Watch,50.00,3.00,53.00,,,yes\r\n"
            "2025-03-14," + tv + ",Alice Archer,TV,30.00,0.00,30.00,yes,Resale certificate,\r\n");

  // No sales: every month listed with zeros, and nothing after the header.
  setting("sales_tax_rate", "0.06");
  // The range covers only part of December, which still gets its row.
  auto empty = as_clerk_.get("/api/reports/sales-tax/export.csv?start=2024-12-20&end=2025-01-31");
  EXPECT_EQ(empty.body,
            "Sales-tax report 2024-12-20 to 2025-01-31 (rate 6.00%)\r\n"
            "\r\n"
            "Month,Gross sales,Taxable sales,Exempt sales,Tax collected,Tax eaten,Tax owed,Sales\r\n"
            "Dec 2024,0.00,0.00,0.00,0.00,0.00,0.00,0\r\n"
            "Jan 2025,0.00,0.00,0.00,0.00,0.00,0.00,0\r\n"
            "TOTAL,0.00,0.00,0.00,0.00,0.00,0.00,0\r\n"
            "\r\n"
            "Date,Txn #,Customer,Item,Sale (pre-tax),Tax,Total,Exempt,Exempt reason,Tax eaten\r\n");
}

// Both files carry the JSON figures as numbers, minus signs bare, and come
// with their length: the journal of a month whose refund outweighs its
// sales (the watch of March refunded in July, nothing sold in July), the
// sales tax of a month whose one sale absorbed its tax below zero.
TEST_F(ReportsApi, CsvFiguresAreTheJsonFiguresAsNumbers) {
  // Names the sale it takes back through .original, and falls in a month without sales, so nothing
  // offsets it.
  txn(TransactionType::refund, "53.00", "2025-07-10T10:00:00", bob.id, goods("Watch").id, std::nullopt,
      TenderType::cash, {.tax = "3.00", .eaten = true, .original = sale_id("53.00")});
  txn(TransactionType::sale, "5.00", "2025-08-05T10:00:00", bob.id, goods("Pin").id, std::nullopt,
      TenderType::cash, {.tax = "-0.01", .eaten = true});
  const std::string july = "?start=2025-07-01&end=2025-07-31", august = "?start=2025-08-01&end=2025-08-31";
  // The journal's rule for a line's figure: zero is an empty cell, anything else has two decimals.
  // The total row does not follow it and is compared with two_places directly.
  auto cell = [](const Json& v) { return v.get<double>() == 0 ? std::string() : testing::two_places(v.get<double>()); };
  // A body sent in chunks would carry Transfer-Encoding and no length, so both headers are
  // checked.
  auto sized = [](const testing::TestResponse& r) {
    EXPECT_FALSE(r.has_header("Transfer-Encoding"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  };
  // Counts the minus signs met, so the test cannot pass on data that happens to have none.
  std::size_t negatives = 0;
  auto count_negatives = [&](const testing::CsvRecord& rec) {
    // Looks at the first character of the parsed field: a minus behind an apostrophe or a space
    // would not be counted.
    for (const auto& f : rec) negatives += !f.empty() && f[0] == '-';
  };

  const Json journal = as_clerk_.get("/api/reports/accounting" + july).json();
  auto csv = as_clerk_.get("/api/reports/accounting/export.csv" + july);
  ASSERT_EQ(csv.status, 200) << csv.body;
  sized(csv);
  const auto rows = testing::csv_records(csv.body);
  // The three extra records are the header, the blank one and the total.
  ASSERT_EQ(rows.size(), journal["lines"].size() + 3) << csv.body;
  for (std::size_t i = 0; i < journal["lines"].size(); ++i) {
    const Json& line = journal["lines"][i];
    // Row i + 1 skips the header. Lines for a range are dated with its last day, here 2025-07-31,
    // not with the day of the refund.
    EXPECT_EQ(rows[i + 1], (testing::CsvRecord{"2025-07-31", line["account"], cell(line["debit"]),
                                               cell(line["credit"]), line["memo"]}))
        << i;
    count_negatives(rows[i + 1]);
  }
  EXPECT_EQ(rows.back()[2], testing::two_places(journal["total_debit"]));
  EXPECT_EQ(rows.back()[3], testing::two_places(journal["total_credit"]));
  count_negatives(rows.back());
  EXPECT_GE(negatives, 2u) << csv.body;

  // Starts again from zero, or July's minus signs would satisfy the check on August.
  negatives = 0;
  const Json tax = as_clerk_.get("/api/reports/sales-tax" + august).json();
  auto tax_csv = as_clerk_.get("/api/reports/sales-tax/export.csv" + august);
  ASSERT_EQ(tax_csv.status, 200) << tax_csv.body;
  sized(tax_csv);
  const auto tax_rows = testing::csv_records(tax_csv.body);
  // Builds a month or total row from its JSON figures. The keys must stay in the order of the CSV
  // columns; the count goes last and has no decimals.
  auto figures = [](const std::string& label, const Json& f) {
    testing::CsvRecord rec{label};
    for (const char* k : {"gross_sales", "taxable_sales", "exempt_sales", "tax_collected", "tax_eaten", "tax_owed"})
      rec.push_back(testing::two_places(f[k]));
    rec.push_back(std::to_string(f["count"].get<long long>()));
    return rec;
  };
  // Seven records surround the sale lines: title, blank, month header, one month, TOTAL, blank,
  // line header. A range over two months would make it eight and shift the indexes below.
  ASSERT_EQ(tax_rows.size(), 7 + tax["transactions"].size()) << tax_csv.body;
  EXPECT_EQ(tax_rows[3], figures("Aug 2025", tax["months"][0]));
  EXPECT_EQ(tax_rows[4], figures("TOTAL", tax["total"]));
  count_negatives(tax_rows[4]);
  for (std::size_t i = 0; i < tax["transactions"].size(); ++i) {
    const Json& t = tax["transactions"][i];
    const auto& rec = tax_rows[7 + i];
    EXPECT_EQ(rec[1], std::to_string(t["id"].get<long long>()));
    // Columns 4, 5 and 6 are the pre-tax amount, the tax and the total.
    EXPECT_EQ((testing::CsvRecord{rec[4], rec[5], rec[6]}),
              (testing::CsvRecord{testing::two_places(t["base"]), testing::two_places(t["tax"]),
                                  testing::two_places(t["amount"])}));
    count_negatives(rec);
  }
  EXPECT_GE(negatives, 1u) << tax_csv.body;
}

// Sale lines over several pages: the figures come first, from a pass of
// their own, and the lines follow in the report's order.
TEST_F(ReportsApi, SalesTaxCsvAcrossPagesIsTheReport) {
  {
    // The block commits and closes its session before the requests are made, so the routes see the
    // added rows.
    db::Session s;
    // Copies the day's three sales 1,500 times, which gives 4,503 lines with the originals. Each
    // copy is n dollars dearer and n seconds later than its source, at most 25 minutes, so a line
    // that is lost, doubled or out of place shows up in the comparison.
    s.exec(
        "INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tax_amount, tax_exempt, "
        "tax_exempt_reason, tax_eaten, tender_type, created_at) "
        "SELECT type, customer_id, item_id, employee_id, amount + n, tax_amount, tax_exempt, tax_exempt_reason, "
        "       tax_eaten, tender_type, created_at + n * interval '1 second' "
        "FROM transactions t, generate_series(1, 1500) AS n "
        "WHERE t.type = 'sale' AND t.created_at >= '2025-03-14' AND t.created_at < '2025-03-15'");
    s.commit();
  }
  const std::string day14 = "?start=2025-03-14&end=2025-03-14";
  const Json tax = as_clerk_.get("/api/reports/sales-tax" + day14).json();
  auto csv = as_clerk_.get("/api/reports/sales-tax/export.csv" + day14);
  ASSERT_EQ(csv.status, 200) << csv.body;
  const auto rows = testing::csv_records(csv.body);
  // Guards the setup: had the insert matched no sales, the rest would pass on three lines and test
  // no paging.
  ASSERT_GT(tax["transactions"].size(), 4000u);
  ASSERT_EQ(rows.size(), 7 + tax["transactions"].size());
  EXPECT_EQ(rows[4][0], "TOTAL");
  // The total stands above the lines yet must cover all of them, not just the first page.
  EXPECT_EQ(rows[4][1], testing::two_places(tax["total"]["gross_sales"]));
  EXPECT_EQ(rows[4][7], std::to_string(tax["total"]["count"].get<long long>()));
  for (std::size_t i = 0; i < tax["transactions"].size(); ++i) {
    const Json& t = tax["transactions"][i];
    // ASSERT stops at the first line that differs; one shifted row would otherwise report
    // thousands of failures.
    ASSERT_EQ((testing::CsvRecord{rows[7 + i][1], rows[7 + i][6]}),
              (testing::CsvRecord{std::to_string(t["id"].get<long long>()), testing::two_places(t["amount"])}))
        << i;
  }
}

TEST_F(ReportsApi, JsonRoutesAnswerTheReportsUnchanged) {
  // One look per route at the body's shape; the figures are the report
  // functions' own, checked beside them.
  const std::string day14 = "?start=2025-03-14&end=2025-03-14";
  // Refunds count against this figure: -10 on sales, 58 finance income and 50 from the completed
  // layaway make 98.
  EXPECT_EQ(as_clerk_.get("/api/reports/summary" + day14).json()["gross_profit"], 98.0);
  // 198 for the same day, because by-day leaves refunds out: 90 on sales, plus the same 58 and 50.
  EXPECT_EQ(as_clerk_.get("/api/reports/by-day" + day14).json(),
            Json::parse(R"([{"date": "2025-03-14", "sales_proceeds": 180.0, "finance_income": 58.0,
                              "gross_profit": 198.0}])"));
  // The front register was counted at 44.50 against 45.00 expected.
  EXPECT_EQ(as_clerk_.get("/api/reports/registers" + day14).json()["totals"]["variance"], -0.5);
  EXPECT_EQ(as_clerk_.get("/api/reports/sales-tax" + day14).json()["total"]["tax_owed"], 10.0);
  EXPECT_EQ(as_clerk_.get("/api/reports/loan-book").json()["open_count"], 3);
}

// Every JSON report as described: over the busy month (customers with and
// without ID, the walk-in, registers and the unassigned bucket) and over a
// range with nothing in it.
TEST_F(ReportsApi, AnswersMatchTheirDescribedSchemas) {
  // Uses the manager because /form-8300 is among the reports. Answers are gathered first and
  // judged together by expect_all_match.
  testing::AnswerCheck check(as_manager_);
  for (const std::string range : {"?start=2025-03-14&end=2025-03-14", "?start=2025-03-01&end=2025-03-31",
                                   "?start=2024-01-01&end=2024-01-31"}) {
    for (const std::string path : {"/summary", "/by-day", "/registers", "/accounting", "/form-8300", "/sales-tax"}) {
      // The month's tender records and figures disagree (the journal's refusal is tested above).
      if (path == "/accounting" && range.find("03-01") != std::string::npos) continue;
      // The description is looked up by the bare path, while the request carries the range.
      check.add("GET", "/api/reports" + path, as_manager_.get("/api/reports" + path + range));
    }
  }
  check.add("GET", "/api/reports/form-8300", as_manager_.get("/api/reports/form-8300?threshold=0"));
  check.add("GET", "/api/reports/loan-book", as_manager_.get("/api/reports/loan-book"));
  check.expect_all_match();

  // The large-cash threshold is described with the default the route uses.
  const Json params = check.description()["paths"]["/api/reports/form-8300"]["get"]["parameters"];
  // Stays false when the parameter is missing from the description altogether, so that fails too.
  bool described = false;
  for (const auto& p : params)
    if (p["name"] == "threshold") described = p["schema"]["default"] == 10000 && p["required"] == false;
  EXPECT_TRUE(described) << params.dump();
}

// The reports that answer a list, written as they are read, answer what
// they did built whole, byte for byte (as this build's predecessor
// answered over the same month): receipts grouped by ticket (an empty
// ticket is none), a cash line of nothing, payers whose totals tie
// (the first to pay first), registers, months with and without sales.
TEST_F(ReportsApi, ListReportsAnswerWhatTheirWholeDocumentsDid) {
  // Cy is created before Di but pays 10001.00 two days after her. Over 10 to 12 March their totals
  // tie, and an order by customer id would put Cy first where Di belongs.
  const auto cy = customer(db::Customer{.first_name = "Cy", .last_name = "Tie"});
  const auto di = customer(db::Customer{.first_name = "Di", .last_name = "Tie"});
  const auto odds = goods("Trinket");
  txn(TransactionType::sale, "10001.00", "2025-03-10T09:00:00", di.id, odds.id, std::nullopt);
  txn(TransactionType::sale, "10001.00", "2025-03-12T09:00:00", cy.id, odds.id, std::nullopt);
  // The two parts of T-SPLIT, 4000 and 7000 on successive days, are each under 10000 but make one
  // receipt of 11000.
  txn(TransactionType::payment, "4000.00", "2025-03-08T09:00:00", cy.id, odds.id, std::nullopt, TenderType::cash,
      {.ticket = "T-SPLIT"});
  txn(TransactionType::sale, "7000.00", "2025-03-09T09:00:00", cy.id, odds.id, std::nullopt, TenderType::cash,
      {.ticket = "T-SPLIT"});
  // This sale and the next share customer, time and an empty ticket. Grouped by that ticket they
  // would become one receipt of 1300; they must stay 600 and 700.
  txn(TransactionType::sale, "600.00", "2025-03-09T10:00:00", di.id, odds.id, std::nullopt, TenderType::cash,
      {.ticket = ""});
  txn(TransactionType::sale, "700.00", "2025-03-09T10:00:00", di.id, odds.id, std::nullopt, TenderType::cash,
      {.ticket = ""});
  txn(TransactionType::sale, "0.00", "2025-03-09T11:00:00", di.id, odds.id, std::nullopt);
  const auto answers = testing::golden_answers("reports/fixtures/list_reports.txt");
  // Without this a stored file that is empty or cut short would let the loop pass with little or
  // nothing compared.
  ASSERT_EQ(answers.size(), 7u);
  for (const auto& [target, body] : answers) {
    SCOPED_TRACE(target);
    const auto r = as_manager_.get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compares raw text and not parsed JSON, so key order, spacing and the way numbers are written
    // all count. So do any ids in the bodies, which depend on the order of the inserts above.
    EXPECT_EQ(r.body, body);
  }
}

}  // namespace
}  // namespace corvance
