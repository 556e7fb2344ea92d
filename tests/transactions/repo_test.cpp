// The transaction repository against the real database: line taxes, single
// and ticket sales and buys, refunds, and when the drawer is kicked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/repository/drawer_errors.h"
#include "db/repository/register_context.h"
#include "db/repository/transaction_repo.h"
#include "transactions/fixtures.h"

namespace corvance {
namespace {

using namespace tx_test;
namespace tr = transaction_repo;

// ---- line taxes

struct TaxCase {
  // Printed through SCOPED_TRACE, so a failure names its case.
  std::string name;
  // Prices and rates are kept as text and turned into Decimal in the loop, so 9.995 is exactly
  // that and not the nearest binary fraction.
  std::vector<std::string> prices;
  std::optional<std::string> rate;
  std::vector<bool> eat;
  // Each pair is the line's final amount, then the tax in it. An added tax raises the amount; an
  // absorbed one leaves it at the price.
  std::vector<std::pair<std::string, std::string>> want;
};

// Absorbed lines are taxed as a group, and the cents lost or gained by rounding each line go to
// one of them. Three lines of 5.00 hold 15.00 - 15.00 / 1.06 = 0.85 of tax; each alone rounds to
// 0.28, 0.84 together, so the first takes the missing cent and gets 0.29. The correction can be
// negative: five lines of 0.09 hold 0.03 together but round to 0.01 each, so the first gets 0.01 -
// 0.02 = -0.01.
TEST(LineTaxes, WorkedCases) {
  // For the negative remainder, 3.00, 4.00 and 7.00 hold 0.79 together but round to 0.17, 0.23 and
  // 0.40, which is 0.80. The largest line gives the cent back and ends at 0.39.
  const std::vector<TaxCase> cases = {
      {"added", {"10.00"}, "0.06", {false}, {{"10.60", "0.60"}}},
      {"absorbed", {"10.00"}, "0.06", {true}, {{"10.00", "0.57"}}},
      {"remainder to first tied line", {"5.00", "5.00", "5.00"}, "0.06", {true, true, true},
       {{"5.00", "0.29"}, {"5.00", "0.28"}, {"5.00", "0.28"}}},
      {"remainder to largest line", {"2.00", "5.00", "5.00"}, "0.06", {true, true, true},
       {{"2.00", "0.11"}, {"5.00", "0.29"}, {"5.00", "0.28"}}},
      {"negative remainder", {"3.00", "4.00", "7.00"}, "0.06", {true, true, true},
       {{"3.00", "0.17"}, {"4.00", "0.23"}, {"7.00", "0.39"}}},
      {"added line stays out of the group", {"10.00", "5.00", "5.00", "5.00"}, "0.06",
       {false, true, true, true},
       {{"10.60", "0.60"}, {"5.00", "0.29"}, {"5.00", "0.28"}, {"5.00", "0.28"}}},
      {"remainder may go below zero", {"0.09", "0.09", "0.09", "0.09", "0.09"}, "0.06",
       {true, true, true, true, true},
       {{"0.09", "-0.01"}, {"0.09", "0.01"}, {"0.09", "0.01"}, {"0.09", "0.01"}, {"0.09", "0.01"}}},
      {"rate zero rounds only", {"9.995", "1"}, "0", {true, false}, {{"10.00", "0.00"}, {"1.00", "0.00"}}},
      {"no rate", {"9.995"}, std::nullopt, {false}, {{"10.00", "0.00"}}},
      {"negative rate", {"3.333"}, "-0.05", {true}, {{"3.33", "0.00"}}},
      {"empty", {}, "0.06", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Decimal> prices;
    for (const auto& p : c.prices) prices.emplace_back(p);
    std::optional<Decimal> rate;
    // A missing rate stays an empty optional, which is a different input from a rate of zero,
    // though both leave only the rounding to cents.
    if (c.rate) rate = Decimal(*c.rate);
    auto got = tr::compute_line_taxes(prices, rate, c.eat);
    // Stops here on a wrong size, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].amount, Decimal(c.want[i].first)) << "line " << i;
      EXPECT_EQ(got[i].tax, Decimal(c.want[i].second)) << "line " << i;
    }
  }
  // One flag for every line.
  auto one = tr::compute_line_taxes({Decimal("5.00"), Decimal("5.00"), Decimal("5.00")},
                                    Decimal("0.06"), true);
  // The single flag has to behave like {true, true, true} in the table: the same three prices give
  // the first line the spare cent.
  EXPECT_EQ(one[0].tax, Decimal("0.29"));
}

class TxRepo : public TxDb {
 protected:
  // Builds a sale with the fixture's seller as the customer and the fixture's clerk as the
  // employee, so a test states only the item, the amount and the tender.
  tr::SingleLine sale_of(long long item_id, const std::string& amount = "50.00",
                         TenderType tender = TenderType::cash) {
    return {.customer_id = seller_.id, .item_id = item_id, .employee_id = clerk_.id,
            .amount = Decimal(amount), .notes = std::nullopt, .tender_type = tender};
  }
  // Leaves tax, tender and notes at their defaults; tests that need them set them on the returned
  // ticket.
  tr::SaleTicket ticket_of(std::vector<tr::SaleLine> lines) {
    return {.customer_id = seller_.id, .employee_id = clerk_.id, .lines = std::move(lines)};
  }
};

// ---- single sales

TEST_F(TxRepo, SaleRefusesUnsellableItemsStatusFirst) {
  // Every item here also has a running hold, so two refusals apply at once and the expected
  // message shows that the status is checked first.
  const auto soon = utc_now() + std::chrono::hours(5);
  for (auto status : {ItemStatus::sold, ItemStatus::in_loan, ItemStatus::on_layaway,
                      ItemStatus::police_hold}) {
    auto it = stock("Ring", {.status = status, .hold_until = soon});
    try {
      tr::create_sale_transaction(sale_of(it.id));
      // FAIL() returns from the test instead of throwing, so a sale that goes through cannot end
      // up in the catch below.
      FAIL() << "sold a " << to_string(status) << " item";
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()), "Item #" + std::to_string(it.id) +
                                           " is not available for sale (status: " +
                                           std::string(to_string(status)) + ").");
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
}

TEST_F(TxRepo, LeadsHoldCountsDaysAndWinsOverResaleHoldAndDrawer) {
  setting("require_open_drawer", "true");  // and no drawer open: the hold is reported first
  // Taken once, so that the holds and the dates expected in the messages are reckoned from the
  // same moment.
  const auto now = utc_now();
  struct Case {
    std::chrono::microseconds left;
    int days;
  };
  // A part of a day counts as a whole one: 5 hours is 1 day, 74 hours is 4, and 14 days and 2
  // hours is 15. The spare hours keep the count steady while the test runs.
  for (auto c : std::vector<Case>{{std::chrono::hours(5), 1},
                                  {std::chrono::hours(3 * 24 + 2), 4},
                                  {std::chrono::hours(14 * 24 + 2), 15}}) {
    const auto until = now + c.left;
    // Both holds end at the same moment, so only the order of the checks decides which message
    // comes out.
    auto it = stock("Watch", {.hold_until = until, .resale_hold_until = until});
    try {
      tr::create_sale_transaction(sale_of(it.id));
      FAIL();
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Item #" + std::to_string(it.id) + " is under a LEADS reporting hold for " +
                    std::to_string(c.days) + " more day(s) (until " + to_iso(utc_date(until)) +
                    ") and cannot be sold yet.");
    }
  }
  // With no LEADS hold on the item the resale hold is what gets reported, still ahead of the
  // drawer, which is required and not open here too.
  auto resale = stock("Pawned ring", {.resale_hold_until = now + std::chrono::hours(48)});
  try {
    tr::create_sale_transaction(sale_of(resale.id));
    FAIL();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Item #" + std::to_string(resale.id) + " is under the 90-day pawn resale hold until " +
                  to_iso(utc_date(now + std::chrono::hours(48))) +
                  " (MCL 446.210) and cannot be sold yet.");
  }
  // A hold that has just ended lets the sale through to the drawer check.
  auto ended = stock("Chain", {.hold_until = now - std::chrono::seconds(1)});
  EXPECT_THROW(tr::create_sale_transaction(sale_of(ended.id)), drawer_repo::NoOpenDrawerError);
}

TEST_F(TxRepo, SaleOfForfeitedItemStampsOpenSession) {
  // Forfeited goods can be sold as well as available ones.
  auto it = stock("Guitar", {.status = ItemStatus::forfeited});
  setting("require_open_drawer", "true");
  auto sess = open_session(std::nullopt, clerk_.id);
  auto row = tr::create_sale_transaction(sale_of(it.id, "120.50"));
  EXPECT_EQ(row.type, TransactionType::sale);
  EXPECT_EQ(row.amount, Decimal("120.50"));
  // The sale is not told about the session; it finds the open one itself and records its id on the
  // row.
  EXPECT_EQ(row.drawer_session_id, sess.id);
  // A single sale leaves the tax empty, not zero. An exempt ticket, by contrast, stores 0.00.
  EXPECT_FALSE(row.tax_amount.has_value());
  EXPECT_EQ(stored_item(it.id).status, ItemStatus::sold);
}

TEST_F(TxRepo, BuyPutsItemUnderHoldAndDrawerGateWritesNothing) {
  setting("leads_hold_days", "10");
  // The item starts as sold, so the buy has to bring it back to available and give it the price
  // paid as its cost.
  auto it = stock("Bracelet", {.status = ItemStatus::sold});
  auto row = tr::create_buy_transaction(
      {.customer_id = seller_.id, .item_id = it.id, .employee_id = clerk_.id, .amount = Decimal("40.00")});
  auto after = stored_item(it.id);
  EXPECT_EQ(after.status, ItemStatus::available);
  EXPECT_EQ(after.cost_basis, Decimal("40.00"));
  ASSERT_TRUE(after.hold_until);
  // Ten days are 240 hours. The cast drops part hours, so a hold reckoned a moment before the
  // row's timestamp would read 239; the tolerance of 1 allows for that.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::hours>(*after.hold_until - *row.created_at).count(),
              240, 1);

  // Switched on only after the first buy, which therefore needed no drawer and is the one row
  // counted below.
  setting("require_open_drawer", "true");
  auto other = stock("Coin", {.status = ItemStatus::sold});
  EXPECT_THROW(tr::create_buy_transaction({.customer_id = seller_.id, .item_id = other.id,
                                           .employee_id = clerk_.id, .amount = Decimal("5")}),
               drawer_repo::NoOpenDrawerError);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 1);
  // The refused buy must not have touched the item either: it is still sold, not available under a
  // new hold.
  EXPECT_EQ(stored_item(other.id).status, ItemStatus::sold);
}

TEST_F(TxRepo, CallersSessionIsCommittedWithTheSale) {
  auto it = stock("Drill");
  db::Session s;
  // Left uncommitted on purpose. The test never calls commit, so the row can be found afterwards
  // only because the sale committed the session it was lent. Callers who pass a session must
  // expect their own pending work to be stored with the sale.
  auto extra = db::insert(s, db::Item{.description = "Pending in caller"});
  tr::create_sale_transaction(sale_of(it.id), &s);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = " + std::to_string(extra.id)), 1);
}

TEST_F(TxRepo, ListAndGet) {
  auto a = stock("A"), b = stock("B");
  tr::create_sale_transaction(sale_of(a.id));
  tr::create_buy_transaction({.customer_id = seller_.id, .item_id = b.id, .employee_id = clerk_.id,
                              .amount = Decimal("3")});
  auto all = tr::list_transactions();
  ASSERT_EQ(all.size(), 2u);
  // The sale was made first and the buy second, so the buy leads the list.
  EXPECT_EQ(all[0].type, TransactionType::buy);  // newest first
  EXPECT_EQ(tr::list_transactions(TransactionType::sale).size(), 1u);
  EXPECT_TRUE(tr::list_transactions(TransactionType::refund).empty());
  // An unknown id gives an empty optional here, while refund_sale throws for one.
  EXPECT_FALSE(tr::get_transaction_by_id(9999).has_value());
}

// ---- sale tickets

TEST_F(TxRepo, TicketRefusalsWriteNothing) {
  auto ok1 = stock("One"), ok2 = stock("Two");
  // This item is both on layaway and under a hold; as with single sales, the message must be the
  // one about the status.
  auto held = stock("Layaway", {.status = ItemStatus::on_layaway, .hold_until = utc_now() + std::chrono::hours(9)});
  auto unique = stock("Unique");
  auto pile = stock("Bolts", {.quantity = 5, .is_stackable = true});
  const auto id = [](const db::Item& i) { return std::to_string(i.id); };
  struct Case {
    std::vector<tr::SaleLine> lines;
    std::string message;
  };
  // The duplicate check goes by item id alone, so differing quantities do not make two lines
  // distinct. In the layaway case two good lines come before the bad one, which shows that earlier
  // lines are not sold before a later one is refused.
  const std::vector<Case> cases = {
      {{}, "Add at least one item to the ticket."},
      {{{.item_id = ok1.id, .quantity = 1}, {.item_id = ok1.id, .quantity = 2}},
       "The same item appears twice on the ticket."},
      {{{.item_id = ok1.id}, {.item_id = ok2.id}, {.item_id = held.id}},
       "Item #" + id(held) + " is not available for sale (status: on_layaway)."},
      {{{.item_id = 424242}}, "Item #424242 not found."},
      {{{.item_id = ok1.id, .quantity = -1}}, "Item #" + id(ok1) + ": quantity must be at least 1."},
      {{{.item_id = unique.id, .quantity = 2}},
       "Item #" + id(unique) + " is not a stackable item — sell one at a time."},
      {{{.item_id = pile.id, .quantity = 6}}, "Item #" + id(pile) + ": only 5 on hand, can't sell 6."},
  };
  setting("require_open_drawer", "true");  // line errors come before the drawer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      tr::create_sale_ticket(ticket_of(c.lines));
      FAIL();
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The same kind of ticket with nothing wrong in its line now gets as far as the drawer check, so
  // the messages above really did come before it.
  EXPECT_THROW(tr::create_sale_ticket(ticket_of({{.item_id = ok1.id}})), drawer_repo::NoOpenDrawerError);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  // This item stood on several of the refused tickets and must still be for sale.
  EXPECT_EQ(stored_item(ok1.id).status, ItemStatus::available);
}

TEST_F(TxRepo, TicketTaxesQuantitiesAndSharedFields) {
  // The ticket line for this pile gives no amount, so its price is the asking price times the
  // quantity: 25.00 x 2 = 50.00, and 6% on top makes 53.00.
  auto pile = stock("Bolts", {.asking_price = Decimal("25.00"), .quantity = 5, .is_stackable = true});
  auto ring = stock("Ring");
  auto free_item = stock("Freebie");
  auto sess = open_session(std::nullopt, clerk_.id);
  auto t = ticket_of({{.item_id = pile.id, .quantity = 2},
                      {.item_id = ring.id, .amount = Decimal("10.00"), .eat_tax = true},
                      {.item_id = free_item.id, .quantity = 0}});
  t.tax_rate = Decimal("0.06");
  t.notes = "Counter";
  t.tender_type = TenderType::card;
  // A reason without the exempt flag must be dropped; the loop over the rows checks that none kept
  // it.
  t.tax_exempt_reason = "ignored when not exempt";
  auto res = tr::create_sale_ticket(t);
  ASSERT_EQ(res.rows.size(), 3u);
  EXPECT_EQ(res.ticket_id.size(), 32u);
  EXPECT_EQ(res.ticket_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 2 x 25.00 added: 53.00 with 3.00 tax; 10.00 absorbed: 0.57 inside.
  EXPECT_EQ(res.rows[0].amount, Decimal("53.00"));
  EXPECT_EQ(res.rows[0].tax_amount, Decimal("3.00"));
  EXPECT_EQ(res.rows[0].quantity, 2);
  EXPECT_FALSE(res.rows[0].tax_eaten);
  EXPECT_EQ(res.rows[1].amount, Decimal("10.00"));
  EXPECT_EQ(res.rows[1].tax_amount, Decimal("0.57"));
  EXPECT_TRUE(res.rows[1].tax_eaten);
  EXPECT_EQ(res.rows[2].amount, Decimal("0.00"));  // no asking price
  for (const auto& r : res.rows) {
    EXPECT_EQ(r.ticket_id, res.ticket_id);
    EXPECT_EQ(r.drawer_session_id, sess.id);
    EXPECT_EQ(r.tender_type, TenderType::card);
    EXPECT_EQ(r.notes, "Counter");
    // The rate is stored on every row, even on the one that came to 0.00.
    EXPECT_EQ(r.tax_rate, Decimal("0.06"));
    EXPECT_FALSE(r.tax_exempt_reason);
  }
  auto left = stored_item(pile.id);
  // Five less two leaves three, and a pile with units left stays available.
  EXPECT_EQ(left.quantity, 3);
  EXPECT_EQ(left.status, ItemStatus::available);
  EXPECT_EQ(stored_item(ring.id).status, ItemStatus::sold);
  // An item sold whole goes down to zero units along with its change of status.
  EXPECT_EQ(stored_item(ring.id).quantity, 0);

  // The last units of a pile sell it out.
  auto rest = tr::create_sale_ticket(ticket_of({{.item_id = pile.id, .quantity = 3}}));
  EXPECT_EQ(stored_item(pile.id).quantity, 0);
  EXPECT_EQ(stored_item(pile.id).status, ItemStatus::sold);
}

TEST_F(TxRepo, ExemptTicketChargesNoTax) {
  auto a = stock("A");
  // The half cent shows that an exempt line is still rounded: 9.995 becomes 10.00.
  auto t = ticket_of({{.item_id = a.id, .amount = Decimal("9.995")}});
  t.tax_rate = Decimal("0.06");
  // Set together with a tax rate to show that the exemption overrides both: the row has no rate
  // and is not marked as tax eaten.
  t.eat_tax = true;
  t.tax_exempt = true;
  t.tax_exempt_reason = "Resale certificate";
  auto row = tr::create_sale_ticket(t).rows.at(0);
  EXPECT_EQ(row.amount, Decimal("10.00"));
  EXPECT_EQ(row.tax_amount, Decimal("0.00"));
  EXPECT_FALSE(row.tax_rate);
  EXPECT_FALSE(row.tax_eaten);
  EXPECT_TRUE(row.tax_exempt);
  EXPECT_EQ(row.tax_exempt_reason, "Resale certificate");
}

TEST_F(TxRepo, StoreCreditTicketSpendsTheTotalOrNothing) {
  give_credit(seller_.id, "20.00");
  auto a = stock("A"), b = stock("B");
  // The price alone would fit the balance of 20.00. With 6% added the total is 21.20, so the check
  // has to be made on the taxed total.
  auto over = ticket_of({{.item_id = a.id, .amount = Decimal("20.00")}});
  over.tax_rate = Decimal("0.06");
  over.tender_type = TenderType::store_credit;
  try {
    tr::create_sale_ticket(over);
    FAIL();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()), "Store credit balance is $20.00; this would spend $21.20.");
  }
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  EXPECT_EQ(stored_item(a.id).status, ItemStatus::available);

  // Without tax the total equals the balance exactly, which is allowed and leaves 0.00.
  over.tax_rate.reset();
  auto res = tr::create_sale_ticket(over);
  EXPECT_EQ(credit(seller_.id), Decimal("0.00"));
  db::Session s;
  // Spending is written as a negative entry, so the filter passes over the credit granted at the
  // start.
  auto entry = db::read_row<db::StoreCreditEntry>(
      s.exec("SELECT * FROM store_credit_entries WHERE amount < 0").at(0));
  // There is one entry for the whole ticket, tied to its first row; the notes carry the first
  // eight characters of the ticket id.
  EXPECT_EQ(entry.transaction_id, res.rows[0].id);
  EXPECT_EQ(entry.notes, "Ticket " + res.ticket_id.substr(0, 8));

  // Nothing to pay is refused with store credit as tender, although a sale of 0.00 in cash goes
  // through elsewhere in these tests.
  auto zero = ticket_of({{.item_id = b.id, .amount = Decimal("0")}});
  zero.tender_type = TenderType::store_credit;
  try {
    tr::create_sale_ticket(zero);
    FAIL();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()), "Store credit spent must be greater than zero.");
  }
}

TEST_F(TxRepo, TicketFailureRollsBackCallersSession) {
  db::Session s;
  db::insert(s, db::Item{.description = "Caller's pending item"});
  EXPECT_THROW(tr::create_sale_ticket(ticket_of({{.item_id = 777}}), &s), DomainError);
  // This commit has nothing left to store. The failed ticket rolled back the session it was lent,
  // and the caller's earlier insert went with it.
  s.commit();
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE description = 'Caller''s pending item'"), 0);
}

// ---- buy tickets

TEST_F(TxRepo, BuyTicketMakesItemsWithUnitCosts) {
  // An amount is for the whole line, and the item's cost is that amount per unit, rounded to
  // cents: 10.00 / 3 = 3.33, and 0.05 / 2 = 0.025 becomes 0.03. A firearm is taken in as a single,
  // non-stackable item whatever the line asks for, so 4 becomes 1 and its cost stays 25.00. A
  // quantity below one also becomes 1.
  auto res = tr::create_buy_ticket(
      seller_.id, clerk_.id,
      {{.description = "Nails", .amount = Decimal("10.00"), .quantity = 3, .is_stackable = true},
       {.description = "Pennies", .amount = Decimal("0.05"), .quantity = 2, .is_stackable = true},
       {.description = "Rifle", .amount = Decimal("25.00"), .quantity = 4, .is_stackable = true,
        .category = db::ItemCategory::firearms},
       {.description = "Screws", .amount = Decimal("7.00"), .quantity = -2, .is_stackable = true,
        .shelf_location = "B2", .notes = "bin"}});
  ASSERT_EQ(res.rows.size(), 4u);
  struct Want {
    int qty;
    bool stackable;
    std::string cost;
  };
  const std::vector<Want> want = {{3, true, "3.33"}, {2, true, "0.03"}, {1, false, "25.00"}, {1, true, "7.00"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& row = res.rows[i];
    auto it = stored_item(row.item_id);
    EXPECT_EQ(row.ticket_id, res.ticket_id);
    EXPECT_EQ(row.type, TransactionType::buy);
    EXPECT_EQ(row.tender_type, TenderType::cash);
    EXPECT_EQ(row.quantity, want[i].qty);
    EXPECT_EQ(it.quantity, want[i].qty);
    EXPECT_EQ(it.is_stackable, want[i].stackable);
    EXPECT_EQ(it.cost_basis, Decimal(want[i].cost));
    // All items of a ticket share exactly the same hold end, so they are released together.
    EXPECT_EQ(it.hold_until, stored_item(res.rows[0].item_id).hold_until);
  }
  EXPECT_EQ(res.rows[0].amount, Decimal("10.00"));
  EXPECT_EQ(stored_item(res.rows[3].item_id).shelf_location, "B2");
  // The line's notes are stored on the transaction row, while its shelf location goes to the item.
  EXPECT_EQ(res.rows[3].notes, "bin");
}

TEST_F(TxRepo, BuyTicketIsAllOrNothing) {
  // The third line's description is too long for its column.
  std::vector<tr::BuyLine> lines = {{.description = "A", .amount = Decimal("1")},
                                    {.description = "B", .amount = Decimal("1")},
                                    {.description = std::string(600, 'x'), .amount = Decimal("1")}};
  // Any exception will do, since the test is about what is left behind. The two good lines come
  // first, so empty tables mean that they were undone too.
  EXPECT_ANY_THROW(tr::create_buy_ticket(seller_.id, clerk_.id, lines));
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
}

// ---- refunds

TEST_F(TxRepo, RefundReturnsGoodsOnce) {
  auto ring = stock("Ring");
  auto t = ticket_of({{.item_id = ring.id, .amount = Decimal("100.00")}});
  t.tax_rate = Decimal("0.06");
  auto sale = tr::create_sale_ticket(t).rows.at(0);
  // Someone other than the seller makes the refund, so the check on employee_id shows whose id the
  // row carries.
  auto manager = employee("Max", "Manager", EmployeeRole::manager);
  auto refund = tr::refund_sale({.sale_transaction_id = sale.id, .employee_id = manager.id});
  EXPECT_EQ(refund.type, TransactionType::refund);
  // The refund gives back price and tax, 100.00 + 6.00, and is stored as a positive amount; the
  // type tells it from a sale.
  EXPECT_EQ(refund.amount, Decimal("106.00"));
  EXPECT_EQ(refund.tax_amount, Decimal("6.00"));
  EXPECT_EQ(refund.tax_rate, Decimal("0.06"));
  EXPECT_EQ(refund.original_transaction_id, sale.id);
  EXPECT_EQ(refund.employee_id, manager.id);
  EXPECT_EQ(refund.tender_type, TenderType::cash);
  // The sale belonged to a ticket, but its refund does not join it; original_transaction_id is the
  // link back.
  EXPECT_FALSE(refund.ticket_id);
  EXPECT_EQ(refund.notes, "Refund of sale #" + std::to_string(sale.id));
  EXPECT_EQ(stored_item(ring.id).status, ItemStatus::available);

  // FAIL() returns only from this lambda, so the checks after a failed call still run.
  const auto again = [&](long long id, const std::string& message) {
    try {
      tr::refund_sale({.sale_transaction_id = id, .employee_id = manager.id});
      FAIL();
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  again(sale.id, "Sale #" + std::to_string(sale.id) + " has already been refunded.");
  // A refund is a row in the same table, so its id is found but refused for its type, unlike the
  // unknown id below.
  again(refund.id, "Only a sale can be refunded.");
  again(5555, "Transaction #5555 not found.");
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE type = 'refund'"), 1);
  db::Session s;
  EXPECT_EQ(tr::refunded_sale_ids(s), std::set<long long>{sale.id});
  // The second argument narrows the set to one customer, here an id other than the one the sale
  // was made to.
  EXPECT_TRUE(tr::refunded_sale_ids(s, seller_.id + 1).empty());
}

TEST_F(TxRepo, RefundOfStackableLineAddsUnitsBack) {
  auto pile = stock("Bolts", {.quantity = 5, .is_stackable = true});
  auto sale = tr::create_sale_ticket(ticket_of({{.item_id = pile.id, .amount = Decimal("9"), .quantity = 3}})).rows.at(0);
  tr::refund_sale({.sale_transaction_id = sale.id, .employee_id = clerk_.id, .reason = "Wrong size"});
  auto it = stored_item(pile.id);
  EXPECT_EQ(it.quantity, 5);
  EXPECT_EQ(it.status, ItemStatus::available);
  // Ids run on, and the refund is the first transaction written after the sale, so it has the next
  // id. Another transaction in between would break this lookup. The given reason replaces the
  // default note.
  EXPECT_EQ(stored_tx(sale.id + 1).notes, "Wrong size");
  EXPECT_EQ(stored_tx(sale.id + 1).quantity, 3);

  // Sold out, then a police hold: units come back, the hold stays.
  auto all = tr::create_sale_ticket(ticket_of({{.item_id = pile.id, .amount = Decimal("9"), .quantity = 5}})).rows.at(0);
  { db::Session s; s.exec("UPDATE items SET status = 'police_hold' WHERE id = $1", pile.id); s.commit(); }
  tr::refund_sale({.sale_transaction_id = all.id, .employee_id = clerk_.id});
  // The units come back from 0 to 5 even though the item is not sold any more; only the status is
  // left as the police hold set it.
  EXPECT_EQ(stored_item(pile.id).quantity, 5);
  EXPECT_EQ(stored_item(pile.id).status, ItemStatus::police_hold);
}

TEST_F(TxRepo, RefundToStoreCredit) {
  // The is_system flag sets this customer apart as the anonymous walk-in, who may not hold store
  // credit.
  auto walkin = customer({.first_name = "Walk-in", .last_name = "Cash", .is_system = true});
  auto a = stock("A"), b = stock("B"), c = stock("C");
  auto card = tr::create_sale_transaction(sale_of(a.id, "30.00", TenderType::card));
  auto refund = tr::refund_sale({.sale_transaction_id = card.id, .employee_id = clerk_.id,
                                 .reason = "Changed mind", .to_store_credit = true});
  // The request for store credit overrides the card the sale was paid with.
  EXPECT_EQ(refund.tender_type, TenderType::store_credit);
  EXPECT_EQ(credit(seller_.id), Decimal("30.00"));
  {
    db::Session s;
    auto e = db::read_row<db::StoreCreditEntry>(s.exec("SELECT * FROM store_credit_entries").at(0));
    // The entry's reason is a fixed word and its note names the sale; the text given with the
    // refund appears in neither.
    EXPECT_EQ(e.reason, "refund");
    EXPECT_EQ(e.transaction_id, refund.id);
    EXPECT_EQ(e.notes, "Refund of sale #" + std::to_string(card.id));
  }

  auto walk = tr::create_sale_transaction({.customer_id = walkin.id, .item_id = b.id,
                                           .employee_id = clerk_.id, .amount = Decimal("5")});
  try {
    tr::refund_sale({.sale_transaction_id = walk.id, .employee_id = clerk_.id, .to_store_credit = true});
    FAIL();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()),
              "An anonymous walk-in sale cannot be refunded to store credit — there is no account "
              "to hold it. Refund it to cash.");
  }
  // The refusal above did not use up the sale: it can still be refunded, and by default the money
  // goes back in the tender it came in.
  EXPECT_EQ(tr::refund_sale({.sale_transaction_id = walk.id, .employee_id = clerk_.id}).tender_type,
            TenderType::cash);

  auto zero = tr::create_sale_transaction(sale_of(c.id, "0.00", TenderType::cash));
  try {
    tr::refund_sale({.sale_transaction_id = zero.id, .employee_id = clerk_.id, .to_store_credit = true});
    FAIL();
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()), "Store credit issued must be greater than zero.");
  }
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE type = 'refund'"), 2);
  // The refused credit undoes the whole refund, so the item is not put back on sale and the count
  // above stays at the two that went through.
  EXPECT_EQ(stored_item(c.id).status, ItemStatus::sold);
}

TEST_F(TxRepo, StoreCreditSaleRefundGivesTheCreditBack) {
  give_credit(seller_.id, "50.00");
  auto a = stock("A");
  auto sale = tr::create_sale_transaction(sale_of(a.id, "20.00", TenderType::store_credit));
  EXPECT_EQ(credit(seller_.id), Decimal("30.00"));
  // No tender is asked for, so the refund follows the sale: 50.00 - 20.00 = 30.00, and the 20.00
  // comes back.
  auto refund = tr::refund_sale({.sale_transaction_id = sale.id, .employee_id = clerk_.id});
  EXPECT_EQ(refund.tender_type, TenderType::store_credit);
  EXPECT_EQ(credit(seller_.id), Decimal("50.00"));
}

TEST_F(TxRepo, RefundNeedsOpenDrawerWhenRequired) {
  auto a = stock("A");
  auto sale = tr::create_sale_transaction(sale_of(a.id));
  // Set only after the sale, which could then be made without a drawer.
  setting("require_open_drawer", "true");
  // The drawer is required even for a refund to store credit, which takes no cash out of it.
  EXPECT_THROW(tr::refund_sale({.sale_transaction_id = sale.id, .employee_id = clerk_.id,
                                .to_store_credit = true}),
               drawer_repo::NoOpenDrawerError);
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE type = 'refund'"), 0);
  EXPECT_EQ(credit(seller_.id), Decimal("0"));
  EXPECT_EQ(stored_item(a.id).status, ItemStatus::sold);
}

TEST_F(TxRepo, ConcurrentRefundsOfOneSaleOnlyOneWins) {
  auto a = stock("A");
  auto sale = tr::create_sale_transaction(sale_of(a.id));
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    // Each round needs a sale not yet refunded: the first uses the one made above, the later ones
    // sell a new item.
    auto target = round == 0 ? sale : tr::create_sale_transaction(sale_of(stock("R" + std::to_string(round)).id));
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // A refused refund has to be caught inside the thread, as an exception that leaves a
        // thread's function ends the whole program.
        try {
          tr::refund_sale({.sale_transaction_id = target.id, .employee_id = clerk_.id});
          ++ok;
        } catch (const DomainError&) {
          ++refused;
        }
      });
    // The threads hold references to the counters and the target of this round, so all of them
    // must end before the round does.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 3);
  }
  // Three rounds with one winner each; a second refund row for any sale would show here even if
  // its caller had been told no.
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE type = 'refund'"), 3);
}

// ---- the drawer kick

TEST_F(TxRepo, CashMovementsKickOnceOthersNever) {
  KickCounter printer;
  printer_on(printer);
  auto a = stock("A"), b = stock("B"), c = stock("C");
  auto cash = tr::create_sale_transaction(sale_of(a.id));
  EXPECT_EQ(printer.kicks(), 1);
  tr::create_sale_transaction(sale_of(b.id, "5", TenderType::card));
  // Each reading covers only the kicks since the one before, so the cash sale's kick is not
  // counted again.
  EXPECT_EQ(printer.kicks(200), 0);
  tr::create_buy_ticket(seller_.id, clerk_.id,
                        {{.description = "1", .amount = Decimal("1")},
                         {.description = "2", .amount = Decimal("1")},
                         {.description = "3", .amount = Decimal("1")}});
  // Three lines bought on one ticket are one cash movement and open the drawer once, not three
  // times.
  EXPECT_EQ(printer.kicks(), 1);
  // The sale was in cash, but the refund goes to store credit; what counts is the tender of the
  // movement itself.
  tr::refund_sale({.sale_transaction_id = cash.id, .employee_id = clerk_.id, .to_store_credit = true});
  EXPECT_EQ(printer.kicks(200), 0);
  EXPECT_THROW(tr::create_sale_transaction(sale_of(b.id)), DomainError);  // already sold
  // A sale that is refused must not open the drawer.
  EXPECT_EQ(printer.kicks(200), 0);
  // Auto-pop off: no kick.
  setting("drawer_auto_pop", "false");
  tr::create_sale_transaction(sale_of(c.id));
  EXPECT_EQ(printer.kicks(200), 0);
}

TEST_F(TxRepo, RegisterPrinterWinsOverTheShops) {
  KickCounter shop, own;
  printer_on(shop);
  // The register has a printer of its own, on a different port from the shop's, so the two
  // counters tell which one was used.
  auto r = committed(db::Register{.name = "Front", .printer_ip = "127.0.0.1", .printer_port = own.port()});
  {
    // The register is bound only until the end of this block, so the sale has to be made inside it
    // to count as made at that register.
    register_context::Scope bound(std::to_string(r.id));
    tr::create_sale_transaction(sale_of(stock("A").id));
  }
  EXPECT_EQ(own.kicks(), 1);
  // The shop's printer must stay silent: the register's replaces it and is not used in addition.
  EXPECT_EQ(shop.kicks(200), 0);
}

}  // namespace
}  // namespace corvance
