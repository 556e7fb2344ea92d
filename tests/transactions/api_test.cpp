// The routes under /api/transactions through the whole middleware chain:
// seller checks, line checks, ticket answers, refunds with their audit
// record, the log's filters and redaction, and the CSV export.
#include <gtest/gtest.h>

#include "db/repository/transaction_repo.h"
#include "support/answer_check.h"
#include "support/csv_records.h"
#include "transactions/fixtures.h"

namespace corvance {
namespace {

using namespace tx_test;
namespace tr = transaction_repo;

// Adds request builders to the signed-in fixture. The tests act as an associate through as_clerk_
// and as a manager through as_manager_, with seller_ as a customer who passes the seller checks.
class TxApi : public TxSignedIn {
 protected:
  // A valid ticket line as it stands. It names no customer or employee, so tests of the single buy
  // route add those fields to it.
  Json buy_line(const std::string& description = "Gold ring", double amount = 50) {
    return {{"description", description}, {"amount", amount}};
  }
  Json ticket(Json items) {
    return {{"customer_id", seller_.id}, {"employee_id", clerk_.id}, {"items", std::move(items)}};
  }
};

TEST_F(TxApi, EveryRouteNeedsASession) {
  TestClient anon;
  EXPECT_EQ(anon.get("/api/transactions").status, 401);
  EXPECT_EQ(anon.get("/api/transactions/sales-tax-rate").status, 401);
  // An empty body would fail the shape check, so a 401 here shows that the session is checked
  // first.
  EXPECT_EQ(anon.post("/api/transactions/sale", Json::object()).status, 401);
}

// The walk-in and the banned customer have no ID on record either, yet each gets its own message.
// That fixes the order: existence, walk-in, ban, then ID.
TEST_F(TxApi, SellerChecksInOrder) {
  auto walkin = customer({.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  auto banned = customer({.first_name = "Bo", .last_name = "Banned", .is_banned = true});
  auto no_id = customer({.first_name = "No", .last_name = "Id"});
  struct Case {
    long long customer_id;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {99999, 404, "Customer not found"},
      {walkin.id, 400,
       "Cannot record a buy against the walk-in customer — a buy requires an identified seller."},
      {banned.id, 400, "This customer is banned."},
      {no_id.id, 400,
       "Seller ID required: this customer has no ID type/number on record. Add their ID before "
       "recording a buy."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    Json single = buy_line();
    single["customer_id"] = c.customer_id;
    single["employee_id"] = clerk_.id;
    // Sends each customer to both buy routes. The ticket's line has a blank description and a zero
    // amount, so getting the seller's message back shows that the seller is checked before the
    // lines.
    for (const auto& [path, body] :
         std::vector<std::pair<std::string, Json>>{{"/api/transactions/buy", single},
                                                   {"/api/transactions/buy-ticket",
                                                    {{"customer_id", c.customer_id},
                                                     {"employee_id", clerk_.id},
                                                     {"items", Json::array({buy_line("", 0)})}}}}) {
      auto r = as_clerk_.post(path, body);
      EXPECT_EQ(r.status, c.status) << path;
      EXPECT_EQ(r.detail(), c.detail) << path;
    }
  }
  // With ID images required, a seller without one is refused; the setting off lets them through.
  setting("require_id_image", "true");
  // seller_ has an ID number on record but no image, so this setting alone makes the difference.
  auto r = as_clerk_.post("/api/transactions/buy-ticket", ticket(Json::array({buy_line()})));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(),
            "ID scan required: this seller has no ID image on file. Capture the front of their ID "
            "(Customers → ID scans) before recording a buy.");
  // None of the refusals above may leave an item behind.
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
}

TEST_F(TxApi, BuyTicketLineChecks) {
  // The customer does not exist either, so this also shows that an empty ticket is refused before
  // the customer is looked up.
  EXPECT_EQ(as_clerk_.post("/api/transactions/buy-ticket",
                           {{"customer_id", 99999}, {"employee_id", clerk_.id}, {"items", Json::array()}})
                .detail(),
            "Add at least one item to the ticket.");
  struct Case {
    Json items;
    std::string detail;
  };
  // Category names are matched exactly; a capital letter is enough for a refusal.
  Json jewelry = buy_line();
  jewelry["category"] = "Jewelry";
  Json bad_condition = buy_line();
  // Holds both kinds of quote: the message wraps the value in single quotes and escapes the single
  // quote inside.
  bad_condition["condition"] = "it's \"mint\"";
  Json quote = buy_line();
  // Holds only a single quote: the message switches to double quotes and needs no escape.
  quote["category"] = "o'brien";
  const std::vector<Case> cases = {
      {Json::array({buy_line("", 0), buy_line(), buy_line("x", 0)}), "Item 1: description is required."},
      {Json::array({buy_line(), buy_line("   ")}), "Item 2: description is required."},
      {Json::array({buy_line("Ring", 0)}), "Item 1: amount must be greater than 0."},
      {Json::array({jewelry}), "Item 1: invalid 'Jewelry'"},
      {Json::array({bad_condition}), "Item 1: invalid 'it\\'s \"mint\"'"},
      {Json::array({quote}), "Item 1: invalid \"o'brien\""},
  };
  for (const auto& c : cases) {
    auto r = as_clerk_.post("/api/transactions/buy-ticket", ticket(c.items));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // One bad line refuses the whole ticket, including the valid line before it in the second case.
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
  // A null category is a shape error.
  Json null_cat = buy_line();
  null_cat["category"] = nullptr;
  // 422 instead of 400: null is refused as a wrong type, before the line checks with their "Item
  // 1" wording run.
  EXPECT_EQ(as_clerk_.post("/api/transactions/buy-ticket", ticket(Json::array({null_cat}))).status, 422);
}

// Lines a and b differ in small ways to mark where cleaning up stops: "none" and an empty string
// are stored as no value, while "None" and a single space are kept as sent.
TEST_F(TxApi, BuyTicketRecordsNormalisedLines) {
  // The spaces around the description are trimmed before it is stored.
  Json a = buy_line("  Gold chain  ", 100.1);
  a["metal"] = "none";
  a["sub_category"] = "";
  a["quantity"] = 0;
  // A weight of zero is stored as no weight.
  a["weight_grams"] = 0;
  a["shelf_location"] = "A1";
  Json b = buy_line("Coins", 12.34);
  b["metal"] = "None";
  b["sub_category"] = " ";
  // The amount covers the whole line, so the cost per unit is 12.34 / 3 = 4.1133, stored as 4.11.
  b["quantity"] = 3;
  b["is_stackable"] = true;
  b["category"] = "coins";
  auto r = as_clerk_.post("/api/transactions/buy-ticket", ticket(Json::array({a, b, buy_line("Watch", 7)})));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["count"], 3);
  // 100.10 + 12.34 + 7.00 = 119.44.
  EXPECT_DOUBLE_EQ(j["total"].get<double>(), 119.44);
  ASSERT_EQ(j["transactions"].size(), 3u);
  // The answer lists transactions in the order of the ticket's lines, so index 0 belongs to a.
  auto first = stored_item(j["transactions"][0]["item_id"].get<long long>());
  EXPECT_EQ(first.description, "Gold chain");
  EXPECT_FALSE(first.metal);
  EXPECT_FALSE(first.sub_category);
  EXPECT_FALSE(first.weight_grams);
  EXPECT_EQ(first.shelf_location, "A1");
  // Line a names neither category nor condition, so these are the defaults.
  EXPECT_EQ(first.category, db::ItemCategory::other);
  EXPECT_EQ(first.condition, db::ItemCondition::good);
  auto second = stored_item(j["transactions"][1]["item_id"].get<long long>());
  EXPECT_EQ(second.metal, "None");
  EXPECT_EQ(second.sub_category, " ");
  EXPECT_EQ(second.quantity, 3);
  EXPECT_EQ(second.cost_basis, Decimal("4.11"));
  EXPECT_EQ(j["transactions"][0]["type"], "buy");
  // The ticket names no tender, and cash is assumed.
  EXPECT_EQ(j["transactions"][0]["tender_type"], "cash");
}

TEST_F(TxApi, SingleBuy) {
  Json body = buy_line("Ring", 12.34);
  // An unknown customer and a bad category together show which of the two is reported.
  body["customer_id"] = 99999;
  body["employee_id"] = clerk_.id;
  body["category"] = "gems";
  auto r = as_clerk_.post("/api/transactions/buy", body);
  EXPECT_EQ(r.status, 400);
  // This route answers with just the quoted value, without the "Item 1: invalid" prefix that the
  // ticket route adds.
  EXPECT_EQ(r.detail(), "'gems'");  // before the seller check

  body["customer_id"] = seller_.id;
  body.erase("category");
  // The tender is matched exactly too: "Cash" is refused although "cash" is valid.
  body["tender_type"] = "Cash";
  r = as_clerk_.post("/api/transactions/buy", body);
  EXPECT_EQ(r.detail(), "Invalid tender type: Cash");
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);

  // An explicit null is accepted for the tender and means cash, unlike a null category on a ticket
  // line.
  body["tender_type"] = nullptr;
  r = as_clerk_.post("/api/transactions/buy", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.json();
  // Fixes the number of fields in the answer, so adding or removing one has to be reflected here.
  EXPECT_EQ(v.size(), 21u);
  EXPECT_EQ(v["type"], "buy");
  EXPECT_DOUBLE_EQ(v["amount"].get<double>(), 12.34);
  EXPECT_EQ(v["tender_type"], "cash");
  // The answer to a buy leaves the name empty; the log is where names are filled in.
  EXPECT_TRUE(v["customer_name"].is_null());
  EXPECT_FALSE(v["refundable"].get<bool>());
  auto it = stored_item(v["item_id"].get<long long>());
  EXPECT_EQ(it.category, db::ItemCategory::other);
  // One unit, so the cost basis is the full amount paid.
  EXPECT_EQ(it.cost_basis, Decimal("12.34"));
  // A bought item is given a hold date at once.
  EXPECT_TRUE(it.hold_until);
}

TEST_F(TxApi, SaleTicketAnswer) {
  // A rate that is not a number falls back to 0.06 instead of failing, and the sales below are
  // taxed at that rate.
  setting("sales_tax_rate", "abc");
  EXPECT_DOUBLE_EQ(as_clerk_.get("/api/transactions/sales-tax-rate").json()["rate"].get<double>(), 0.06);
  auto a = stock("A"), b = stock("B"), c = stock("C");
  Json body = {{"customer_id", seller_.id},
               {"employee_id", clerk_.id},
               {"items", Json::array({{{"item_id", a.id}, {"amount", 100}}})}};
  auto r = as_clerk_.post("/api/transactions/sale-ticket", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  // The tax is added on top: 100.00 * 0.06 = 6.00, giving 106.00.
  EXPECT_DOUBLE_EQ(j["total"].get<double>(), 106.0);
  EXPECT_DOUBLE_EQ(j["subtotal"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(j["tax"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(j["tax_rate"].get<double>(), 0.06);
  EXPECT_FALSE(j["tax_eaten"].get<bool>());
  EXPECT_TRUE(j["transactions"][0]["refundable"].get<bool>());

  body["items"] = Json::array({{{"item_id", b.id}, {"amount", 100}}});
  // The shop absorbs the tax, so the customer pays 100.00 in total. The subtotal is 100 / 1.06 =
  // 94.34 and the tax is the remaining 5.66.
  body["eat_tax"] = true;
  j = as_clerk_.post("/api/transactions/sale-ticket", body).json();
  EXPECT_DOUBLE_EQ(j["total"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(j["tax"].get<double>(), 5.66);
  EXPECT_DOUBLE_EQ(j["subtotal"].get<double>(), 94.34);
  EXPECT_TRUE(j["tax_eaten"].get<bool>());

  body["items"] = Json::array({{{"item_id", c.id}, {"amount", 10}}});
  // eat_tax is still true in the reused body. The exemption wins: no tax is charged and none is
  // reported as eaten, while tax_rate still shows the configured rate.
  body["tax_exempt"] = true;
  body["tax_exempt_reason"] = "  Resale  ";
  j = as_clerk_.post("/api/transactions/sale-ticket", body).json();
  EXPECT_DOUBLE_EQ(j["tax"].get<double>(), 0.0);
  EXPECT_FALSE(j["tax_eaten"].get<bool>());
  EXPECT_DOUBLE_EQ(j["tax_rate"].get<double>(), 0.06);
  // The reason is trimmed before it is stored.
  EXPECT_EQ(stored_tx(j["transactions"][0]["id"].get<long long>()).tax_exempt_reason, "Resale");
}

TEST_F(TxApi, SaleTicketRefusals) {
  auto a = stock("A");
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // Several bodies contain more than one error, to pin down which is reported first: an empty
  // ticket before an unknown customer, and an unknown customer before a bad tender or an unknown
  // item. In the last case store credit has to cover the tax as well: 5.00 + 0.30 = 5.30 against a
  // balance of 0.00.
  const std::vector<Case> cases = {
      {{{"customer_id", 99999}, {"employee_id", clerk_.id}, {"items", Json::array()}}, 400,
       "Add at least one item to the ticket."},
      {{{"customer_id", 99999}, {"employee_id", clerk_.id}, {"tender_type", "bogus"},
        {"items", Json::array({{{"item_id", 4242}}})}},
       404, "Customer not found"},
      {{{"customer_id", seller_.id}, {"employee_id", clerk_.id}, {"tender_type", "Cash"},
        {"items", Json::array({{{"item_id", a.id}}})}},
       400, "Invalid tender type: Cash"},
      {{{"customer_id", seller_.id}, {"employee_id", clerk_.id},
        {"items", Json::array({{{"item_id", a.id}, {"quantity", -2}}})}},
       400, "Item #" + std::to_string(a.id) + ": quantity must be at least 1."},
      {{{"customer_id", seller_.id}, {"employee_id", clerk_.id}, {"tender_type", "store_credit"},
        {"items", Json::array({{{"item_id", a.id}, {"amount", 5}}})}},
       400, "Store credit balance is $0.00; this would spend $5.30."},
  };
  for (const auto& c : cases) {
    auto r = as_clerk_.post("/api/transactions/sale-ticket", c.body);
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // The refusals must write nothing; item A is then sold below, which also shows it stayed
  // available.
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  // Quantity 0 or null sells one unit; the walk-in may buy.
  auto walkin = customer({.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  // The line has no amount either, and the sale still goes through.
  auto r = as_clerk_.post("/api/transactions/sale-ticket",
                          {{"customer_id", walkin.id}, {"employee_id", clerk_.id},
                           {"items", Json::array({{{"item_id", a.id}, {"quantity", nullptr}}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["transactions"][0]["quantity"], 1);
}

TEST_F(TxApi, SingleSale) {
  // An item under police hold exists but may not be sold, and the message names its status.
  auto a = stock("A", {.status = ItemStatus::police_hold});
  Json body = {{"customer_id", seller_.id}, {"item_id", a.id}, {"employee_id", clerk_.id}, {"amount", 19.99}};
  auto r = as_clerk_.post("/api/transactions/sale", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Item #" + std::to_string(a.id) + " is not available for sale (status: police_hold).");
  auto b = stock("B");
  // Only the item changes, so the earlier refusal was due to its status and to nothing else in the
  // body.
  body["item_id"] = b.id;
  r = as_clerk_.post("/api/transactions/sale", body);
  ASSERT_EQ(r.status, 200);
  // The single sale records the amount as given, with no tax added, unlike the ticket route.
  EXPECT_DOUBLE_EQ(r.json()["amount"].get<double>(), 19.99);
  // Compared as a decimal, to show that the JSON number 19.99 arrives in the database without a
  // rounding error.
  EXPECT_EQ(stored_tx(r.json()["id"].get<long long>()).amount, Decimal("19.99"));
}

TEST_F(TxApi, RefundRouteAuditsAndAnswers) {
  auto a = stock("A");
  // Written through the repository directly, so the refund starts from a known amount without any
  // tax calculation.
  auto sale = tr::create_sale_transaction({.customer_id = seller_.id, .item_id = a.id,
                                           .employee_id = clerk_.id, .amount = Decimal("106.00")});
  const std::string path = "/api/transactions/" + std::to_string(sale.id) + "/refund";
  // The associate who made the sale still may not refund it.
  auto denied = as_clerk_.post(path, Json::object());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.detail(), "Manager or admin access required");
  // Sent as a manager, so that the role check passes and the malformed id is what gets refused.
  EXPECT_EQ(as_manager_.post("/api/transactions/abc/refund", Json::object()).status, 422);

  // A reason of only spaces counts as none; the audit text below then ends with the default
  // "Refund of sale #" and the id.
  auto r = as_manager_.post(path, {{"reason", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  // Fixes the size of the answer at five fields.
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["original_transaction_id"], sale.id);
  EXPECT_DOUBLE_EQ(j["amount"].get<double>(), 106.0);
  EXPECT_EQ(j["item_id"], a.id);
  EXPECT_EQ(j["tender_type"], "cash");
  auto audit = audits("transaction.refund");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].entity_type, "transaction");
  EXPECT_EQ(audit[0].entity_id, sale.id);
  // The audit names the manager who gave the refund, not the clerk who made the sale.
  EXPECT_EQ(audit[0].employee_id, manager_.employee.id);
  const std::string id = std::to_string(sale.id);
  EXPECT_EQ(audit[0].detail, "Refunded sale #" + id + " → $106.00 (cash) — Refund of sale #" + id);

  // A sale can be refunded once. This request and the one for an unknown id are both refused, so
  // the audit count at the end stays at 1.
  auto again = as_manager_.post(path, Json::object());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "Sale #" + id + " has already been refunded.");
  EXPECT_EQ(as_manager_.post("/api/transactions/77777/refund", Json::object()).detail(),
            "Transaction #77777 not found.");
  EXPECT_EQ(audits("transaction.refund").size(), 1u);
}

// Fills the log with three transactions. The tests refer to them by the literal ids 1, 2 and 3, so
// the order of the inserts in SetUp matters, and a new row belongs after them.
class TxLog : public TxApi {
 protected:
  void SetUp() override {
    TxApi::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the inserts
    // below would run without the state they need.
    if (IsSkipped()) return;
    auto front = committed(db::Register{.name = "Front"});
    front_id_ = front.id;
    // The sales are tied to this drawer session, which is how a transaction gets its register; the
    // buy has none.
    auto sess = open_session(front.id, clerk_.id);
    auto cust = customer({.first_name = "Alpha", .last_name = "Beta"});
    // Commits one transaction along with a new item named after its amount, such as "Item 30.00".
    // Sales get a tax of 0.00 and buys get none, so that a zero and a missing tax can be told
    // apart later.
    const auto add = [&](TransactionType type, const std::string& amount, TenderType tender,
                         std::optional<long long> session, const std::string& when,
                         std::optional<std::string> notes, long long customer_id) {
      return committed(db::Transaction{.type = type,
                                       .customer_id = customer_id,
                                       .item_id = stock("Item " + amount).id,
                                       .employee_id = clerk_.id,
                                       .amount = Decimal(amount),
                                       .tender_type = tender,
                                       .drawer_session_id = session,
                                       .tax_amount = type == TransactionType::sale
                                                         ? std::optional(Decimal("0.00"))
                                                         : std::nullopt,
                                       .notes = std::move(notes),
                                       .created_at = at(when)});
    };
    // The notes contain a comma, quotes and a line break, which the CSV export has to quote. The
    // time is the last second of its day, to test the end of a date range.
    sale_ = add(TransactionType::sale, "30.00", TenderType::cash, sess.id, "2024-03-01T23:59:59",
                "gift, \"wrapped\"\nthanks", cust.id);
    // Exactly midnight, one second after the sale above, so the two rows fall on either side of
    // the day boundary.
    buy_ = add(TransactionType::buy, "10.00", TenderType::card, std::nullopt, "2024-03-02T00:00:00",
               std::nullopt, seller_.id);
    // The fraction of a second has to survive into the log and the CSV file.
    add(TransactionType::sale, "20.00", TenderType::check, sess.id, "2024-03-03T10:00:00.120000",
        std::nullopt, seller_.id);
  }
  std::vector<long long> ids(const TestClient& c, const std::string& query) {
    auto r = c.get("/api/transactions" + query);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // one.
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<long long> out;
    for (const auto& v : r.json()) out.push_back(v["id"].get<long long>());
    return out;
  }
  long long front_id_ = 0;
  // Rows 1 and 2 as stored; the third is not kept, since no test needs more than its id.
  db::Transaction sale_, buy_;
};

TEST_F(TxLog, FiltersAndSorts) {
  // With no query the newest row comes first. Empty type and tender values filter nothing, while
  // register 0 matches no row. A range for 2024-03-01 takes in 23:59:59 but not the following
  // midnight, and a month or day without a leading zero is accepted. The direction ignores letter
  // case, but the sort key does not: "Amount" is unknown and falls back to the date. Sorted by
  // register, the row without one comes first.
  const std::vector<std::pair<std::string, std::vector<long long>>> cases = {
      {"", {3, 2, 1}},
      {"?type=sale", {3, 1}},
      {"?type=&tender=", {3, 2, 1}},
      {"?tender=card", {2}},
      {"?register=all", {3, 2, 1}},
      {"?register=" + std::to_string(front_id_), {3, 1}},
      {"?register=0", {}},
      {"?date_from=2024-03-01&date_to=2024-3-1", {1}},
      {"?date_from=2024-03-02", {3, 2}},
      {"?date_from=2024-03-03&date_to=2024-03-01", {}},
      {"?sort=amount&order=ASC", {2, 3, 1}},
      {"?sort=Amount&order=asc", {1, 2, 3}},
      {"?sort=customer&order=asc", {1, 2, 3}},
      {"?sort=register&order=asc", {2, 1, 3}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(ids(as_manager_, q), want) << q;

  // The word "all" is special for the register filter alone, and only in lower case. A date must
  // exist in the calendar and carry no time: 2024 is a leap year, but February still ends on the
  // 29th.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"?type=all", "Invalid type: all"},
      {"?tender=all", "Invalid tender: all"},
      {"?register=ALL", "Invalid register: ALL"},
      {"?date_from=2024-02-30", "Invalid date '2024-02-30' — use YYYY-MM-DD."},
      {"?date_to=03/01/2024", "Invalid date '03/01/2024' — use YYYY-MM-DD."},
      {"?date_to=2024-03-01T00:00", "Invalid date '2024-03-01T00:00' — use YYYY-MM-DD."},
  };
  for (const auto& [q, detail] : bad) {
    auto r = as_manager_.get("/api/transactions" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.detail(), detail);
  }
}

TEST_F(TxLog, ViewNamesRefundsAndRedaction) {
  // Adds a fourth row dated now, later than the seeded ones. The sale itself stays in the log and
  // is marked as refunded.
  tr::refund_sale({.sale_transaction_id = sale_.id, .employee_id = clerk_.id});
  auto rows = as_manager_.get("/api/transactions?sort=id&order=asc").json();
  ASSERT_EQ(rows.size(), 4u);
  const auto& sale = rows[0];
  EXPECT_EQ(sale["customer_name"], "Alpha Beta");
  EXPECT_EQ(sale["register_id"], front_id_);
  EXPECT_EQ(sale["register_name"], "Front");
  EXPECT_EQ(sale["employee_name"], "Cat Clerk");
  EXPECT_EQ(sale["created_at"], "2024-03-01T23:59:59");
  // Zero tax is reported as 0.0, while the buy below, which has no tax recorded, gets null.
  EXPECT_EQ(sale["tax_amount"], 0.0);
  EXPECT_TRUE(sale["refunded"].get<bool>());
  EXPECT_FALSE(sale["refundable"].get<bool>());
  // For a manager the field is missing altogether, not false.
  EXPECT_FALSE(sale.contains("amounts_hidden"));
  EXPECT_TRUE(rows[1]["register_id"].is_null());
  EXPECT_TRUE(rows[1]["tax_amount"].is_null());
  EXPECT_EQ(rows[2]["created_at"], "2024-03-03T10:00:00.120000");
  // Row 3 is a sale that has not been refunded, so it can be.
  EXPECT_TRUE(rows[2]["refundable"].get<bool>());
  EXPECT_EQ(rows[3]["type"], "refund");
  EXPECT_EQ(rows[3]["original_transaction_id"], sale_.id);

  // An associate sees no money, and an amount sort falls back to the date.
  auto hidden = as_clerk_.get("/api/transactions?sort=amount&order=asc").json();
  std::vector<long long> order;
  for (const auto& v : hidden) {
    order.push_back(v["id"].get<long long>());
    EXPECT_TRUE(v["amount"].is_null());
    EXPECT_TRUE(v["tax_amount"].is_null());
    EXPECT_TRUE(v["notes"].is_null());
    EXPECT_TRUE(v["amounts_hidden"].get<bool>());
  }
  // Oldest first, with the refund made a moment ago at the end.
  EXPECT_EQ(order, (std::vector<long long>{1, 2, 3, 4}));
}

TEST_F(TxLog, CsvExport) {
  auto r = as_manager_.get("/api/transactions/export.csv?sort=id&order=asc&type=sale");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").rfind("text/csv", 0), 0u);
  char stamp[16];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The date in the file name is in UTC, not local time.
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &tm);
  EXPECT_EQ(r.header("Content-Disposition"),
            std::string("attachment; filename=\"transactions-") + stamp + ".csv\"");
  const std::string header = "id,date,type,tender,customer,item,amount,tax,employee,drawer,notes\r\n";
  // Only the notes cell is quoted: its inner quotes are doubled and its line break is kept, while
  // records end in CRLF. The second record ends in a comma because it has no notes.
  EXPECT_EQ(r.body, header +
                        "1,2024-03-01T23:59:59,sale,cash,Alpha Beta,Item 30.00,30.00,0.00,Cat Clerk,Front,"
                        "\"gift, \"\"wrapped\"\"\nthanks\"\r\n"
                        "3,2024-03-03T10:00:00.120000,sale,check,Sam Seller,Item 20.00,20.00,0.00,Cat Clerk,Front,\r\n");

  auto clerk = as_clerk_.get("/api/transactions/export.csv?type=buy");
  // For an associate the amount cell is empty, not zero. The tax, drawer and notes cells are empty
  // too.
  EXPECT_EQ(clerk.body, header + "2,2024-03-02T00:00:00,buy,card,Sam Seller,Item 10.00,,,Cat Clerk,,\r\n");
  // With no matching rows the file still has its header line.
  EXPECT_EQ(as_clerk_.get("/api/transactions/export.csv?type=refund").body, header);
  // The export refuses a bad filter just as the log does, instead of returning an empty file.
  auto bad = as_clerk_.get("/api/transactions/export.csv?type=all");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "Invalid type: all");
}

// Over several pages of rows the file keeps the log's order for each sort,
// equal keys included, and each page's names.
TEST_F(TxLog, CsvAcrossPagesKeepsTheLogsOrder) {
  {
    // Copies the three seeded rows 4100 times with repeating amounts and times, so that many sort
    // keys are equal. For n = 100 the source is row 2, the amount 100 % 97 + 0.25 = 3.25 and the
    // shift 100 % 50 = 0 minutes. The inner block closes the session before the requests start.
    db::Session s;
    s.exec(
        "INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tender_type, created_at, "
        "drawer_session_id) "
        "SELECT type, customer_id, item_id, employee_id, (n % 97)::numeric + 0.25, tender_type, "
        "       created_at + (n % 50) * interval '1 minute', drawer_session_id "
        "FROM transactions, generate_series(1, 4100) AS n WHERE id = 1 + n % 3");
    s.commit();
  }
  for (const char* q : {"?sort=id&order=asc", "?sort=date", "?sort=amount&order=asc", "?sort=customer",
                        "?sort=amount&type=sale"}) {
    SCOPED_TRACE(q);
    // Both roles are needed, since an associate's amount sort is replaced by the date and the
    // amount cells are empty.
    for (TestClient* who : {&as_manager_, &as_clerk_}) {
      const Json log = who->get(std::string("/api/transactions") + q).json();
      auto csv = who->get(std::string("/api/transactions/export.csv") + q);
      ASSERT_EQ(csv.status, 200) << csv.body;
      const auto rows = testing::csv_records(csv.body);
      // One more than the log, for the header record; hence the i + 1 below.
      ASSERT_EQ(rows.size(), log.size() + 1);
      // Guards the test itself: even the query for sales alone returns 2735 rows, enough to span
      // several pages.
      ASSERT_GT(log.size(), 2000u);
      for (std::size_t i = 0; i < log.size(); ++i) {
        const Json& t = log[i];
        // Compares id, customer and amount, which are columns 0, 4 and 6. ASSERT stops at the
        // first difference instead of reporting thousands after one shifted row.
        ASSERT_EQ((testing::CsvRecord{rows[i + 1][0], rows[i + 1][4], rows[i + 1][6]}),
                  (testing::CsvRecord{std::to_string(t["id"].get<long long>()), t["customer_name"].get<std::string>(),
                                      t["amount"].is_null() ? "" : testing::two_places(t["amount"])}))
            << i;
      }
    }
  }
}

// The file's cells are the log's figures: ids and money as numbers, a
// buy recorded at a negative amount and a tax absorbed below zero with their
// bare minus signs; the file comes with its length.
TEST_F(TxLog, CsvCellsAreTheLogsFigures) {
  // These two rows follow the three from SetUp and bring in the negative figures: an amount of
  // -12.50 and a tax of -0.01.
  committed(db::Transaction{.type = TransactionType::buy, .customer_id = seller_.id, .item_id = stock("Back").id,
                            .employee_id = clerk_.id, .amount = Decimal("-12.50"), .tender_type = TenderType::cash,
                            .created_at = at("2024-03-04T09:00:00")});
  committed(db::Transaction{.type = TransactionType::sale, .customer_id = seller_.id, .item_id = stock("Pin").id,
                            .employee_id = clerk_.id, .amount = Decimal("5.00"), .tender_type = TenderType::cash,
                            .tax_amount = Decimal("-0.01"), .tax_eaten = true,
                            .created_at = at("2024-03-05T09:00:00")});
  const std::string q = "?sort=id&order=asc";
  const Json log = as_manager_.get("/api/transactions" + q).json();
  auto csv = as_manager_.get("/api/transactions/export.csv" + q);
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The length is sent up front, so the answer must not be chunked.
  EXPECT_FALSE(csv.has_header("Transfer-Encoding"));
  EXPECT_EQ(csv.header("Content-Length"), std::to_string(csv.body.size()));
  const auto rows = testing::csv_records(csv.body);
  ASSERT_EQ(rows.size(), log.size() + 1);
  std::size_t negatives = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Json& t = log[i];
    const auto& rec = rows[i + 1];
    // Columns 0, 6 and 7 are the id, the amount and the tax. A null tax in the log has to be an
    // empty cell.
    EXPECT_EQ((testing::CsvRecord{rec[0], rec[6], rec[7]}),
              (testing::CsvRecord{std::to_string(t["id"].get<long long>()), testing::two_places(t["amount"]),
                                  t["tax_amount"].is_null() ? "" : testing::two_places(t["tax_amount"])}))
        << i;
    // Each comparison adds 0 or 1, counting the cells that begin with a bare minus sign.
    negatives += rec[6].rfind("-", 0) == 0;
    negatives += rec[7].rfind("-", 0) == 0;
  }
  // Exactly the two seeded ones. Without this count the loop would also pass on a log that held no
  // negative figure.
  EXPECT_EQ(negatives, 2u) << csv.body;
}

// Every transaction answer matches its described schema: the log as a
// manager and as an associate (amounts hidden), single buys and sales, both
// tickets, the refund and the tax rate.
TEST_F(TxLog, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(as_clerk_);
  check.add("GET", "/api/transactions/sales-tax-rate",
            as_clerk_.get("/api/transactions/sales-tax-rate"));
  Json buy = buy_line("Ring", 12.34);
  buy["customer_id"] = seller_.id;
  buy["employee_id"] = clerk_.id;
  // Sets notes, so that the description is also checked against an answer with text in that field.
  buy["notes"] = "n";
  check.add("POST", "/api/transactions/buy", as_clerk_.post("/api/transactions/buy", buy));
  check.add("POST", "/api/transactions/buy-ticket",
            as_clerk_.post("/api/transactions/buy-ticket",
                           ticket(Json::array({buy_line(), buy_line("Chain", 5)}))));
  auto sale = as_clerk_.post("/api/transactions/sale", {{"customer_id", seller_.id},
                                                        {"item_id", stock("S").id},
                                                        {"employee_id", clerk_.id},
                                                        {"amount", 19.99}});
  check.add("POST", "/api/transactions/sale", sale);
  // Three units in stock and two sold, so the ticket covers a partial sale from a stack.
  const long long stacked = stock("T", {.quantity = 3, .is_stackable = true}).id;
  Json line = {{"item_id", stacked}, {"amount", 100}, {"quantity", 2}};
  check.add("POST", "/api/transactions/sale-ticket",
            as_clerk_.post("/api/transactions/sale-ticket", {{"customer_id", seller_.id},
                                                             {"employee_id", clerk_.id},
                                                             {"items", Json::array({line})}}));
  // The answer is registered under the path template from the description, while the request
  // itself uses the real id.
  check.add("POST", "/api/transactions/{transaction_id}/refund",
            as_manager_.post("/api/transactions/" + std::to_string(sale_.id) + "/refund",
                             {{"reason", "Broken"}}));
  // Fetched after the refund, so the log now holds buys, sales and a refund. The associate's copy
  // adds the null amounts and the amounts_hidden field.
  check.add("GET", "/api/transactions", as_manager_.get("/api/transactions"));
  check.add("GET", "/api/transactions", as_clerk_.get("/api/transactions"));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
