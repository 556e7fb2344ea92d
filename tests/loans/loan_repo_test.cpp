// The loan repository against the database: what an intake writes, the
// money rows and their drawer stamp, payments, waivers, renewal, redemption,
// forfeiture, surrender and the look-ups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "db/repository/drawer_errors.h"
#include "db/repository/loan_number_repo.h"
#include "db/repository/loan_repo.h"
#include "loans/fixtures.h"

namespace corvance {
namespace {

using namespace loans_test;

// LoansDb turns the open-drawer rule off before each test, so a test about that rule has to turn
// it on itself. Loans made with its loan() helper go straight to the table and leave no event or
// transaction, which is why the tests can count from zero after it.
class LoanRepo : public LoansDb {
 protected:
  // The tests index the result as oldest first: a payment's interest event is expected at 0 and
  // its principal event at 1.
  std::vector<db::LoanEvent> events(long long loan_id) { return loan_repo::get_loan_history(loan_id); }
};

// ---- opening

TEST_F(LoanRepo, IntakeWritesItemLoanEventAndPawnRow) {
  // Read before the call, so the loan can't have been opened earlier than this.
  const Timestamp before = utc_now();
  // Neither a storage fee nor an employee is given, so the checks below also show what stands in
  // for them.
  auto [loan, item] = loan_repo::create_loan_with_item({.customer_id = customer_.id,
                                                        .principal = D("150.00"),
                                                        .description = "Gold ring",
                                                        .category = db::ItemCategory::jewelry,
                                                        .interest_rate = std::nullopt});
  EXPECT_EQ(item.status, db::ItemStatus::in_loan);
  EXPECT_EQ(item.category, db::ItemCategory::jewelry);
  EXPECT_EQ(loan.item_id, item.id);
  EXPECT_EQ(loan.status, LoanStatus::open);
  EXPECT_EQ(loan.interest_rate, D("0.03"));  // null takes the default rate
  EXPECT_EQ(loan.storage_fee, D("3.00"));
  EXPECT_EQ(loan.renewal_count, 0);
  // The exact moment of opening isn't known here, so the due time is held between two bounds: 30
  // days after the clock read above and 30 days after the loan's own opening time.
  EXPECT_GE(loan.due_at, before + days(30));
  EXPECT_LE(loan.due_at, *loan.opened_at + days(30));

  auto ev = events(loan.id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_type, db::LoanEventType::opened);
  EXPECT_EQ(ev[0].amount, D("150.00"));
  // The note gives the due day by the UTC calendar, so the expected text is built with utc_date
  // rather than a local date.
  EXPECT_EQ(ev[0].notes, "Loan opened. Due " + to_iso(utc_date(loan.due_at)) + ".");

  auto rows = txns(item.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, TransactionType::pawn);
  EXPECT_EQ(rows[0].amount, D("150.00"));
  EXPECT_EQ(rows[0].employee_id, 1);  // no acting employee
  // With the drawer rule off and no drawer open, the row is still written, just without a session.
  EXPECT_EQ(rows[0].drawer_session_id, std::nullopt);
}

// An item returned to its owner can be pledged again. The vehicle details and the vehicle flag are
// separate inputs, and the two halves of this test each give one without the other.
TEST_F(LoanRepo, OpenLoanStoresRatesVehicleMappingAndEmployeeAsGiven) {
  auto clerk = employee();
  auto ring = item({.description = "Redeemed earlier", .status = db::ItemStatus::returned});
  // Of the mapping, "make" is stored, the empty "vin" becomes null, and the unknown key "wheels"
  // is passed over without an error.
  Loan l = loan_repo::open_loan({.customer_id = customer_.id,
                                 .item_id = ring.id,
                                 .principal = D("80.00"),
                                 .interest_rate = D("0"),
                                 .vehicle = loan_repo::Vehicle{{"make", "Ford"},
                                                               {"vin", ""},
                                                               {"wheels", "4"}},
                                 .employee_id = clerk.id,
                                 .tender_type = TenderType::card});
  EXPECT_EQ(l.interest_rate, D("0"));  // a rate of 0 stays 0
  EXPECT_FALSE(l.is_vehicle);          // the mapping is stored beside a false flag
  EXPECT_EQ(l.vehicle_make, "Ford");
  EXPECT_EQ(l.vehicle_vin, std::nullopt);
  EXPECT_EQ(l.vehicle_model, std::nullopt);
  EXPECT_EQ(item_of(l).status, db::ItemStatus::in_loan);
  auto rows = txns(ring.id);
  EXPECT_EQ(rows.at(0).employee_id, clerk.id);
  EXPECT_EQ(rows.at(0).tender_type, TenderType::card);

  // The other way round: the flag without a mapping gives a vehicle loan whose details stay null.
  auto car = item({.description = "Pickup truck"});
  Loan v = loan_repo::open_loan(
      {.customer_id = customer_.id, .item_id = car.id, .principal = D("1.00"), .is_vehicle = true});
  EXPECT_TRUE(v.is_vehicle);
  EXPECT_EQ(v.vehicle_make, std::nullopt);
}

// Walks a table of terms and item statuses. Each refusal must name its reason and leave the item's
// status as it was, and the counts at the end show that the single accepted row is the one loan
// and transaction written.
TEST_F(LoanRepo, OpenLoanRefusesBadTermsAndItemsThatCantBePledged) {
  using db::ItemStatus;
  struct Case {
    std::optional<ItemStatus> status;  // none: a fresh available item
    const char* principal;
    const char* storage_fee;
    const char* refusal;  // null: opened
  };
  // 0.004 is above zero but below half a cent, and is refused like a negative principal. The item
  // refusals start in mid-sentence because just that part of the message is compared.
  const Case cases[] = {
      {std::nullopt, "-10.00", "1.00", "Principal must be greater than 0"},
      {std::nullopt, "0.004", "1.00", "Principal must be greater than 0"},
      {std::nullopt, "50.00", "0.00", "Storage fee must be greater than 0"},
      {std::nullopt, "50.00", "-1.00", "Storage fee must be greater than 0"},
      {ItemStatus::in_loan, "50.00", "1.00", "is already pledged on a loan"},
      {ItemStatus::police_hold, "50.00", "1.00", "is on police hold"},
      {ItemStatus::on_layaway, "50.00", "1.00", "is on layaway"},
      {ItemStatus::awaiting_pickup, "50.00", "1.00", "is on layaway"},
      {ItemStatus::sold, "50.00", "1.00", "has been sold"},
      {ItemStatus::forfeited, "50.00", "1.00", "is the shop's own stock"},
      {ItemStatus::available, "50.00", "1.00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.principal) + " " + c.storage_fee + " " +
                 (c.status ? std::string(to_string(*c.status)) : "fresh"));
    // A new item for each case, so that a refusal comes from the status given here and not from an
    // earlier case.
    auto it = item({.description = "Watch", .status = c.status.value_or(ItemStatus::available)});
    const loan_repo::LoanOpenArgs args{.customer_id = customer_.id,
                                       .item_id = it.id,
                                       .principal = D(c.principal),
                                       .storage_fee = D(c.storage_fee)};
    if (!c.refusal) {
      // Opening turns the item to in_loan, so the second call with the same arguments meets the
      // "already pledged" rule.
      EXPECT_EQ(loan_repo::open_loan(args).principal, D(c.principal));
      // The same item can't go into a second loan.
      EXPECT_THROW(loan_repo::open_loan(args), DomainError);
      continue;
    }
    try {
      loan_repo::open_loan(args);
      // Reached only if no exception was thrown. An exception other than DomainError isn't caught
      // here and fails the test as well.
      ADD_FAILURE() << "opened";
    } catch (const DomainError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refusal));
    }
    EXPECT_EQ(stored_item(it.id).status, c.status.value_or(ItemStatus::available));
  }
  // One from the accepted case; neither the refusals nor the repeated pledge added a row.
  EXPECT_EQ(count("SELECT count(*) FROM loans"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 1);
}

TEST_F(LoanRepo, IntakeIsStampedWithTheOpenDrawerOrLeavesNothingWhenOneIsRequired) {
  setting("require_open_drawer", "true");
  // Items aren't among the tables the fixture names for clearing, so the count is compared with
  // its earlier value instead of with 0.
  const long long items_before = count("SELECT count(*) FROM items");
  // The drawer rule stops the money row, and the item, loan and event of the same intake must go
  // with it. Otherwise an item would be left in stock for a pledge that didn't happen.
  EXPECT_THROW(loan_repo::create_loan_with_item(
                   {.customer_id = customer_.id, .principal = D("50"), .description = "Drill"}),
               drawer_repo::NoOpenDrawerError);
  EXPECT_EQ(count("SELECT count(*) FROM items"), items_before);
  EXPECT_EQ(count("SELECT count(*) FROM loans"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM loan_events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);

  // The drawer belongs to another employee than the intake's fallback, employee 1, and the row is
  // stamped with it all the same.
  auto drawer = open_drawer();
  auto [loan, item] = loan_repo::create_loan_with_item(
      {.customer_id = customer_.id, .principal = D("50"), .description = "Drill"});
  EXPECT_EQ(txns(item.id).at(0).drawer_session_id, drawer.id);
}

// Handing in a session gives the intake control of the whole transaction, including what the
// caller did in it before. The probe setting makes that visible from outside. A caller must not
// count on undoing its own work after a successful intake.
TEST_F(LoanRepo, IntakeInACallersSessionCommitsItOrRollsItBack) {
  {
    db::Session s;
    s.exec("INSERT INTO settings (key, value, updated_at) VALUES ('probe', 'x', now())");
    // The test itself doesn't commit, so the probe row can outlive this block only if the intake
    // committed the session.
    loan_repo::create_loan_with_item(
        {.customer_id = customer_.id, .principal = D("5"), .description = "Lamp"}, &s);
  }
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'probe'"), 1);
  {
    db::Session s;
    s.exec("DELETE FROM settings WHERE key = 'probe'");
    // Customer 999999 doesn't exist, so the intake fails. The DELETE before it must be undone too,
    // which leaves the probe row in place.
    EXPECT_ANY_THROW(loan_repo::create_loan_with_item(
        {.customer_id = 999999, .principal = D("5"), .description = "Lamp"}, &s));
  }
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'probe'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM loans"), 1);
}

// ---- payments and waivers

TEST_F(LoanRepo, PrincipalPaymentCollectsTheCatchUpOnTop) {
  // 200.00 at 3 %, no storage, two periods owed.
  Loan l = loan({.principal = D("200.00"),
                 .interest_rate = D("0.03"),
                 .storage_fee = D("0.00"),
                 .opened_at = utc_now() - days(65),
                 .due_at = utc_now() - days(35)});
  // The 50.00 goes to principal in full. The catch-up comes on top: two periods at 200.00 x 3 % =
  // 6.00 make 12.00, so 62.00 changes hands in two rows.
  auto paid = loan_repo::make_payment(l.id, D("50.00"));
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->amount_paid, D("50.00"));
  // Two periods charged, two periods moved; the period now in force is owed
  // on the new balance.
  EXPECT_EQ(paid->due_at, l.due_at + days(60));
  EXPECT_EQ(loan_repo::interest_months_owed(*paid), 1);
  // 150.00 x 3 % = 4.50, with no storage on this loan.
  EXPECT_EQ(loan_repo::amount_to_current(*paid), D("4.50"));
  auto ev = events(l.id);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payment_type, "interest");
  EXPECT_EQ(ev[0].amount, D("12.00"));
  EXPECT_EQ(ev[0].notes, "Interest + storage payment $12.00 (2 months, with principal paydown). "
                         "Extended to " + to_iso(utc_date(paid->due_at)) + ".");
  EXPECT_EQ(ev[1].payment_type, "principal");
  EXPECT_EQ(ev[1].notes, "Principal payment $50.00. Remaining balance: $150.00.");
  // Each event has its own money row, in the same order, so interest and principal can be told
  // apart in the transactions as well.
  auto rows = txns(l.item_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].amount, D("12.00"));
  EXPECT_EQ(rows[1].amount, D("50.00"));
  EXPECT_EQ(rows[1].type, TransactionType::payment);
  EXPECT_EQ(rows[1].notes, "Loan #" + std::to_string(l.id) +
                               " principal payment \xE2\x80\x94 Principal payment $50.00. "
                               "Remaining balance: $150.00.");
}

// 250.00 offered on a balance of 100.00 is cut to 100.00. The rest is not recorded anywhere.
TEST_F(LoanRepo, PrincipalPaymentNeverPaysMoreThanTheBalance) {
  Loan l = loan_due_in(days(40));  // paid ahead: no catch-up
  auto p = loan_repo::make_payment(l.id, D("250.00"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->amount_paid, D("100.00"));
  // Paying the whole principal doesn't close the loan; redemption is a separate step that also
  // returns the item.
  EXPECT_EQ(p->status, LoanStatus::open);
  EXPECT_EQ(p->due_at, l.due_at);
  EXPECT_EQ(events(l.id).at(0).notes, "Principal payment $100.00. Remaining balance: $0.00.");
  // A single row, for the principal: with no period owed there is no interest row beside it.
  EXPECT_EQ(txns(l.item_id).size(), 1u);
}

TEST_F(LoanRepo, InterestPaymentBuysWholePeriodsOnly) {
  // Period charge 9.00: interest 6.00 on 200.00 plus 3.00 storage.
  struct Case {
    const char* amount;
    int periods;          // 0: refused
    const char* refusal;  // the message of a refusal
  };
  // A refusal names the whole months on either side of the amount: 22.50 / 9.00 = 2.5, so it
  // offers 18.00 and 27.00. 117.00 is exactly 13 months and is refused by the limit of 12 instead.
  // 1e40 fits no integer type and must still get the same plain answer.
  const Case cases[] = {
      {"9.00", 1, nullptr},
      {"27.00", 3, nullptr},
      {"108.00", 12, nullptr},
      {"4.00", 0,
       "An interest payment must cover at least one month's interest and storage ($9.00)."},
      {"22.50", 0,
       "Interest is paid in whole months of $9.00: $18.00 pays 2 months, $27.00 pays 3 months."},
      {"9.01", 0,
       "Interest is paid in whole months of $9.00: $9.00 pays 1 month, $18.00 pays 2 months."},
      {"107.99", 0,
       "Interest is paid in whole months of $9.00: $99.00 pays 11 months, $108.00 pays 12 months."},
      {"117.00", 0,
       "One interest payment buys at most 12 months: the most it can take is $108.00."},
      {"1000000", 0,
       "One interest payment buys at most 12 months: the most it can take is $108.00."},
      {"99999999.99", 0,
       "One interest payment buys at most 12 months: the most it can take is $108.00."},
      {"1e40", 0, "One interest payment buys at most 12 months: the most it can take is $108.00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // A new loan for each case, due in 5 days. Its current period is still open to payment, and
    // from there one payment may run up to 12 periods ahead.
    Loan l = loan_due_in(days(5), "200.00");
    if (c.periods) {
      auto p = loan_repo::make_payment(l.id, D(c.amount), "interest");
      ASSERT_TRUE(p);
      // For 27.00 this is three periods, so 90 days from the old due date.
      EXPECT_EQ(p->due_at, l.due_at + days(30 * c.periods));
      // Interest doesn't count toward amount_paid, which holds principal alone.
      EXPECT_EQ(p->amount_paid, D("0.00"));
      EXPECT_EQ(events(l.id).at(0).amount, D(c.amount));
      continue;
    }
    try {
      loan_repo::make_payment(l.id, D(c.amount), "interest");
      ADD_FAILURE() << "taken";
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    // A refused payment must leave the due date, the events and the money rows untouched.
    EXPECT_EQ(reread(l.id).due_at, l.due_at);
    EXPECT_TRUE(events(l.id).empty());
    EXPECT_TRUE(txns(l.item_id).empty());
  }
  // Nothing is charged per period: any amount would be kept for nothing.
  Loan zero = loan({.principal = D("10.00"),
                    .storage_fee = D("0.00"),
                    .opened_at = utc_now(),
                    .due_at = utc_now() + days(1),
                    .amount_paid = D("10.00")});
  // The balance is 10.00 - 10.00 = 0.00, and the floor that raises the interest of small loans
  // doesn't bring a charge back.
  EXPECT_THROW(loan_repo::make_payment(zero.id, D("50"), "interest"), DomainError);
  EXPECT_EQ(reread(zero.id).due_at, zero.due_at);
}

// Refusals come in two forms. A request that makes no sense for the loan returns nullopt; one the
// clerk needs explained throws a DomainError with the text to show. Callers have to handle both.
TEST_F(LoanRepo, PaymentRefusals) {
  Loan ahead = loan_due_in(days(45));
  Loan closed = loan({.principal = D("10"), .due_at = utc_now(), .status = LoanStatus::redeemed});
  EXPECT_EQ(loan_repo::make_payment(ahead.id, D("0")), std::nullopt);
  EXPECT_EQ(loan_repo::make_payment(ahead.id, D("-5")), std::nullopt);
  // "fees" is not a kind of payment the repository knows.
  EXPECT_EQ(loan_repo::make_payment(ahead.id, D("5"), "fees"), std::nullopt);
  EXPECT_EQ(loan_repo::make_payment(closed.id, D("5")), std::nullopt);
  EXPECT_EQ(loan_repo::make_payment(424242, D("5")), std::nullopt);
  try {
    // With 45 days left before the due date the next period hasn't begun, so no interest can be
    // taken yet.
    loan_repo::make_payment(ahead.id, D("6"), "interest");
    ADD_FAILURE() << "an interest payment in advance went through";
  } catch (const DomainError& e) {
    EXPECT_THAT(std::string(e.what()),
                ::testing::StartsWith("This loan is already current through "));
    EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("(MCL 446.209)"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM loan_events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
}

TEST_F(LoanRepo, WaiverForgivesAtMostThePeriodsOwed) {
  auto boss = employee("Max", "Manager", EmployeeRole::manager);
  Loan l = loan_due_in(-days(31));  // two periods owed
  // Five periods are asked for and two are owed, so two are forgiven: the due date moves 60 days,
  // from 31 days ago to 29 days ahead.
  auto w = loan_repo::waive_interest_month(l.id, boss.id, 5, "hardship");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->due_at, l.due_at + days(60));
  auto ev = events(l.id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_type, db::LoanEventType::waived);
  // 2 x 3.00 interest. The 3.00 storage of each period is left out of the figure, although the due
  // date moves past both periods.
  EXPECT_EQ(ev[0].amount, D("6.00"));  // interest only, no storage
  EXPECT_EQ(ev[0].payment_type, std::nullopt);
  EXPECT_EQ(ev[0].notes, "Interest waived $6.00 (2 months) \xE2\x80\x94 shop write-off. Extended to " +
                             to_iso(utc_date(w->due_at)) + ". Reason: hardship");
  auto rows = txns(l.item_id);
  ASSERT_EQ(rows.size(), 1u);
  // The waiver is booked as a write-off with tender "other", under the manager who granted it, so
  // it can be told from money taken in.
  EXPECT_EQ(rows[0].type, TransactionType::writeoff);
  EXPECT_EQ(rows[0].tender_type, TenderType::other);
  EXPECT_EQ(rows[0].employee_id, boss.id);

  // Zero periods is a request without meaning and returns nullopt, while a loan with nothing owed,
  // below, throws with an explanation.
  EXPECT_EQ(loan_repo::waive_interest_month(l.id, boss.id, 0), std::nullopt);
  Loan ahead = loan_due_in(days(40));
  try {
    loan_repo::waive_interest_month(ahead.id, boss.id, 1);
    ADD_FAILURE() << "a waiver on a loan paid ahead went through";
  } catch (const DomainError& e) {
    EXPECT_THAT(std::string(e.what()),
                ::testing::StartsWith("There's no interest owed on this loan to waive"));
  }
  EXPECT_TRUE(events(ahead.id).empty());
}

// ---- renewal and redemption

TEST_F(LoanRepo, RenewalChargesOnePeriodOnce) {
  // Three periods are owed, but a renewal charges one: 100.00 x 3 % + 3.00 = 6.00.
  Loan l = loan_due_in(-days(61));  // three periods owed
  auto r = loan_repo::renew_loan(l.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, LoanStatus::renewed);
  EXPECT_EQ(r->renewal_count, 1);
  // Counted from the old due date, so the loan is still 31 days past due and owes two more
  // periods.
  EXPECT_EQ(r->due_at, l.due_at + days(30));
  EXPECT_EQ(loan_repo::interest_months_owed(*r), 2);
  auto ev = events(l.id);
  EXPECT_EQ(ev.at(0).amount, D("6.00"));
  EXPECT_EQ(ev.at(0).notes, "Renewal #1. Interest + storage paid: $6.00. New due date: " +
                                to_iso(utc_date(r->due_at)) + ".");
  auto rows = txns(l.item_id);
  EXPECT_EQ(rows.at(0).type, TransactionType::renewal);
  EXPECT_EQ(rows.at(0).employee_id, 1);
  // A loan can't be renewed from the renewed status, and the refused second call must not add an
  // event.
  EXPECT_EQ(loan_repo::renew_loan(l.id), std::nullopt);  // renewed already
  EXPECT_EQ(events(l.id).size(), 1u);

  // A small loan pays the interest floor.
  Loan small = loan_due_in(days(1), "10.00");
  // 10.00 x 3 % is 0.30, which the floor raises to 0.50; with 3.00 storage that makes 3.50.
  EXPECT_EQ(events(loan_repo::renew_loan(small.id)->id).at(0).amount, D("3.50"));
}

TEST_F(LoanRepo, RedemptionCollectsEverythingOwedAndReturnsTheItem) {
  Loan l = loan_due_in(-days(31));
  {
    // Written directly, so the loan is renewed and part paid without any events. The commit has to
    // come before the redemption, which uses a session of its own and would otherwise wait on this
    // one's row lock.
    db::Session s;
    s.exec("UPDATE loans SET status = 'renewed', amount_paid = 40 WHERE id = $1", l.id);
    s.commit();
  }
  auto r = loan_repo::redeem_loan(l.id, std::nullopt, TenderType::card);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, LoanStatus::redeemed);
  EXPECT_TRUE(r->redeemed_at);
  EXPECT_EQ(r->amount_paid, D("40.00"));  // left as it was
  EXPECT_EQ(events(l.id).at(0).amount, D("69.60"));  // 60.00 + 2 x (1.80 + 3.00)
  EXPECT_EQ(item_of(l).status, db::ItemStatus::returned);
  EXPECT_EQ(txns(l.item_id).at(0).tender_type, TenderType::card);
  // A redeemed loan can't be redeemed again, so the charge isn't taken twice.
  EXPECT_EQ(loan_repo::redeem_loan(l.id), std::nullopt);

  Loan ahead = loan_due_in(days(40));
  // Paid ahead, the loan owes the bare principal; no interest or storage is added.
  EXPECT_EQ(events(loan_repo::redeem_loan(ahead.id)->id).at(0).amount, D("100.00"));
}

// The loan is inserted directly, so the drawer rule is first met by the actions under test. Each
// is tried on the same loan, which works only because a refusal changes nothing.
TEST_F(LoanRepo, MoneyRowsAreRefusedWithoutAnOpenDrawerAndNothingIsKept) {
  setting("require_open_drawer", "true");
  Loan l = loan_due_in(-days(31));
  EXPECT_THROW(loan_repo::redeem_loan(l.id), drawer_repo::NoOpenDrawerError);
  EXPECT_THROW(loan_repo::make_payment(l.id, D("10")), drawer_repo::NoOpenDrawerError);
  // A buy-out pays cash to the customer, so it needs a drawer just as money coming in does.
  EXPECT_THROW(loan_repo::surrender_loan(l.id, "buyout", D("40")), drawer_repo::NoOpenDrawerError);
  EXPECT_EQ(reread(l.id).status, LoanStatus::open);
  EXPECT_EQ(reread(l.id).due_at, l.due_at);
  EXPECT_EQ(item_of(l).status, db::ItemStatus::in_loan);
  EXPECT_EQ(count("SELECT count(*) FROM loan_events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
}

// Two clerks redeeming, or paying on, the same loan at once: the second waits
// for the first and then sees the loan as the first left it.
TEST_F(LoanRepo, ConcurrentActionsOnOneLoanDoNotBothPass) {
  // Each thread writes its own result, and both are read after the joins, so the results need no
  // lock. An exception that escaped a thread would end the whole process instead of failing this
  // test.
  Loan l = loan_due_in(days(40));
  std::optional<Loan> a, b;
  std::thread t1([&] { a = loan_repo::redeem_loan(l.id); });
  std::thread t2([&] { b = loan_repo::redeem_loan(l.id); });
  t1.join();
  t2.join();
  // Exactly one succeeds; which one is left open, since the threads may run in either order.
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM transactions WHERE type = 'redemption'"), 1);

  Loan m = loan_due_in(days(40));
  std::thread p1([&] { loan_repo::make_payment(m.id, D("70")); });
  std::thread p2([&] { loan_repo::make_payment(m.id, D("70")); });
  p1.join();
  p2.join();
  // The second payment finds 30.00 left and is cut to that, so the rows add up to 70 + 30 = 100.
  // Had both read the balance first, they would have added up to 140.
  EXPECT_EQ(reread(m.id).amount_paid, D("100.00"));
  // The cast turns the decimal sum into an integer, which the count helper can read.
  EXPECT_EQ(count("SELECT sum(amount)::bigint FROM transactions WHERE type = 'payment'"), 100);
}

// ---- forfeiture and surrender

TEST_F(LoanRepo, ForfeitureMovesThePledgeIntoStockUnderTheResaleHold) {
  // Opened 10:30 on 15 January of a leap year: held until 14 April.
  Loan l = loan({.principal = D("100.00"),
                 .opened_at = at("2024-01-15T10:30:00"),
                 .due_at = utc_now() + days(20),  // not yet due
                 .amount_paid = D("40.00")});
  // The due date is no bar here: the repository forfeits a loan that still has 20 days to run.
  auto f = loan_repo::forfeit_loan(l.id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, LoanStatus::forfeited);
  EXPECT_TRUE(f->forfeited_at);
  EXPECT_EQ(f->amount_paid, D("40.00"));
  auto it = item_of(l);
  EXPECT_EQ(it.status, db::ItemStatus::forfeited);
  // The full principal lent, not the 60.00 still unpaid.
  EXPECT_EQ(it.cost_basis, D("100.00"));
  // 90 days from the opening, time of day kept: 16 left in January, 29 in February, 31 in March
  // and 14 in April.
  EXPECT_EQ(it.resale_hold_until, at("2024-04-14T10:30:00"));
  auto ev = events(l.id);
  // No money moves, so the event has no amount and no transaction is written.
  EXPECT_EQ(ev.at(0).amount, std::nullopt);
  EXPECT_EQ(ev.at(0).notes, "Loan forfeited. Item transferred to shop inventory.");
  EXPECT_TRUE(txns(l.item_id).empty());
  // Once forfeited, a loan can be neither forfeited again nor surrendered.
  EXPECT_EQ(loan_repo::forfeit_loan(l.id), std::nullopt);
  EXPECT_EQ(loan_repo::surrender_loan(l.id), std::nullopt);
}

// Surrender ends in the same place as forfeiture but may pay the customer. What is paid is added
// to the item's cost: 100.00 + 40.00 = 140.00.
TEST_F(LoanRepo, SurrenderModes) {
  struct Case {
    const char* mode;
    std::optional<Decimal> payout;
    const char* detail;
    const char* cost_basis;
    bool pays;
  };
  // A payout given with "pure" is ignored. In a buy-out, zero and negative amounts are both noted
  // as $0.00 and pay nothing. The mode is matched by exact case, so "Buyout" is handled as a pure
  // surrender.
  const Case cases[] = {
      {"pure", D("25.00"), "pure \xE2\x80\x94 debt written off", "100.00", false},
      {"buyout", D("40"), "equity buy-out $40.00", "140.00", true},
      {"buyout", D("0"), "equity buy-out $0.00", "100.00", false},
      {"buyout", D("-3"), "equity buy-out $0.00", "100.00", false},
      {"Buyout", D("40"), "pure \xE2\x80\x94 debt written off", "100.00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.payout->to_plain());
    Loan l = loan({.principal = D("100.00"),
                   .opened_at = at("2023-01-15T10:30:00"),
                   .due_at = utc_now(),
                   .status = LoanStatus::renewed});
    auto s = loan_repo::surrender_loan(l.id, c.mode, c.payout, std::nullopt, TenderType::check);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, LoanStatus::forfeited);
    auto ev = events(l.id).at(0);
    EXPECT_EQ(ev.notes, std::string("Loan voluntarily surrendered by customer (") + c.detail +
                            "). Item to shop inventory.");
    // The event carries an amount only when cash was paid; a payout of 0 is stored as null, not as
    // 0.00.
    EXPECT_EQ(ev.amount, c.pays ? c.payout : std::nullopt);
    auto it = item_of(l);
    EXPECT_EQ(it.cost_basis, D(c.cost_basis));
    // Also 90 days from the opening, one calendar day later than in a leap year because February
    // is shorter.
    EXPECT_EQ(it.resale_hold_until, at("2023-04-15T10:30:00"));
    auto rows = txns(l.item_id);
    // Stops the test on a wrong count, so that rows[0] below isn't read from an empty list.
    ASSERT_EQ(rows.size(), c.pays ? 1u : 0u);
    if (c.pays) {
      // The payout is booked as a purchase, since the shop is buying the customer's share of the
      // item.
      EXPECT_EQ(rows[0].type, TransactionType::buy);
      EXPECT_EQ(rows[0].amount, D("40.00"));
      EXPECT_EQ(rows[0].employee_id, 1);
      EXPECT_EQ(rows[0].tender_type, TenderType::check);
      EXPECT_EQ(rows[0].notes, "Surrender equity buy-out for loan #" + std::to_string(l.id));
    }
  }
}

// ---- look-ups

TEST_F(LoanRepo, OverdueListHoldsOutstandingLoansPastTheirDueTime) {
  Loan two_days = loan_due_in(-days(2));
  // One second past due is enough; there are no days of grace.
  Loan moment = loan_due_in(-std::chrono::seconds(1));
  Loan later = loan_due_in(days(3));
  Loan renewed = loan({.principal = D("5"), .due_at = utc_now() - days(90),
                       .status = LoanStatus::renewed});
  loan({.principal = D("5"), .due_at = utc_now() - days(90), .status = LoanStatus::redeemed});
  std::vector<long long> ids;
  for (const Loan& l : loan_repo::list_overdue_loans()) ids.push_back(l.id);
  // Earliest due date first, which differs from the order of the ids. The redeemed loan is as late
  // as the renewed one but is no longer outstanding.
  EXPECT_EQ(ids, (std::vector<long long>{renewed.id, two_days.id, moment.id}));
  // The two renewed and overdue kinds count as open here too: the three above plus the one not yet
  // due, which comes last by due date.
  EXPECT_EQ(loan_repo::list_open_loans().size(), 4u);
  EXPECT_EQ(loan_repo::list_open_loans().back().id, later.id);
  // An unknown loan gives an empty history and an empty optional, not an exception.
  EXPECT_TRUE(loan_repo::get_loan_history(424242).empty());
  EXPECT_EQ(loan_repo::get_loan_by_id(424242), std::nullopt);
}

// ---- loan numbers

TEST_F(LoanRepo, LoanNumbersRestartOnlyAboveTheHighestLoan) {
  for (int i = 0; i < 3; ++i) loan_due_in(days(30));
  auto st = loan_number_repo::loan_number_status();
  // Expecting 3 relies on the set-up having restarted the loan ids at 1.
  EXPECT_EQ(st.max_loan_id, 3);
  EXPECT_EQ(st.next_loan_number, 4);
  EXPECT_EQ(st.loan_count, 3);
  // 3 is the highest loan itself and 2 lies below it; both are refused with the same text, which
  // names the highest loan and the first number allowed.
  for (long long bad : {3LL, 2LL}) {
    try {
      loan_number_repo::set_next_loan_number(bad);
      ADD_FAILURE() << bad;
    } catch (const DomainError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Loan #3 already exists \xE2\x80\x94 the next number must be above it, or new "
                "loans would reuse an existing number. Try 4 or higher.");
    }
  }
  EXPECT_EQ(loan_number_repo::set_next_loan_number(1524).next_loan_number, 1524);
  // The loan is inserted straight into the table, so the new number comes from the database and
  // also holds for inserts that bypass the repository.
  EXPECT_EQ(loan_due_in(days(30)).id, 1524);
  // Moving back into a gap above the highest loan is allowed.
  EXPECT_EQ(loan_number_repo::set_next_loan_number(1525).next_loan_number, 1525);
}

}  // namespace
}  // namespace corvance
