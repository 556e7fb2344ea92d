/*
 * Clears the shop's tables before each test and writes a fixed set of rows for the reports to
 * read. The builders turn text amounts into Decimal and text times into timestamps, but derive no
 * row from another: a transaction and the loan event, layaway payment or store credit entry that
 * goes with it come from separate calls, kept in step by hand. build() follows the order in which
 * rows need each other's ids: people and registers, items, drawer sessions, loans and layaways,
 * then transactions. Changing one amount can therefore upset a drawer's expected cash, a loan's
 * amount paid and the figures tests expect.
 */
#pragma once
// One shop month for the report tests: March 2025, whose 14th is a busy day
// (sales, a card sale with the tax absorbed, a store-credit sale, refunds of
// a sale and of a layaway payment, a buy, a pawn, interest and principal
// payments, a renewal, a redemption, a forfeiture, layaway payments and a
// pick-up, store credit spent and issued) spread over three drawer sessions
// and one transaction without a session; other days add large cash receipts
// (a two-line ticket to the walk-in customer among them) and the month's
// first and last seconds.
//
// The figures the tests expect are worked out by hand from these rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/decimal.h"
#include "db/schema.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::reports_test {

using db::LoanEventType;
using db::TenderType;
using db::TransactionType;
using Json = nlohmann::ordered_json;
using testing::at;
using testing::day;

// What a transaction row carries beyond type, amount, time and parties.
struct Sale {
  // The fields are set by designated initializers, which C++ requires in declaration order, so
  // moving a field breaks calls such as {.tax = "7.00", .quantity = 2}. Left empty, the tax is
  // stored as absent, not as 0.00.
  std::optional<std::string> tax = std::nullopt;
  int quantity = 1;
  // With eaten set, the amount still contains the tax: the card sale is stored as 53.00 with 3.00
  // of tax, leaving 50.00.
  bool eaten = false, exempt = false;
  std::optional<std::string> exempt_reason = std::nullopt;
  // Id of the transaction that a refund reverses, so that one has to be inserted first.
  std::optional<long long> original = std::nullopt;
  // Lines that carry the same value belong to one ticket.
  std::optional<std::string> ticket = std::nullopt;
};

// Each test gets a new fixture object and a newly written month, so a test may add or change rows
// without affecting the next one's figures.
class ShopMonth : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so without this check the code
    // below would go on to the database.
    if (IsSkipped()) return;
    // Tables are named with referring rows ahead of the rows they refer to: payments before
    // layaways, events before loans, and customers and items last.
    start_clean(
        "layaway_payments, layaways, store_credit_entries, loan_events, loans, transactions, "
        "drawer_events, cash_drawer_sessions, registers, customers, items",
        {"sales_tax_rate", "acct_cash", "acct_card_clearing", "acct_inventory",
         "acct_loans_receivable", "acct_sales_income", "acct_cogs", "acct_sales_tax_payable",
         "acct_finance_income", "acct_layaway_deposits", "acct_store_credit",
         "acct_store_credit_expense"});
    build();
  }

  // ---- row builders (direct inserts through the schema's insert helpers)

  db::Transaction txn(TransactionType type, const std::string& amount, const std::string& when,
                      long long customer_id, long long item_id, std::optional<long long> session,
                      TenderType tender = TenderType::cash, const Sale& extra = {}) {
    // The amount is stored as given, and it is positive throughout build(), for money paid out as
    // well. Direction comes from the type: a buy of 40.00 and a sale of 40.00 differ only there.
    db::Session s;
    std::optional<Decimal> tax;
    if (extra.tax) tax = Decimal(*extra.tax);
    auto row = db::insert(s, db::Transaction{.type = type,
                                             .customer_id = customer_id,
                                             .item_id = item_id,
                                             .employee_id = clerk.id,
                                             .amount = Decimal(amount),
                                             .tender_type = tender,
                                             .drawer_session_id = session,
                                             .ticket_id = extra.ticket,
                                             .tax_amount = tax,
                                             .tax_eaten = extra.eaten,
                                             .tax_exempt = extra.exempt,
                                             .tax_exempt_reason = extra.exempt_reason,
                                             .quantity = extra.quantity,
                                             .original_transaction_id = extra.original,
                                             .created_at = at(when)});
    // Without the commit the row would be lost when the session ends. The returned row supplies
    // the id that refunds and store credit entries refer to.
    s.commit();
    return row;
  }

  // An item without a cost keeps an empty cost basis, which is not the same as a cost of 0.00.
  db::Item goods(const std::string& description, std::optional<std::string> cost = std::nullopt) {
    std::optional<Decimal> c;
    if (cost) c = Decimal(*cost);
    return item(db::Item{.description = description, .cost_basis = c});
  }

  // Each call also creates its own pledged item, which build() reaches through the loan's item_id.
  // The paid figure is stored as passed, not summed from events, so it has to agree with the
  // payments written later.
  db::Loan loan(long long customer_id, const std::string& principal, const std::string& paid,
                db::LoanStatus status, Timestamp opened, Timestamp due) {
    return testing::committed(db::Loan{.customer_id = customer_id,
                                       .item_id = goods("Pledge").id,
                                       .principal = Decimal(principal),
                                       .opened_at = opened,
                                       .due_at = due,
                                       .status = status,
                                       .amount_paid = Decimal(paid)});
  }

  // payment_type comes before notes here, the reverse of the row's field order. Both are optional
  // strings, so swapped arguments would still compile. An absent payment type and an empty one are
  // stored as different values.
  static void loan_event(long long loan_id, LoanEventType type, std::optional<std::string> amount,
                         const std::string& when, std::optional<std::string> payment_type = std::nullopt,
                         std::optional<std::string> notes = std::nullopt) {
    std::optional<Decimal> a;
    if (amount) a = Decimal(*amount);
    testing::committed(db::LoanEvent{.loan_id = loan_id,
                                     .event_type = type,
                                     .amount = a,
                                     .occurred_at = at(when),
                                     .notes = std::move(notes),
                                     .payment_type = std::move(payment_type)});
  }

  // The amount is signed: money given back is a negative row, where the matching refund
  // transaction is positive.
  void layaway_payment(long long layaway_id, const std::string& amount, const std::string& when) {
    testing::committed(db::LayawayPayment{.layaway_id = layaway_id,
                                          .employee_id = clerk.id,
                                          .amount = Decimal(amount),
                                          .paid_at = at(when)});
  }

  // Signed as well: credit spent is negative and credit issued positive. Alice's -30.00 and 30.00
  // on the 14th leave her at zero.
  static void store_credit(long long customer_id, const std::string& amount, const std::string& reason,
                           long long transaction_id, const std::string& when) {
    testing::committed(db::StoreCreditEntry{.customer_id = customer_id,
                                            .amount = Decimal(amount),
                                            .reason = reason,
                                            .transaction_id = transaction_id,
                                            .created_at = at(when)});
  }

  // Each optional is stored independently, so a session can be closed with an expected amount but
  // no count. The expected amount is not computed here and must match the session's cash rows. For
  // the first Front session: 100.00 opening + 107.00 sale - 40.00 buy - 100.00 pawn + 85.00
  // redemption - 107.00 refund = 45.00. The card sale and the forfeiture move no cash.
  db::CashDrawerSession drawer(std::optional<long long> register_id, const std::string& opening,
                               const std::string& opened, std::optional<std::string> closed = std::nullopt,
                               std::optional<std::string> expected = std::nullopt,
                               std::optional<std::string> counted = std::nullopt) {
    db::CashDrawerSession row{.register_id = register_id,
                              .employee_id = clerk.id,
                              .opened_at = at(opened),
                              .opening_amount = Decimal(opening)};
    if (closed) row.closed_at = at(*closed);
    if (expected) row.expected_amount = Decimal(*expected);
    if (counted) row.closing_amount = Decimal(*counted);
    return testing::committed(row);
  }

  // ---- the month

  void build() {
    // The clerk has to exist first, because txn(), layaway_payment() and drawer() all read
    // clerk.id.
    clerk = employee("Cal", "Clerk");
    alice = customer(db::Customer{.first_name = "Alice",
                                  .last_name = "Archer",
                                  .address = "1 Main St",
                                  .city = "Lansing",
                                  .zip_code = "48901",
                                  .id_type = db::IDType::drivers_license,
                                  .id_number = "D123"});
    // Bob has no address or identity document, unlike Alice. The comma in his last name is part of
    // the data, so comma-separated output must quote it to keep its columns in place.
    bob = customer(db::Customer{.first_name = "Bob", .last_name = "Jones, Jr."});
    walkin = customer(db::Customer{.first_name = "Walk-in", .last_name = "Customer", .is_system = true});

    front = testing::committed(db::Register{.name = "Front"});
    // Inactive, yet two sessions of the 14th belong to it; a report restricted to active registers
    // would lose them.
    back = testing::committed(db::Register{.name = "Back", .active = false});
    testing::committed(db::Register{.name = "Spare"});  // no session: no row

    const auto ring = goods("Gold ring", "30.00");
    const auto watch = goods("Watch", "60.00");
    const auto tv = goods("TV");  // no cost basis
    const auto chain = goods("Chain");
    const auto guitar = goods("Guitar", "150.00");
    const auto banjo = goods("Banjo", "80.00");
    const auto bar = goods("Gold bar", "4000.00");
    const auto coins = goods("Coin set", "3000.00");
    const auto diamond = goods("Diamond", "9000.00");
    const auto misc = goods("Odds and ends");

    // Drawer sessions of the 14th: Front counted 0.50 short; Back still
    // open with a pay-out; Back's late shift runs past midnight and was
    // closed without a count; one session with no register, counted even.
    const auto a = drawer(front.id, "100.00", "2025-03-14T08:00:00", "2025-03-14T20:00:00", "45.00", "44.50");
    // Closing time, expected amount and count all stay empty. Its cash rows come to 50.00 opening
    // + 60.00 loan payments + 50.00 layaway - 20.00 refund - 10.00 pay-out = 130.00.
    const auto b = drawer(back.id, "50.00", "2025-03-14T09:00:00");
    // The 85.00 is the 75.00 opening plus the 10.00 sale rung at 00:10 on the 15th, so that sale
    // belongs to a session opened the day before.
    const auto c = drawer(back.id, "75.00", "2025-03-14T23:50:00", "2025-03-15T06:00:00", "85.00");
    const auto d = drawer(std::nullopt, "20.00", "2025-03-14T07:00:00", "2025-03-14T21:00:00", "20.00", "20.00");
    testing::committed(db::DrawerEvent{.session_id = b.id,
                                       .event_type = db::DrawerEventType::pay_out,
                                       .amount = Decimal("10.00")});

    // Loans: L1 open (payments), L2 opened today, L3 renewed, L4 redeemed
    // (principal 100, 30 paid down), L5 forfeited.
    const Timestamp opened = at("2025-02-01T10:00:00"), due = at("2025-04-13T10:00:00");
    // The 42.00 paid equals the 40.00 and 2.00 payments below; the 13.00 and 5.00 payments are not
    // in it.
    const auto l1 = loan(alice.id, "200.00", "42.00", db::LoanStatus::open, opened, due);
    const auto l2 = loan(alice.id, "100.00", "0.00", db::LoanStatus::open, at("2025-03-14T12:00:00"), due);
    const auto l3 = loan(bob.id, "300.00", "0.00", db::LoanStatus::renewed, opened, due);
    // With 30.00 of the 100.00 paid, 70.00 of principal is left, so the 85.00 redemption holds
    // 15.00 beyond principal.
    const auto l4 = loan(bob.id, "100.00", "30.00", db::LoanStatus::redeemed, opened, due);
    const auto l5 = loan(bob.id, "70.00", "0.00", db::LoanStatus::forfeited, opened, due);

    // Layaways: Y1 on the banjo takes a payment and gives 20 back; Y2 on the
    // guitar is picked up today; Y3 is paid off but still waiting.
    const auto y1 = testing::committed(db::Layaway{.customer_id = bob.id, .item_id = banjo.id,
                                                   .employee_id = clerk.id, .total_price = Decimal("400.00"),
                                                   .status = db::LayawayStatus::partially_paid});
    // This layaway and the next have no payment rows, so their prices never show up in sums over
    // layaway payments.
    testing::committed(db::Layaway{.customer_id = alice.id, .item_id = guitar.id, .employee_id = clerk.id,
                                   .total_price = Decimal("200.00"), .status = db::LayawayStatus::picked_up,
                                   .picked_up_at = at("2025-03-14T17:30:00")});
    testing::committed(db::Layaway{.customer_id = alice.id, .item_id = banjo.id, .employee_id = clerk.id,
                                   .total_price = Decimal("90.00"), .status = db::LayawayStatus::fully_paid,
                                   .completed_at = at("2025-03-14T17:00:00")});

    // ---- the 14th
    const auto t1 = txn(TransactionType::sale, "107.00", "2025-03-14T10:00:00", alice.id, ring.id, a.id,
                        TenderType::cash, {.tax = "7.00", .quantity = 2});
    txn(TransactionType::sale, "53.00", "2025-03-14T10:30:00", bob.id, watch.id, a.id, TenderType::card,
        {.tax = "3.00", .eaten = true});
    const auto t3 = txn(TransactionType::sale, "30.00", "2025-03-14T11:00:00", alice.id, tv.id, b.id,
                        TenderType::store_credit, {.exempt = true, .exempt_reason = "Resale certificate"});
    store_credit(alice.id, "-30.00", "sale", t3.id, "2025-03-14T11:00:00");
    txn(TransactionType::buy, "40.00", "2025-03-14T11:30:00", bob.id, chain.id, a.id);
    txn(TransactionType::pawn, "100.00", "2025-03-14T12:00:00", alice.id, l2.item_id, a.id);
    loan_event(l2.id, LoanEventType::opened, "100.00", "2025-03-14T12:00:00");
    txn(TransactionType::payment, "13.00", "2025-03-14T12:30:00", alice.id, l1.item_id, b.id);
    // The four payments vary how their kind can be told. Here the type says interest while the
    // note mentions principal; the second has no type, only a note; the third is typed principal
    // with a note starting "Interest"; the last has an empty type and a lower-case note.
    loan_event(l1.id, LoanEventType::payment, "13.00", "2025-03-14T12:30:00", "interest", "Principal note ignored");
    txn(TransactionType::payment, "5.00", "2025-03-14T12:31:00", alice.id, l1.item_id, b.id);
    loan_event(l1.id, LoanEventType::payment, "5.00", "2025-03-14T12:31:00", std::nullopt, "Interest + storage");
    txn(TransactionType::payment, "40.00", "2025-03-14T12:35:00", alice.id, l1.item_id, b.id);
    loan_event(l1.id, LoanEventType::payment, "40.00", "2025-03-14T12:35:00", "principal", "Interest? no");
    txn(TransactionType::payment, "2.00", "2025-03-14T12:36:00", alice.id, l1.item_id, b.id);
    loan_event(l1.id, LoanEventType::payment, "2.00", "2025-03-14T12:36:00", "", "interest, lower case");
    // No drawer session, so the 25.00 counts among the day's transactions but in no drawer's cash.
    txn(TransactionType::renewal, "25.00", "2025-03-14T13:00:00", bob.id, l3.item_id, std::nullopt);
    loan_event(l3.id, LoanEventType::renewed, "25.00", "2025-03-14T13:00:00");
    txn(TransactionType::redemption, "85.00", "2025-03-14T14:00:00", bob.id, l4.item_id, a.id);
    loan_event(l4.id, LoanEventType::redeemed, "85.00", "2025-03-14T14:00:00");
    const auto t11 = txn(TransactionType::layaway, "50.00", "2025-03-14T14:30:00", bob.id, banjo.id, b.id);
    layaway_payment(y1.id, "50.00", "2025-03-14T14:30:00");
    // Repeats the sale's full amount, tax and quantity, so the two cancel out within the day.
    txn(TransactionType::refund, "107.00", "2025-03-14T15:00:00", alice.id, ring.id, a.id, TenderType::cash,
        {.tax = "7.00", .quantity = 2, .original = t1.id});
    txn(TransactionType::refund, "20.00", "2025-03-14T16:00:00", bob.id, banjo.id, b.id, TenderType::cash,
        {.original = t11.id});
    layaway_payment(y1.id, "-20.00", "2025-03-14T16:00:00");
    txn(TransactionType::forfeiture, "70.00", "2025-03-14T16:30:00", bob.id, l5.item_id, a.id);
    loan_event(l5.id, LoanEventType::forfeited, "70.00", "2025-03-14T16:30:00");
    const auto t14 = txn(TransactionType::refund, "30.00", "2025-03-14T17:00:00", alice.id, tv.id, b.id,
                         TenderType::store_credit, {.original = t3.id});
    store_credit(alice.id, "30.00", "refund", t14.id, "2025-03-14T17:00:00");

    // ---- the rest of the month
    txn(TransactionType::sale, "0.20", "2025-03-01T00:00:00", walkin.id, misc.id, std::nullopt);
    txn(TransactionType::sale, "6000.00", "2025-03-03T10:00:00", walkin.id, bar.id, std::nullopt,
        TenderType::cash, {.ticket = "0123456789abcdef0123456789abcdef"});
    // Same ticket as the line above: neither line reaches 10,000 alone, but together they make
    // 11,000.00.
    txn(TransactionType::sale, "5000.00", "2025-03-03T10:00:00", walkin.id, coins.id, std::nullopt,
        TenderType::cash, {.ticket = "0123456789abcdef0123456789abcdef"});
    // Only the transaction is written, with no layaway payment row; the 5000.00 loan payment on
    // the 20th likewise has no loan event. Over the month, totals from transactions therefore
    // differ from totals from those tables. Together the two bring Bob's cash to 11,000.00 across
    // separate days.
    txn(TransactionType::layaway, "6000.00", "2025-03-05T10:00:00", bob.id, banjo.id, std::nullopt);
    txn(TransactionType::sale, "10.00", "2025-03-15T00:10:00", walkin.id, tv.id, c.id);
    txn(TransactionType::payment, "5000.00", "2025-03-20T10:00:00", bob.id, l3.item_id, std::nullopt);
    txn(TransactionType::sale, "10500.00", "2025-03-25T10:00:00", alice.id, diamond.id, std::nullopt);
    txn(TransactionType::sale, "0.10", "2025-03-31T23:59:59", walkin.id, misc.id, std::nullopt);
    // Just outside the month.
    txn(TransactionType::sale, "999.00", "2025-02-28T23:59:59", alice.id, misc.id, std::nullopt);
    // The first second after the month, as the row above is the last one before it. A range that
    // wrongly includes either end is off by 999.00.
    txn(TransactionType::sale, "999.00", "2025-04-01T00:00:00", alice.id, misc.id, std::nullopt);
    // Opens exactly at midnight, so a range for the 14th has to exclude its upper end.
    drawer(front.id, "10.00", "2025-03-15T00:00:00");  // the next day's session
  }

  // Filled by build(), so their ids are usable only after SetUp() has run without a skip.
  db::Employee clerk;
  db::Customer alice, bob, walkin;
  db::Register front, back;
};

}  // namespace corvance::reports_test
