// Receipt documents: the shop header, a pawn's loan terms, a ticket's
// double-rounded figures, the loan receipt and the layaway slips.
#include <gtest/gtest.h>

#include "db/repository/layaway_repo.h"
#include "layaways/fixtures.h"
#include "support/answer_check.h"
#include "support/scoped_env.h"

namespace corvance {
namespace {

using namespace layaway_test;
using db::TransactionType;

// Reads receipts as a signed-in associate and compares the JSON with figures worked out from known
// rows. The helpers tx and loan commit rows directly, while layaways are built through
// layaway_repo. Both helpers attach their rows to whatever cust and thing hold at the time of the
// call, so a test that replaces those members must do it first. Fixed dates and decimal strings
// keep the expected values constant.
class Receipts : public ShopCounter {
 protected:
  void SetUp() override {
    ShopCounter::SetUp();
    // A skip inside the base SetUp only returns from that function, so without this check the
    // sign-in would still run.
    if (IsSkipped()) return;
    testing::sign_in(as_clerk_, EmployeeRole::associate);
  }
  // The amount is taken as text so the Decimal is exact. By default a row has no ticket and no
  // tax, and a quantity of one.
  db::Transaction tx(TransactionType type, const char* amount, std::optional<std::string> ticket = {},
                     std::optional<Decimal> tax = {}, int quantity = 1, bool eaten = false) {
    return testing::committed(db::Transaction{.type = type, .customer_id = cust.id,
                                              .item_id = thing.id, .employee_id = clerk.id,
                                              .amount = Decimal(amount), .ticket_id = ticket,
                                              .tax_amount = tax, .tax_eaten = eaten,
                                              .quantity = quantity});
  }
  // The monthly rate is fixed at 0.03 and the due date at 2031-04-05, so only principal, fee,
  // opening time and the vehicle flag vary between loans.
  db::Loan loan(const char* principal, const char* fee, Timestamp opened, bool vehicle = false) {
    return testing::committed(db::Loan{.customer_id = cust.id, .item_id = thing.id,
                                       .principal = Decimal(principal), .interest_rate = Decimal("0.03"),
                                       .storage_fee = Decimal(fee), .opened_at = opened,
                                       .due_at = testing::at("2031-04-05T10:00:00"),
                                       .is_vehicle = vehicle});
  }
  TestClient as_clerk_;
};

TEST_F(Receipts, ShopHeaderResolvesEveryTime) {
  const auto t = tx(TransactionType::buy, "5.00");
  const std::string url = "/api/receipts/transaction/" + std::to_string(t.id);
  {
    // With neither the variable nor a stored setting, the name falls back to "Corvance".
    testing::ScopedEnv no_name("SHOP_NAME", nullptr);
    Json r = as_clerk_.get(url).json();
    EXPECT_EQ(r["shop_name"], "Corvance");
    EXPECT_EQ(r["shop_address"], "");
    // Three keys come before transaction_id, so this pins the order of the header as well as its
    // content.
    EXPECT_EQ(std::next(r.begin(), 3).key(), "transaction_id");
    EXPECT_FALSE(r.contains("loan"));
  }
  {
    // The same address is read again under a changed environment, so a name cached from the first
    // request would fail here.
    testing::ScopedEnv name("SHOP_NAME", "Env Pawn");
    EXPECT_EQ(as_clerk_.get(url).json()["shop_name"], "Env Pawn");
    // A stored setting wins over the environment even when it is a single blank; it is not treated
    // as unset.
    setting("shop_name", " ");
    EXPECT_EQ(as_clerk_.get(url).json()["shop_name"], " ");
  }
  // An unknown number gets a not-found message, text in place of a number gets 422, and a client
  // that never signed in gets 401.
  EXPECT_EQ(as_clerk_.get("/api/receipts/transaction/999999").detail(), "Transaction not found");
  EXPECT_EQ(as_clerk_.get("/api/receipts/transaction/x").status, 422);
  EXPECT_EQ(TestClient().get(url).status, 401);
}

TEST_F(Receipts, PawnShowsItsNewestLoan) {
  // An older loan on the same customer and item, there to be passed over. Were it chosen, the id
  // check below would fail.
  loan("10.00", "3.00", testing::at("2030-01-01T09:00:00"));
  auto newest = loan("100.00", "3.00", testing::at("2030-02-01T09:00:00"));
  // tx names no loan, so the receipt has to find one through what the rows share, such as the
  // customer and item.
  const auto pawn = tx(TransactionType::pawn, "100.00");
  const auto payment = tx(TransactionType::payment, "6.00");
  Json r = as_clerk_.get("/api/receipts/transaction/" + std::to_string(pawn.id)).json();
  // The loan block comes last, after the keys that a plain transaction has too.
  EXPECT_EQ(std::prev(r.end()).key(), "loan");
  EXPECT_EQ(r["loan"]["id"], newest.id);
  // Interest of 100.00 x 0.03 = 3.00 plus the 3.00 storage fee gives 6.00.
  EXPECT_EQ(r["loan"]["monthly_payment"], 6.0);
  EXPECT_EQ(r["loan"]["due_at"], "2031-04-05");
  EXPECT_EQ(r["loan"]["vehicle"], nullptr);
  EXPECT_EQ(r["customer"]["name"], "Rosa Diaz");
  // The payment has the same customer and item as the pawn, so it is the transaction type that
  // decides whether a loan block appears.
  EXPECT_FALSE(as_clerk_.get("/api/receipts/transaction/" + std::to_string(payment.id)).json().contains("loan"));

  // This loan is opened after the other two and would become the newest, so it is added only once
  // the pawn receipt has been read. With its 3.00 fee, the raised interest makes 3.50 a month.
  auto small = loan("10.00", "3.00", testing::at("2030-03-01T09:00:00"), true);
  r = as_clerk_.get("/api/receipts/loan/" + std::to_string(small.id)).json();
  EXPECT_EQ(r["monthly_payment"], 3.5);  // 0.30 interest raised to 0.50
  EXPECT_EQ(r["date"], "2030-03-01 09:00");
  // A loan flagged as a vehicle gets all five keys even with no details stored, whereas an
  // ordinary loan has null for the whole block.
  EXPECT_EQ(r["vehicle"], Json({{"make", nullptr}, {"model", nullptr}, {"color", nullptr},
                                {"vin", nullptr}, {"plate", nullptr}}));
  EXPECT_EQ(r["loan"]["vehicle"], r["vehicle"]);
  // An unset weight is left out altogether, unlike the vehicle details, which are present as null.
  EXPECT_FALSE(r["item"].contains("weight_grams"));
  EXPECT_EQ(as_clerk_.get("/api/receipts/loan/999999").detail(), "Loan not found");
}

TEST_F(Receipts, TicketFiguresRoundAsDoubles) {
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  // Stored amounts include tax: 10.60 - 0.60 = 10.00 for the line, and 10.00 / 3 gives 3.33 a
  // unit.
  tx(TransactionType::sale, "10.60", ticket, Decimal("0.60"), 3, true);
  // No tax is stored, so the line stays 1.25, and 1.25 / 2 = 0.625 lands exactly between two
  // cents.
  tx(TransactionType::sale, "1.25", ticket, std::nullopt, 2);
  // A quantity of zero is shown as one. 0.30 - 0.10 falls just short of 0.2 in doubles, so the
  // amount must be rounded after subtracting.
  tx(TransactionType::sale, "0.30", ticket, Decimal("0.10"), 0);
  Json r = as_clerk_.get("/api/receipts/ticket/" + ticket).json();
  ASSERT_EQ(r["items"].size(), 3u);
  EXPECT_EQ(r["items"][0]["amount"], 10.0);
  EXPECT_EQ(r["items"][0]["unit_amount"], 3.33);
  EXPECT_EQ(r["items"][1]["unit_amount"], 0.62);  // the tie goes to the even cent
  EXPECT_EQ(r["items"][2]["quantity"], 1);
  EXPECT_EQ(r["items"][2]["amount"], 0.2);
  // The total adds the stored amounts, 10.60 + 1.25 + 0.30 = 12.15; taking off the 0.70 of tax
  // leaves 11.45.
  EXPECT_EQ(r["total"], 12.15);
  EXPECT_EQ(r["tax"], 0.7);
  EXPECT_EQ(r["subtotal"], 11.45);
  // One line with eaten tax is enough to mark the whole ticket; the other two lines do not have
  // it.
  EXPECT_EQ(r["tax_eaten"], true);
  EXPECT_EQ(r["count"], 3);
  EXPECT_FALSE(r["customer"].contains("address"));
  EXPECT_EQ(as_clerk_.get("/api/receipts/ticket/nope").detail(), "Ticket not found");
}

TEST_F(Receipts, LayawaySlips) {
  // The deposit and both payments add up to the price, 10.10 + 20.20 + 19.70 = 50.00, so the
  // layaway is paid off before any slip is read.
  auto l = layaway_repo::open_layaway({.customer_id = cust.id, .item_id = thing.id,
                                       .employee_id = clerk.id, .total_price = Decimal("50.00"),
                                       .deposit = Decimal("10.10")});
  layaway_repo::add_layaway_payment(l.id, clerk.id, Decimal("20.20"));
  layaway_repo::add_layaway_payment(l.id, clerk.id, Decimal("19.70"));
  const auto payments = layaway_repo::get_layaway_payments(l.id);
  const std::string url = "/api/receipts/layaway/" + std::to_string(l.id);

  Json open = as_clerk_.get(url).json();
  EXPECT_EQ(open["receipt_kind"], "layaway_open");
  EXPECT_EQ(open["payment_id"], nullptr);
  // The opening slip mixes two moments: paid_to_date and balance stand as they were after the
  // deposit (50.00 - 10.10 = 39.90), while payments_count and balance_now describe the layaway
  // today.
  EXPECT_EQ(open["layaway"], Json({{"total_price", 50.0}, {"deposit", 10.1}, {"amount", 10.1},
                                   {"amount_label", "Deposit"}, {"paid_to_date", 10.1},
                                   {"balance", 39.9}, {"payments_count", 3}, {"balance_now", 0.0}}));
  EXPECT_EQ(open["customer"], Json({{"id", cust.id}, {"name", "Rosa Diaz"}, {"phone", "5551234567"}}));

  // Index 0 is the deposit, so index 1 is the 20.20 payment. Its slip counts up to itself and
  // ignores the later one: 10.10 + 20.20 = 30.30, leaving 19.70.
  Json slip = as_clerk_.get(url + "?payment_id=" + std::to_string(payments[1].id)).json();
  EXPECT_EQ(slip["receipt_kind"], "layaway_payment");
  EXPECT_EQ(slip["layaway"]["paid_to_date"], 30.3);
  EXPECT_EQ(slip["layaway"]["balance"], 19.7);
  EXPECT_EQ(slip["amount"], 20.2);

  const auto other_item = item(db::Item{.description = "Chain"});
  auto other = layaway_repo::open_layaway({.customer_id = cust.id, .item_id = other_item.id,
                                           .employee_id = clerk.id, .total_price = Decimal(5),
                                           .deposit = Decimal(1)});
  // A payment id that exists but belongs to another layaway must be refused, or a slip could show
  // someone else's payment.
  const long long foreign = layaway_repo::get_layaway_payments(other.id)[0].id;
  EXPECT_EQ(as_clerk_.get(url + "?payment_id=" + std::to_string(foreign)).detail(),
            "Payment not found on this layaway");
  // With an unknown layaway the message names the layaway and not the payment, so the layaway is
  // settled first.
  EXPECT_EQ(as_clerk_.get("/api/receipts/layaway/999999?payment_id=1").detail(), "Layaway not found");
  EXPECT_EQ(as_clerk_.get(url + "?payment_id=x").status, 422);
}

// Every receipt matches its described schema: a plain transaction's and a
// pawn's (with its loan block), a ticket's, a vehicle loan's, and both
// kinds of layaway slip, over a customer and item with every detail set.
TEST_F(Receipts, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(as_clerk_);
  // These replace the fixture's customer and item before any row is made, because tx and loan read
  // the members when called.
  cust = customer(db::Customer{.first_name = "Ida", .last_name = "Full", .address = "1 Main",
                               .id_type = db::IDType::drivers_license, .id_number = "D1",
                               .phone = "5550001111"});
  thing = item(db::Item{.description = "Chain", .category = db::ItemCategory::jewelry,
                        .serial_number = "S1", .condition = db::ItemCondition::fair,
                        .weight_grams = Decimal("12.5000"), .purity = Decimal("0.5830")});
  const auto buy = tx(TransactionType::buy, "5.00");
  // The path is given as its template, while the answer comes from a real id.
  check.add("GET", "/api/receipts/transaction/{transaction_id}",
            as_clerk_.get("/api/receipts/transaction/" + std::to_string(buy.id)));
  // The loan has to exist before the pawn receipt is read, so that the receipt carries a loan
  // block with a vehicle. The same loan then serves the loan receipt.
  const auto car = loan("100.00", "3.00", testing::at("2030-01-01T09:00:00"), true);
  const auto pawn = tx(TransactionType::pawn, "100.00");
  check.add("GET", "/api/receipts/transaction/{transaction_id}",
            as_clerk_.get("/api/receipts/transaction/" + std::to_string(pawn.id)));
  check.add("GET", "/api/receipts/loan/{loan_id}",
            as_clerk_.get("/api/receipts/loan/" + std::to_string(car.id)));
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  tx(TransactionType::sale, "10.60", ticket, Decimal("0.60"), 3);
  check.add("GET", "/api/receipts/ticket/{ticket_id}", as_clerk_.get("/api/receipts/ticket/" + ticket));
  // A due date is set here, unlike in the slip test above, so the slips are checked with that
  // optional value filled.
  auto l = layaway_repo::open_layaway({.customer_id = cust.id, .item_id = thing.id,
                                       .employee_id = clerk.id, .total_price = Decimal("50.00"),
                                       .deposit = Decimal("10.00"), .due_at = utc_now()});
  const std::string url = "/api/receipts/layaway/" + std::to_string(l.id);
  check.add("GET", "/api/receipts/layaway/{layaway_id}", as_clerk_.get(url));
  // The deposit is itself a payment row, so a freshly opened layaway already has one to ask a
  // payment slip for.
  const long long paid = layaway_repo::get_layaway_payments(l.id).at(0).id;
  check.add("GET", "/api/receipts/layaway/{layaway_id}",
            as_clerk_.get(url + "?payment_id=" + std::to_string(paid)));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
