// The layaway lifecycle: money written twice (payment rows and drawer-stamped
// transaction rows), the item's statuses, the refund's checks and link, and
// payments racing on one layaway.
#include <gtest/gtest.h>

#include <thread>

#include "db/repository/drawer_repo.h"
#include "db/repository/layaway_repo.h"
#include "layaways/fixtures.h"

namespace corvance {
namespace {

using namespace layaway_test;
using db::ItemStatus;
using db::LayawayStatus;
using db::TransactionType;
namespace lr = layaway_repo;

class LayawayRepo : public ShopCounter {
 protected:
  // Each layaway reserves an item of its own: one on layaway can't be
  // reserved again.
  db::Layaway open(const char* total, const char* deposit) {
    // Replaces the fixture's item, so after open() `thing` is always the item of the newest
    // layaway. Tests that open several must check an item before opening the next.
    thing = item(db::Item{.description = "Gold ring"});
    return lr::open_layaway({.customer_id = cust.id,
                             .item_id = thing.id,
                             .employee_id = clerk.id,
                             .total_price = Decimal(total),
                             .deposit = Decimal(deposit)});
  }
  // Adds up the payment rows. Refunds are stored there as negative amounts, so the sum should
  // equal the layaway's amount_paid at any point.
  Decimal payment_sum(long long id) {
    Decimal sum(0);
    for (const auto& p : lr::get_layaway_payments(id)) sum += p.amount;
    return sum;
  }
};

TEST_F(LayawayRepo, PaidOffAndPickedUp) {
  // open() passes no due date, so the due date is worked out from this setting: opening time plus
  // 30 days.
  setting("layaway_term_days", "30");
  auto l = open("50.00", "10.00");
  EXPECT_EQ(l.status, LayawayStatus::active);
  EXPECT_EQ(l.amount_paid, Decimal("10.00"));
  EXPECT_EQ(*l.due_at - *l.opened_at, std::chrono::days(30));
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::on_layaway);
  // An empty result means the layaway isn't in a state that allows the step; here 40.00 is still
  // owed.
  EXPECT_FALSE(lr::pickup_layaway(l.id));

  // 10.00 + 15.00 leaves 25.00 of the 50.00 owing.
  l = *lr::add_layaway_payment(l.id, clerk.id, Decimal("15.00"));
  EXPECT_EQ(l.status, LayawayStatus::partially_paid);
  // Never more than is owed: the last payment clears the balance exactly.
  EXPECT_THROW(lr::add_layaway_payment(l.id, clerk.id, Decimal("25.01")), DomainError);
  // The refused 25.01 must have left nothing behind, or this exact 25.00 would not fit the balance
  // any more.
  l = *lr::add_layaway_payment(l.id, clerk.id, Decimal("25.00"), "Final", db::TenderType::card);
  EXPECT_EQ(l.status, LayawayStatus::fully_paid);
  EXPECT_TRUE(l.completed_at);
  EXPECT_EQ(lr::layaway_balance(l), Decimal("0.00"));
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::awaiting_pickup);
  // A paid-off layaway takes no further payment and can't be cancelled. Both give an empty result,
  // whereas paying too much on an open one throws.
  EXPECT_FALSE(lr::add_layaway_payment(l.id, clerk.id, Decimal(1)));
  EXPECT_FALSE(lr::cancel_layaway(l.id));

  l = *lr::pickup_layaway(l.id);
  EXPECT_EQ(l.status, LayawayStatus::picked_up);
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::sold);
  // 10.00 + 15.00 + 25.00 in rows against the 50.00 kept on the layaway itself.
  EXPECT_EQ(payment_sum(l.id), l.amount_paid);

  // Three rows for the deposit and two payments; the pick-up moves no money and adds none.
  auto rows = money_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].notes, "Layaway opened. Total $50.00, deposit $10.00.");
  EXPECT_EQ(rows[1].notes, "Layaway #" + std::to_string(l.id) + " payment.");
  EXPECT_EQ(rows[2].notes, "Final");
  EXPECT_EQ(rows[2].tender_type, db::TenderType::card);
  for (const auto& r : rows) EXPECT_EQ(r.type, TransactionType::layaway);
  auto payments = lr::get_layaway_payments(l.id);
  EXPECT_EQ(payments[0].notes, "Opening deposit.");
  // The default text goes only to the transaction row. The payment row keeps its notes empty when
  // the clerk gave none.
  EXPECT_FALSE(payments[1].notes);
}

// A deposit of the whole price pays the layaway off at opening, as a
// clearing payment would; one that an earlier version left `active` (or
// partially paid) with nothing owed is picked up all the same.
TEST_F(LayawayRepo, AWholePriceDepositCanBePickedUp) {
  // No separate payment follows, so opening itself has to set the final status, the completion
  // time and the item's status.
  auto l = open("30.00", "30.00");
  EXPECT_EQ(l.status, LayawayStatus::fully_paid);
  EXPECT_EQ(l.completed_at, l.opened_at);
  EXPECT_EQ(lr::layaway_balance(l), Decimal("0.00"));
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::awaiting_pickup);
  l = *lr::pickup_layaway(l.id);
  EXPECT_EQ(l.status, LayawayStatus::picked_up);
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::sold);

  for (auto stuck : {LayawayStatus::active, LayawayStatus::partially_paid}) {
    SCOPED_TRACE(std::string(to_string(stuck)));
    auto old = open("75.00", "10.00");
    auto last = lr::add_layaway_payment(old.id, clerk.id, Decimal("65.00"));
    // The time of the clearing payment, kept to compare with the completion time that the pick-up
    // fills in.
    const Timestamp paid_at = lr::get_layaway_payments(old.id).back().paid_at.value();
    {
      db::Session s;
      // Puts back the stuck state by hand: the full 75.00 is paid, but the status and the empty
      // completion time don't show it. The pick-up therefore has to go by the balance.
      s.exec("UPDATE layaways SET status = $2, completed_at = NULL WHERE id = $1", old.id, stuck);
      s.exec("UPDATE items SET status = 'on_layaway' WHERE id = $1", thing.id);
      s.commit();
    }
    ASSERT_TRUE(last);
    auto done = lr::pickup_layaway(old.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, LayawayStatus::picked_up);
    // The layaway counts as completed when its last payment was made and not when the item was
    // collected.
    EXPECT_EQ(done->completed_at, paid_at);
    EXPECT_EQ(stored_item(thing.id).status, ItemStatus::sold);
  }
  // Still owing: no pick-up.
  auto owing = open("75.00", "74.99");
  EXPECT_FALSE(lr::pickup_layaway(owing.id));
  EXPECT_EQ(lr::get_layaway_by_id(owing.id)->status, LayawayStatus::active);
}

// A zero deposit writes no payment row but still writes a transaction row of 0.00. With the drawer
// rule on, opening and paying both need an open drawer.
TEST_F(LayawayRepo, ZeroDepositAndTheDrawerGate) {
  auto l = open("80.00", "0.00");
  EXPECT_TRUE(lr::get_layaway_payments(l.id).empty());
  auto rows = money_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].amount, Decimal("0.00"));
  EXPECT_EQ(rows[0].notes, "Layaway opened. Total $80.00, deposit $0.00.");

  setting("require_open_drawer", "true");
  EXPECT_THROW(open("80.00", "5.00"), drawer_repo::NoOpenDrawerError);
  EXPECT_THROW(lr::add_layaway_payment(l.id, clerk.id, Decimal(5)), drawer_repo::NoOpenDrawerError);
  // Both refusals must leave no trace: still the one layaway, nothing paid on it and no new money
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM layaways"), 1);
  EXPECT_EQ(lr::get_layaway_by_id(l.id)->amount_paid, Decimal("0.00"));
  EXPECT_EQ(money_rows().size(), 1u);

  const auto front = testing::committed(db::Register{.name = "Front"});
  const auto drawer = drawer_repo::open_drawer(clerk.id, Decimal(100), front.id);
  lr::add_layaway_payment(l.id, clerk.id, Decimal(5));
  // The same payment now passes, and its row carries the session of the drawer that took the
  // money.
  EXPECT_EQ(money_rows().back().drawer_session_id, drawer.id);
}

TEST_F(LayawayRepo, RefundChecksAndLink) {
  auto empty = open("20.00", "0.00");
  try {
    // Two things are wrong here, an unpaid layaway and a negative amount; the message shows which
    // check runs first.
    lr::refund_layaway(empty.id, clerk.id, Decimal(-1));  // nothing paid comes first
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_STREQ(e.what(), "Nothing has been paid on this layaway to refund.");
  }
  auto l = open("100.00", "50.00");
  // money_rows() is ordered by id, so the last row is the one this opening wrote. The refund must
  // link to it.
  const long long opening_row = money_rows().back().id;
  struct Case { const char* amount; const char* message; };
  for (auto c : {Case{"0", "Refund amount must be greater than zero."},
                 Case{"50.01", "Refund of $50.01 exceeds the $50.00 paid on this layaway."}}) {
    try {
      lr::refund_layaway(l.id, clerk.id, Decimal(c.amount));
      ADD_FAILURE() << c.amount;
    } catch (const DomainError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A partial refund still ends the layaway: 10.00 of the 50.00 stays with the shop, the status is
  // cancelled and the item is for sale again.
  l = *lr::refund_layaway(l.id, clerk.id, Decimal("40.00"), "Changed mind");
  EXPECT_EQ(l.status, LayawayStatus::cancelled);
  EXPECT_EQ(l.amount_paid, Decimal("10.00"));
  EXPECT_EQ(l.notes, "Changed mind");
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::available);
  auto refund = money_rows().back();
  EXPECT_EQ(refund.type, TransactionType::refund);
  // The transaction holds the refund as a positive amount under its own type, while the payment
  // row holds -40.00 so that the payments still add up to amount_paid.
  EXPECT_EQ(refund.amount, Decimal("40.00"));
  EXPECT_EQ(refund.original_transaction_id, opening_row);
  EXPECT_EQ(lr::get_layaway_payments(l.id).back().amount, Decimal("-40.00"));
  EXPECT_EQ(payment_sum(l.id), l.amount_paid);
  // Refused by the cancelled status, although 10.00 is left that could be paid back.
  EXPECT_FALSE(lr::refund_layaway(l.id, clerk.id));  // at most once

  auto full = open("30.00", "30.00");
  // Without an amount the whole sum paid goes back. A fully paid layaway can be refunded as long
  // as it hasn't been picked up.
  full = *lr::refund_layaway(full.id, clerk.id);
  EXPECT_EQ(full.amount_paid, Decimal("0.00"));
  EXPECT_EQ(money_rows().back().notes, "Refund of layaway #" + std::to_string(full.id));
  EXPECT_EQ(lr::get_layaway_payments(full.id).back().notes, "Refund of $30.00.");
}

// Cancelling and defaulting differ only in the final status checked here. Either way the money
// stays on the layaway; giving it back takes a refund.
TEST_F(LayawayRepo, CancelAndDefaultKeepWhatWasPaid) {
  auto a = open("60.00", "20.00");
  a = *lr::cancel_layaway(a.id, false, "");
  EXPECT_EQ(a.status, LayawayStatus::cancelled);
  EXPECT_EQ(a.amount_paid, Decimal("20.00"));
  EXPECT_TRUE(a.cancelled_at);
  EXPECT_EQ(stored_item(thing.id).status, ItemStatus::available);
  auto b = open("60.00", "20.00");
  b = *lr::cancel_layaway(b.id, true, "Gone quiet");
  EXPECT_EQ(b.status, LayawayStatus::defaulted);
  EXPECT_EQ(b.notes, "Gone quiet");
  // An id that doesn't exist gives the same empty result as a closed layaway, so callers can't
  // tell the two apart from it.
  for (long long id : {a.id, b.id, 999999LL}) {
    EXPECT_FALSE(lr::add_layaway_payment(id, clerk.id, Decimal(1)));
    EXPECT_FALSE(lr::cancel_layaway(id));
    EXPECT_FALSE(lr::refund_layaway(id, clerk.id));
  }
  // Only the two deposits: neither way of closing writes a money row.
  EXPECT_EQ(money_rows().size(), 2u);
  auto listed = lr::list_layaways(LayawayStatus::defaulted);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(lr::list_layaways().front().id, b.id);  // newest first
}

// A payment waits for another writer of the same layaway and builds on its
// amount_paid; without the row lock it would read the old figure and
// overwrite the other's.
TEST_F(LayawayRepo, PaymentWaitsForAnotherWriter) {
  auto l = open("100.00", "0.00");
  db::Session other;
  // Holds the row lock in an open transaction, so the payment below has to wait for it.
  other.exec("SELECT id FROM layaways WHERE id = $1 FOR UPDATE", l.id);
  other.exec("UPDATE layaways SET amount_paid = amount_paid + 5 WHERE id = $1", l.id);
  // The payment runs on its own thread because it blocks until `other` commits.
  std::thread payer([&] { lr::add_layaway_payment(l.id, clerk.id, Decimal(1)); });
  // Gives the payer time to reach the locked row before the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Must come before the join: the payer waits for this lock, so joining first would never return.
  other.commit();
  payer.join();
  // 0 + 5 + 1 = 6. A payment built on the old figure would have stored 1.
  EXPECT_EQ(lr::get_layaway_by_id(l.id)->amount_paid, Decimal("6.00"));
}

}  // namespace
}  // namespace corvance
