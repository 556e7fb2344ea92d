// Company totals summed exactly from the stores' own daily figures.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "hub/console.h"

namespace corvance::testing {
namespace {

using ReportsTest = ConsoleTest;

// Builds the JSON text of one store's day. The proceeds argument goes in as raw JSON, so the
// caller picks its type: 0.2 is a number, while text with its own quotes is a string. Gross profit
// is a number, finance income a string and the layaway figure null, so one day mixes the forms a
// sum has to cope with. Text in extra lands right after the last value and must bring its own
// leading comma.
std::string day(double gross, const std::string& proceeds, long long count, const std::string& extra = "") {
  std::ostringstream s;
  s << R"({"start":"x","end":"x","gross_profit":)" << gross << R"(,"sales":{"count":)" << count
    << R"(,"proceeds":)" << proceeds << R"(,"cost_basis":1,"profit":0.1,"tax_collected":0},)"
    << R"("finance_income":{"total":"0.25"},"layaway":{"payments_collected":null},)"
    << R"("cash_out":{"buy_spend":0.2,"pawn_disbursed":100,"refunds_paid":0},"principal_repaid":0)" << extra << "}";
  return s.str();
}

// Four stores share the work: a has 14 full days, b has two uneven ones, gone is revoked but still
// counts, and quiet has no daily figures, so it gets no block and the stores list holds three.
TEST_F(ReportsTest, SumsEveryStoresFiguresExactly) {
  std::string token = set_up();
  auto a = make_store(), b = make_store(), gone = make_store(true), quiet = make_store();
  {
    db::Session s;
    s.exec(R"(UPDATE nodes SET loan_book = '{"open_count": 3, "principal_outstanding": 1200.50, "code": "FORGED"}', loan_book_at = $1 WHERE id = $2)",
           utc_now(), a.node.id);
    s.exec(R"(UPDATE nodes SET loan_book = '{"open_count": 1}' WHERE id = $1)", gone.node.id);
    s.exec(R"(UPDATE nodes SET loan_book = '{}' WHERE id = $1)", b.node.id);
    s.exec(R"(UPDATE nodes SET loan_book = '{"open_count": 0}' WHERE id = $1)", quiet.node.id);
    // The request is answered from another database session, which can't see these rows until they
    // are committed.
    s.commit();
  }
  // Two weeks of A, a few days of B, one of the revoked store, one outside.
  for (int d = 1; d <= 14; ++d) {
    char date[11];
    std::snprintf(date, sizeof date, "2025-03-%02d", d);
    put_rollup(a.node.id, date, day(12.5, "\"0.10\"", 2));
  }
  put_rollup(b.node.id, "2025-03-03", day(0.1, "0.2", 1));
  // Sales is null and the other groups are absent. The day still counts for b and adds 0.25 to its
  // gross profit, but nothing to its sales.
  put_rollup(b.node.id, "2025-03-10", R"({"gross_profit": "0.25", "sales": null})");
  put_rollup(gone.node.id, "2025-03-03", day(1, "1", 1));
  // One day past the end of the range, with figures so large that letting it in would upset the
  // totals below.
  put_rollup(a.node.id, "2025-03-15", day(1000, "1000", 1000));

  // The two dates are spelled differently on purpose; the answer gives both in the dashed form.
  Reply r = get("/api/hub/reports?start=2025-03-01&end=20250314", token);
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  EXPECT_EQ(body["start"], "2025-03-01");
  EXPECT_EQ(body["end"], "2025-03-14");
  ASSERT_EQ(body["stores"].size(), 3u);
  Json blocks;
  // Keyed by store code, so the checks don't depend on the order of the blocks.
  for (const auto& s : body["stores"]) blocks[s["code"].get<std::string>()] = s;
  Json A = blocks[a.node.code], B = blocks[b.node.code];
  EXPECT_EQ(A["days"], 14);
  // Sums come back as decimal text that keeps the scale of the figures added: 14 x 12.5 is "175.0"
  // and 14 x "0.10" is "1.40".
  EXPECT_EQ(A["gross_profit"], "175.0");
  EXPECT_EQ(A["sales_count"], "28");
  EXPECT_EQ(A["sales_proceeds"], "1.40");
  EXPECT_EQ(A["sales_profit"], "1.4");
  EXPECT_EQ(A["finance_income"], "3.50");
  EXPECT_EQ(A["layaway_collected"], "0");
  EXPECT_EQ(A["buy_spend"], "2.8");
  EXPECT_EQ(B["days"], 2);
  EXPECT_EQ(B["gross_profit"], "0.35");  // 0.1 + "0.25", never 0.35000000000000003
  EXPECT_EQ(B["sales_proceeds"], "0.2");
  std::vector<std::string> keys;
  for (auto& [k, v] : A.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "days", "gross_profit", "sales_count", "sales_proceeds",
                                            "sales_profit", "tax_collected", "finance_income", "layaway_collected",
                                            "buy_spend", "pawn_disbursed", "refunds_paid", "principal_repaid"}));
  // 175.0 from a, 0.35 from b and 1 from the revoked store. Likewise 16 full days at 100 each make
  // the 1600 disbursed, as b's second day has no cash_out.
  EXPECT_EQ(body["totals"]["gross_profit"], "176.35");
  EXPECT_EQ(body["totals"]["sales_count"], "30");
  EXPECT_EQ(body["totals"]["pawn_disbursed"], "1600");
  EXPECT_EQ(body["totals"]["refunds_paid"], "0");

  // The days of b and gone fall on dates a also has, so the list stays at 14 entries.
  ASSERT_EQ(body["by_day"].size(), 14u);
  EXPECT_EQ(body["by_day"][0]["date"], "2025-03-01");
  EXPECT_EQ(body["by_day"][0]["by_store"].size(), 1u);
  // Index 2 is 3 March, the one date on which three stores reported.
  Json third = body["by_day"][2]["by_store"];
  EXPECT_EQ(third.size(), 3u);
  EXPECT_EQ(third[b.node.code], "0.1");
  EXPECT_EQ(third[gone.node.code], "1");

  // Live stores with a non-empty loan book only; the Hub's keys win.
  ASSERT_EQ(body["loan_books"].size(), 2u);
  Json book = body["loan_books"][0]["code"] == a.node.code ? body["loan_books"][0] : body["loan_books"][1];
  EXPECT_EQ(book["code"], a.node.code);
  EXPECT_EQ(book["principal_outstanding"], 1200.5);
  EXPECT_TRUE(book["principal_outstanding"].is_number());
  EXPECT_TRUE(body["skipped"].empty());
}

// A bad figure costs the store that one day, not its other days or the other stores: 10 from good
// and 5 from bad's third day make 15.
TEST_F(ReportsTest, MalformedFiguresOfOneStoreAreSkippedAndNamed) {
  std::string token = set_up();
  auto good = make_store(), bad = make_store();
  put_rollup(good.node.id, "2025-03-03", day(10, "1", 1));
  put_rollup(bad.node.id, "2025-03-03", R"({"gross_profit": "lots"})");
  put_rollup(bad.node.id, "2025-03-04", R"({"sales": [1, 2]})");
  // False as a count and 0 in place of a group don't make a day malformed, unlike the text "lots"
  // or the list on the two days before.
  put_rollup(bad.node.id, "2025-03-05", R"({"gross_profit": 5, "sales": {"count": false}, "cash_out": 0})");
  Json body = get("/api/hub/reports?start=2025-03-01&end=2025-03-07", token).json();
  EXPECT_EQ(body["totals"]["gross_profit"], "15");
  ASSERT_EQ(body["skipped"].size(), 2u);
  EXPECT_EQ(body["skipped"][0]["code"], bad.node.code);
  std::set<std::string> dates{body["skipped"][0]["date"], body["skipped"][1]["date"]};
  EXPECT_EQ(dates, (std::set<std::string>{"2025-03-03", "2025-03-04"}));
}

// Without dates the range is the seven days ending today, so the start is six days back. An empty
// start counts as absent, and a backwards range is an empty report, not an error.
TEST_F(ReportsTest, DateRange) {
  std::string token = set_up();
  auto iso_today = to_iso(local_today());
  Json none = get("/api/hub/reports", token).json();
  EXPECT_EQ(none["end"], iso_today);
  EXPECT_EQ(none["start"], to_iso(Date{std::chrono::sys_days{local_today()} - std::chrono::days{6}}));
  Json only_end = get("/api/hub/reports?end=2025-03-10&start=", token).json();
  EXPECT_EQ(only_end["start"], "2025-03-04");
  Json backwards = get("/api/hub/reports?start=2025-03-10&end=2025-03-01", token).json();
  EXPECT_TRUE(backwards["stores"].empty());
  EXPECT_EQ(backwards["totals"]["gross_profit"], "0");
  EXPECT_EQ(get("/api/hub/reports?start=March", token).status, 422);

  // Calendar and week dates are read with or without dashes, and a week without a day means its
  // Monday. 2020-W53-5 is a Friday that falls in the next calendar year. 2025 has no week 53, and
  // 2025-069, though it is the ordinal form of 10 March, is refused.
  struct Case {
    const char* text;
    const char* date;  // nullptr: not a date
  } cases[] = {{"2025-03-10", "2025-03-10"}, {"20250310", "2025-03-10"}, {"2025-W11-1", "2025-03-10"},
               {"2025W111", "2025-03-10"},   {"2025-W11", "2025-03-10"}, {"2025W11", "2025-03-10"},
               {"2020-W53-5", "2021-01-01"}, {"2025-W53-1", nullptr},    {"2025-02-30", nullptr},
               {"2025-03", nullptr},         {"2025", nullptr},          {"2025-069", nullptr},
               {"2025-03-10T00:00", nullptr}};
  for (const Case& c : cases) {
    auto d = hub_console::parse_iso_date(c.text);
    EXPECT_EQ(d ? to_iso(*d) : std::string("none"), c.date ? c.date : "none") << c.text;
  }
}

}  // namespace
}  // namespace corvance::testing
