// The bookkeeping journal: its inputs (account names, tender split,
// store-credit movement) and the balanced entry, against the database.
#include <gtest/gtest.h>

#include "db/repository/accounting_repo.h"
#include "drawer/fixtures.h"

namespace corvance {
namespace {

using namespace drawer_test;

// Extends the clean start to further inputs of the journal, and adds builders whose rows carry a
// chosen timestamp, because the journal picks its rows by period.
class Journal : public DrawerDb {
 protected:
  void SetUp() override {
    DrawerDb::SetUp();
    if (IsSkipped()) return;
    db::Session s;
    // DrawerDb does not clear these two tables. The stored acct_ names go as well, so that the
    // journal falls back to the built-in account names the tests expect.
    testing::truncate_tables(s, "layaway_payments, loan_events");
    s.exec("DELETE FROM settings WHERE key LIKE 'acct_%'");
    s.commit();
  }

  // A transaction stamped at `when`, with its tax and its item's unit cost.
  void sold(TransactionType type, const std::string& amount, const std::string& when,
            TenderType tender = TenderType::cash, const std::string& tax = "0",
            std::optional<std::string> unit_cost = std::nullopt) {
    // tx() commits before the session below opens, so the row is there to update. Its item is
    // shared by every tx() call in the test, so a unit cost set here applies to the test's other
    // transactions too.
    auto t = tx(std::nullopt, type, amount, tender);
    db::Session s;
    s.exec("UPDATE transactions SET created_at = $2, tax_amount = $3 WHERE id = $1", t.id,
           at(when), Decimal(tax));
    if (unit_cost)
      s.exec("UPDATE items SET cost_basis = $2 WHERE id = $1", t.item_id, Decimal(*unit_cost));
    s.commit();
  }

  // The sign of the amount says which way credit moves: positive is issued to the customer,
  // negative is spent.
  void credit(const std::string& amount, std::optional<std::string> reason,
              const std::string& when = "2025-03-01T12:00:00") {
    db::Session s;
    auto c = db::insert(s, db::Customer{.first_name = "Sue", .last_name = "Credit"});
    db::insert(s, db::StoreCreditEntry{.customer_id = c.id,
                                       .amount = Decimal(amount),
                                       .reason = std::move(reason),
                                       .created_at = at(when)});
    s.commit();
  }
};

TEST_F(Journal, AnEmptyPeriodBalancesWithNoLines) {
  auto j = accounting_repo::journal(day("2025-03-01"), day("2025-03-31"));
  EXPECT_TRUE(j.lines.empty());
  EXPECT_EQ(j.total_debit, Decimal(0));
  EXPECT_EQ(j.total_credit, Decimal(0));
  EXPECT_TRUE(j.balanced);
  ASSERT_EQ(j.accounts.size(), 11u);
  EXPECT_EQ(j.accounts[0], (std::pair<std::string, std::string>{"acct_cash", "Cash on Hand"}));
  // A start after the end is an empty period too.
  EXPECT_TRUE(accounting_repo::journal(day("2025-03-31"), day("2025-03-01")).lines.empty());
}

TEST_F(Journal, SalesBuysAndCashBalance) {
  // Stored names are trimmed, so this becomes "Till Float"; a name made of blanks counts as unset
  // and leaves "Inventory Asset".
  setting("acct_cash", "  Till Float  ");
  setting("acct_inventory", "   ");
  // 100.00 ex tax + 8.00 tax, unit cost 60; a cash buy of 40; a card sale
  // outside the period.
  sold(TransactionType::sale, "108.00", "2025-03-01T00:00:00", TenderType::cash, "8.00", "60.00");
  sold(TransactionType::buy, "40.00", "2025-03-01T23:59:59");
  sold(TransactionType::sale, "10.00", "2025-03-02T00:00:00", TenderType::card);

  // Start and end on the same day cover that whole day: midnight and 23:59:59 are in, the next
  // midnight is out.
  auto j = accounting_repo::journal(day("2025-03-01"), day("2025-03-01"));
  struct Line {
    std::string account;
    Decimal debit, credit;
    std::string memo;
  };
  // The order of the lines is part of the check. The till gains 108 - 40 = 68, tax included, so
  // debits are 60 + 40 + 68 = 168 and credits 100 + 8 + 60 = 168.
  const std::vector<Line> want = {
      {"Sales Income", 0, 100, "Retail sales, ex-tax (1 sale lines)"},
      {"Sales Tax Payable", 0, 8, "Sales tax collected \u2014 owed to the state, not income"},
      {"Cost of Goods Sold", 60, 0, "Cost basis of items sold"},
      {"Inventory Asset", 0, 60, "Inventory relieved at cost"},
      {"Inventory Asset", 40, 0, "Items purchased over the counter (1)"},
      {"Till Float", 68, 0, "Net cash through the till"},
  };
  ASSERT_EQ(j.lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(j.lines[i].account, want[i].account) << i;
    EXPECT_EQ(j.lines[i].debit, want[i].debit) << i;
    EXPECT_EQ(j.lines[i].credit, want[i].credit) << i;
    EXPECT_EQ(j.lines[i].memo, want[i].memo) << i;
  }
  EXPECT_EQ(j.total_debit, Decimal(168));
  EXPECT_EQ(j.total_credit, Decimal(168));
  EXPECT_EQ(j.accounts[0].second, "Till Float");
}

TEST_F(Journal, TenderSplitSignsAndNegativeNets) {
  // A cash sale of 100, a cash buy of 40, a card sale refunded to store credit.
  sold(TransactionType::sale, "100.00", "2025-03-01T10:00:00");
  sold(TransactionType::buy, "40.00", "2025-03-01T10:00:00");
  sold(TransactionType::sale, "25.00", "2025-03-01T10:00:00", TenderType::card);
  sold(TransactionType::refund, "25.00", "2025-03-01T11:00:00", TenderType::store_credit);
  sold(TransactionType::forfeiture, "70.00", "2025-03-01T11:00:00", TenderType::check);
  db::Session s;
  // Sales add, buys and refunds subtract, each under its own tender: cash 100 - 40 = 60, card 25,
  // store credit -25. The forfeiture's 70 appears in no slot, even though its row names a tender.
  auto split = accounting_repo::_tender_split(day("2025-03-01"), day("2025-03-01"), s);
  EXPECT_EQ(split, (std::array<Decimal, 5>{Decimal("60.00"), Decimal("25.00"), Decimal("0.00"),
                                            Decimal("0.00"), Decimal("-25.00")}));

  // Nothing but buys: the till and the card clearing are credited.
  auto only_buys = day("2025-04-01");
  sold(TransactionType::buy, "30.00", "2025-04-01T10:00:00");
  sold(TransactionType::buy, "5.00", "2025-04-01T10:00:00", TenderType::card);
  // sold() commits these rows in other sessions after s was first used, and the journal read
  // through s must still find them. The credits of 30 and 5 offset a debit of 35 for the goods.
  auto j = accounting_repo::journal(only_buys, only_buys, &s);
  ASSERT_EQ(j.lines.size(), 3u);
  EXPECT_EQ(j.lines[1].memo, "Net cash paid out of the till");
  EXPECT_EQ(j.lines[1].credit, Decimal(30));
  EXPECT_EQ(j.lines[2].memo, "Non-cash payments out");
  EXPECT_EQ(j.lines[2].credit, Decimal(5));
  EXPECT_TRUE(s.in_transaction());  // the caller's session stays open
}

TEST_F(Journal, StoreCreditMovementByReason) {
  credit("10.00", "refund");
  credit("5.00", "Refund");      // not the refund reason: goodwill
  credit("3.00", "adjustment");
  credit("-4.00", "sale");
  credit("-2.00", "adjustment");
  credit("-1.00", "refund");     // spent, whatever it says
  credit("9.00", "refund", "2025-03-02T00:00:00");  // the next day
  db::Session s;
  // Issued credit splits into refund 10 and other 5 + 3 = 8. A negative entry counts as an
  // adjustment only if its reason says so, here 2; the rest falls to sales, 4 + 1 = 5.
  auto m = accounting_repo::_store_credit_movement(day("2025-03-01"), day("2025-03-01"), s);
  EXPECT_EQ(m.issued_refund, Decimal("10.00"));
  EXPECT_EQ(m.issued_other, Decimal("8.00"));
  EXPECT_EQ(m.issued, Decimal("18.00"));
  EXPECT_EQ(m.spent_sale, Decimal("5.00"));
  EXPECT_EQ(m.spent_adjustment, Decimal("2.00"));
  EXPECT_EQ(m.spent, Decimal("7.00"));
}

TEST_F(Journal, AnImbalanceIsRefusedWithItsDifference) {
  // Money through the till that no period figure accounts for.
  sold(TransactionType::payment, "0.01", "2025-03-01T10:00:00");
  try {
    // The payment reaches the cash side as a debit of 0.01, but no layaway or loan row explains
    // it, so nothing is credited. The journal throws rather than returning with balanced set to
    // false.
    accounting_repo::journal(day("2025-03-01"), day("2025-03-01"));
    ADD_FAILURE() << "an unbalanced journal was handed out";
  } catch (const accounting_repo::JournalImbalance& e) {
    EXPECT_STREQ(e.what(),
                 "Journal does not balance: debits 0.01 vs credits 0.0 (difference 0.01). The "
                 "period totals and the per-transaction tender records disagree \u2014 do not "
                 "hand this to an accountant until it is explained.");
  }
}

TEST_F(Journal, CentRounding) {
  EXPECT_EQ(accounting_repo::_d(Decimal("12.3")).to_plain(), "12.30");
  EXPECT_EQ(accounting_repo::_d(Decimal("0.004")).to_plain(), "0.00");
  EXPECT_EQ(accounting_repo::_d(std::nullopt).to_plain(), "0.00");
  // The half cent goes down to the even digit, 0.12, where rounding half up would give 0.13.
  EXPECT_EQ(accounting_repo::_d(Decimal("0.125")).to_plain(), "0.12");
}

}  // namespace
}  // namespace corvance
