// Money through the drawer and the books, over the routes: no figure an
// answer carries has more than two decimals, a register can always close,
// no float or count is below zero, and payouts made in store credit keep
// the journal balanced.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "db/repository/loan_repo.h"
#include "db/repository/transaction_repo.h"
#include "drawer/fixtures.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Compared word for word with the detail of a refusal. The limit applies to the session's running
// figures, not just to a single movement.
constexpr const char* kNoRoom =
    "That would carry this register's drawer figures past $99,999,999.99, more than a drawer "
    "session can record. Close the register and open a new session to record it.";

// Drives the clerk's requests against one register, Front. Amounts are taken as Json, so a test
// decides the exact number that goes over the wire, whether whole, fractional or negative.
class DrawerMoneyApi : public DrawerStaffDb {
 protected:
  void SetUp() override {
    DrawerStaffDb::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    testing::truncate_tables(s, "layaway_payments, layaways, loan_events, loans");
    // A tax rate left by another test could change what a sale totals, and these tests work out
    // drawer figures to the cent.
    s.exec("DELETE FROM settings WHERE key IN ('sales_tax_rate', 'layaway_term_days')");
    s.commit();
    front_ = reg("Front");
    buyer_ = customer({.first_name = "Rosa", .last_name = "Diaz",
                       .id_type = db::IDType::drivers_license, .id_number = "D1",
                       .phone = "5551234567"});
  }

  testing::TestResponse open_drawer(const Json& amount) {
    return as_clerk_.post("/api/drawer/open", {{"employee_id", clerk_.employee.id},
                                               {"pin", clerk_.pin},
                                               {"opening_amount", amount},
                                               {"register_id", front_.id}});
  }
  long long opened(const Json& amount) {
    auto r = open_drawer(amount);
    // ASSERT_EQ returns without a value, so it cannot be used in a function that returns one; the
    // body is printed to explain a refusal.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["session"]["id"];
  }
  testing::TestResponse close_drawer(long long session_id, const Json& counted) {
    return as_clerk_.post("/api/drawer/" + std::to_string(session_id) + "/close",
                          {{"employee_id", clerk_.employee.id},
                           {"pin", clerk_.pin},
                           {"closing_amount", counted}});
  }
  testing::TestResponse sell(const Json& amount, const std::string& tender = "cash") {
    // Each sale gets a new item, because a sale marks its item as sold.
    const auto goods = item({.description = "Lamp"});
    return as_clerk_.post("/api/transactions/sale", {{"customer_id", buyer_.id},
                                                     {"item_id", goods.id},
                                                     {"employee_id", clerk_.employee.id},
                                                     {"amount", amount},
                                                     {"tender_type", tender}});
  }
  testing::TestResponse pay_in(const Json& amount) {
    return as_clerk_.post("/api/drawer/events", {{"type", "pay_in"},
                                                 {"amount", amount},
                                                 {"employee_id", clerk_.employee.id},
                                                 {"pin", clerk_.pin}});
  }
  // Cuts a UTC timestamp such as 2025-03-01T12:00:00 to its date, the form the report routes take
  // for start and end.
  static std::string today() { return to_iso(utc_now()).substr(0, 10); }

  db::Register front_;
  db::Customer buyer_;
};

// Every number in `j` that is not a rate, weight or ratio: at most two
// decimals as sent.
void expect_cents(const Json& j, const std::string& where, const std::string& key = "") {
  // Values directly under these keys are skipped at whatever depth they appear, since a rate or a
  // weight may need more than two places.
  static const std::set<std::string> not_money = {"rate", "tax_rate", "interest_rate", "purity",
                                                  "weight_grams", "redemption_rate", "default_rate"};
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) expect_cents(it.value(), where, it.key());
  } else if (j.is_array()) {
    // Array elements have no key of their own, so they keep the array's key for the exemption and
    // the message.
    for (const auto& v : j) expect_cents(v, where, key);
  } else if (j.is_number_float() && !not_money.count(key)) {
    // The printed form shows binary residue that a comparison with a tolerance would hide. For
    // -19.71 the text has 6 characters and the point is at index 3, leaving 6 - 3 - 1 = 2
    // decimals; exponent form fails outright.
    const std::string text = j.dump();
    const auto point = text.find('.');
    EXPECT_TRUE(text.find_first_of("eE") == std::string::npos &&
                (point == std::string::npos || text.size() - point - 1 <= 2))
        << where << ": " << key << " = " << text;
  }
}

TEST_F(DrawerMoneyApi, NoFigureCarriesMoreThanTwoDecimals) {
  const long long session = opened(100);
  ASSERT_EQ(sell(10.1).status, 200);
  auto card = sell(0.7, "card");
  ASSERT_EQ(card.status, 200) << card.body;
  const std::string card_sale = std::to_string(card.json()["id"].get<long long>());
  ASSERT_EQ(pay_in(0.1).status, 200);
  const auto held = item({.description = "Ring"});
  // No tender is named here or in the payment below, and both count as cash in the expected
  // amount.
  auto lay = as_clerk_.post("/api/layaways", {{"customer_id", buyer_.id}, {"item_id", held.id},
                                              {"employee_id", clerk_.employee.id},
                                              {"total_price", 100.7}, {"deposit", 0.1}});
  ASSERT_EQ(lay.status, 200) << lay.body;
  const std::string layaway = std::to_string(lay.json()["id"].get<long long>());
  ASSERT_EQ(as_clerk_.post("/api/layaways/" + layaway + "/payment",
                           {{"employee_id", clerk_.employee.id}, {"amount", 0.2}}).status, 200);
  const std::string credit = "/api/store-credit/" + std::to_string(buyer_.id);
  // Issued in two parts because 0.1 + 0.2 in binary gives 0.30000000000000004, which the balance
  // read back later would reveal.
  ASSERT_EQ(as_manager_.post(credit + "/issue", {{"amount", 0.1}}).status, 200);
  ASSERT_EQ(as_manager_.post(credit + "/issue", {{"amount", 0.2}}).status, 200);
  auto refund = as_manager_.post("/api/transactions/" + card_sale + "/refund", Json::object());
  ASSERT_EQ(refund.status, 200) << refund.body;
  expect_cents(refund.json(), "refund");

  // The count against 100 + 10.10 + 0.10 + 0.10 + 0.20 = 110.50 expected:
  // a binary subtraction would answer -19.709999999999994.
  auto closed = close_drawer(session, 90.79);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["expected_amount"].dump(), "110.5");
  EXPECT_EQ(closed.json()["variance"].dump(), "-19.71");
  // Net cash leaves out the opening float: 110.50 - 100 = 10.50. The card sale and its refund
  // touch neither figure.
  EXPECT_EQ(closed.json()["net_cash"].dump(), "10.5");
  expect_cents(closed.json(), "close");

  setting("sales_tax_rate", "0.0625");  // a rate, which keeps its four places
  const std::string day = "?start=" + today() + "&end=" + today();
  for (const std::string& path : std::vector<std::string>{
           "/api/drawer/sessions", "/api/drawer/sessions/" + std::to_string(session),
        "/api/transactions", "/api/receipts/transaction/" + card_sale,
        "/api/receipts/layaway/" + layaway,
        "/api/layaways", "/api/layaways/" + layaway + "/payments", credit, "/api/store-credit",
        "/api/items/" + std::to_string(held.id),
        "/api/customers/" + std::to_string(buyer_.id) + "/profile", "/api/reports/summary" + day,
        "/api/reports/by-day" + day, "/api/reports/registers" + day, "/api/reports/accounting" + day,
        "/api/reports/loan-book", "/api/reports/sales-tax" + day,
        "/api/reports/form-8300" + day + "&threshold=0.1"}) {
    auto r = as_admin_.get(path);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    expect_cents(r.json(), path);
  }
}

TEST_F(DrawerMoneyApi, AMovementPastWhatTheSessionCanRecordIsRefusedAndTheRegisterStillCloses) {
  const long long session = opened(100);
  // sell() inserts its item before it posts, so a refused sale still leaves an item behind. The
  // highest id taken here limits the later check to items made by this test, none of which may be
  // marked sold.
  const long long items_before = count("SELECT COALESCE(max(id), 0) FROM items");
  struct Case {
    const char* what;
    std::function<testing::TestResponse()> send;
  };
  // With 100 in the drawer, the sale would make 100,000,099.99 and the pay-in exactly
  // 100,000,000.00, one cent over the limit.
  const Case refused[] = {
      {"a cash sale past the expected cash", [&] { return sell(99999999.99); }},
      {"a pay-in past the expected cash", [&] { return pay_in(99999900); }},
  };
  for (const auto& c : refused) {
    auto r = c.send();
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.detail(), kNoRoom) << c.what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM drawer_events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE status = 'sold' AND id > " +
                  std::to_string(items_before)),
            0);

  // Up to the last cent the column holds, and a card total likewise.
  ASSERT_EQ(sell(99999899.99).status, 200);
  // Cash already stands at 100 + 99,999,899.99 = 99,999,999.99. The card sale still fits because
  // card takings are totalled apart from the expected cash; one more cent on either side is then
  // refused.
  ASSERT_EQ(sell(99999999.99, "card").status, 200);
  EXPECT_EQ(pay_in(0.01).detail(), kNoRoom);
  EXPECT_EQ(sell(0.01, "card").detail(), kNoRoom);

  // Counting exactly the expected cash gives no variance, and opening the same register again
  // afterwards shows that the close released it.
  auto closed = close_drawer(session, 99999999.99);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["expected_amount"].dump(), "99999999.99");
  EXPECT_EQ(closed.json()["variance"].dump(), "0.0");
  EXPECT_EQ(open_drawer(50).status, 200);
}

TEST_F(DrawerMoneyApi, FloatsAndCountsBelowZeroAreRefused) {
  auto r = open_drawer(-0.01);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "The opening amount cannot be negative.");
  EXPECT_EQ(count("SELECT count(*) FROM cash_drawer_sessions"), 0);

  // Zero is a valid float and, at the end, a valid count; only values below it are refused. The
  // manager's forced close takes the count under another key and answers with a message of its
  // own.
  const long long session = opened(0);
  r = close_drawer(session, -5);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "The closing count cannot be negative.");
  r = as_manager_.post("/api/drawer/sessions/" + std::to_string(session) + "/force-close",
                       {{"counted", -1}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "The counted amount cannot be negative.");
  // Both refused closes must leave the session open, so that the proper close after them can
  // succeed.
  EXPECT_FALSE(stored(session).closed_at);
  EXPECT_EQ(close_drawer(session, 0).status, 200);
}

// A pledge, a surrender buy-out and a single buy, each paid out in store
// credit, on one day: the credit is owed to the customers, not an expense.
TEST_F(DrawerMoneyApi, PayoutsInStoreCreditKeepTheJournalBalanced) {
  opened(500);
  const auto ring = item({.description = "Ring"}), watch = item({.description = "Watch"}),
             lamp = item({.description = "Lamp"});
  loan_repo::open_loan({.customer_id = buyer_.id,
                        .item_id = ring.id,
                        .principal = Decimal("100.00"),
                        .tender_type = TenderType::store_credit});
  // No tender is given, and this loan is not paid in store credit: its 60 is the part of the 225
  // in credits that lies outside the store credit line.
  const auto cash_loan = loan_repo::open_loan(
      {.customer_id = buyer_.id, .item_id = watch.id, .principal = Decimal("60.00")});
  ASSERT_TRUE(loan_repo::surrender_loan(cash_loan.id, "buyout", Decimal("40.00"), std::nullopt,
                                        TenderType::store_credit));
  transaction_repo::create_buy_transaction({.customer_id = buyer_.id,
                                            .item_id = lamp.id,
                                            .employee_id = clerk_.employee.id,
                                            .amount = Decimal("25.00"),
                                            .tender_type = TenderType::store_credit});

  auto r = as_admin_.get("/api/reports/accounting?start=" + today() + "&end=" + today());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["total_debit"], 225.0);  // 160 lent + 65 of goods bought
  EXPECT_EQ(j["total_credit"], 225.0);
  // Gathers every line whose account starts with "Store Credit", so a second such line, for
  // instance an expense, would fail the comparison.
  Json credit_lines = Json::array();
  for (const auto& l : j["lines"])
    if (l["account"].get<std::string>().starts_with("Store Credit")) credit_lines.push_back(l);
  // The credit is 100 for the pledge + 40 for the surrender + 25 for the buy = 165. ordered_json
  // also compares the order of keys, so they are written in the order the route sends them.
  EXPECT_EQ(credit_lines, (Json::parse(R"([{"account": "Store Credit Payable", "debit": 0.0,
      "credit": 165.0, "memo": "Store credit issued \u2014 owed back to customers"}])")));
}

}  // namespace
}  // namespace corvance
