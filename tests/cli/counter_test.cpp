// halvek's loan, drawer, buy, sale and transaction-list commands, run as a
// process against the test database.
#include <gtest/gtest.h>

#include "cli/shop_fixture.h"
#include "db/repository/customer_repo.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/loan_repo.h"
#include "db/session.h"
#include "integrations/kitco/fetcher.h"
#include "integrations/sync/bans.h"
#include "support/taken_port.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace corvance::testing {
namespace {

using db::ItemStatus;

// Fixture these tests share: the shop setup of HalvekShop plus one customer, Pat Seller, who has
// both an ID type and an ID number, so buys and loans for him aren't refused over his record. Each
// test runs the tool with halvek(), feeding the answers to its questions as input lines, then
// checks the printed text and exit status, and reads the database to see what was or wasn't
// written.
class HalvekCounter : public HalvekShop {
 protected:
  void SetUp() override {
    HalvekShop::SetUp();
    // A skip in the base SetUp ends only that function, not this one. Without this check the
    // insert below would still run for a test that is being skipped.
    if (IsSkipped()) return;
    pat_ = customer({.first_name = "Pat", .last_name = "Seller", .id_type = db::IDType::drivers_license,
                     .id_number = "D123"});
  }
  static std::string id(long long v) { return std::to_string(v); }
  // Times as the tool prints them: stored UTC, to the minute.
  static std::string minute(const std::optional<Timestamp>& t) {
    // The first 16 characters of the ISO text are the date, a separator and hours and minutes;
    // index 10 is the separator, which becomes a space: 2024-05-01T09:30 turns into 2024-05-01
    // 09:30. The optional is read without a check, so callers must pass a time that is set.
    std::string s = to_iso(*t).substr(0, 16);
    s[10] = ' ';
    return s;
  }
  static std::string day_of(const std::optional<Timestamp>& t) { return to_iso(*t).substr(0, 10); }

  db::Customer pat_;
};

TEST_F(HalvekCounter, LoanOpenRenewRedeemAndTheirRefusals) {
  const auto ring = item({.description = "Gold ring"});
  const std::string c = id(pat_.id), i = id(ring.id);
  // The fees are asked for (Enter takes 1.00 and 0.00); a declined
  // confirmation aborts with a failure status and writes nothing.
  CliRun declined = halvek({"loan", "open", "--customer", c, "--item", i, "--principal", "100"}, "\n\n\n");
  // The third empty line answers the [y/N] question, where Enter means no.
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(has(declined.err, "Aborted!"));
  EXPECT_EQ(rows("loans"), 0);

  // The same command with a y in third place. The two empty lines before it still take the default
  // fees, which is what the stored 1.00 and 0.00 are checked against.
  CliRun open = halvek({"loan", "open", "--customer", c, "--item", i, "--principal", "100"}, "\n\ny\n");
  ASSERT_EQ(open.status, 0) << open.out << open.err;
  // Fragments, not the whole output, because the IDs vary. Interest is 3% of the 100.00 principal,
  // so 3.00 a month. The tick follows the question on the same line since piped input isn't
  // echoed.
  for (const char* line : {"  Customer:    [" , "  Principal:   $100.00\n",
                           "  Interest:    $3.00/month (Michigan 3%)\n", "  Storage fee: $1.00/month\n",
                           "  Due in 30 days\n", "Confirm? [y/N]: ✓ Loan ["})
    EXPECT_TRUE(has(open.out, line)) << line << open.out;
  auto loans = loan_repo::list_open_loans();
  ASSERT_EQ(loans.size(), 1u);
  // A copy taken before the renewal. Its due_at stays the first due date, and the renewal checks
  // below count from it.
  const db::Loan loan = loans[0];
  EXPECT_EQ(loan.storage_fee, Decimal("1.00"));
  EXPECT_EQ(loan.usage_fee, Decimal("0.00"));
  EXPECT_EQ(item_repo::get_item_by_id(ring.id)->status, ItemStatus::in_loan);
  const std::string l = id(loan.id);
  EXPECT_TRUE(has(halvek({"loan", "list"}).out, "1 open loan(s):\n  [" + l + "] Customer " + c +
                                                    " | Item " + i + " | $100.00 | Due "));
  EXPECT_EQ(halvek({"loan", "overdue"}).out, "No overdue loans.\n");

  CliRun renew = halvek({"loan", "renew", l}, "y\n");
  ASSERT_EQ(renew.status, 0) << renew.out << renew.err;
  // The new term runs from the old due date, not from today: renewing on the first day still moves
  // the date by a full 30 days, so the customer loses no time by paying early.
  EXPECT_TRUE(has(renew.out, "  Interest due: $3.00\n  New due date: 30 days from " +
                                 day_of(loan.due_at)));
  EXPECT_TRUE(has(renew.out, "✓ Loan [" + l + "] renewed. New due date: " +
                                 day_of(loan.due_at + std::chrono::days(30))));

  CliRun redeem = halvek({"loan", "redeem", l}, "y\n");
  ASSERT_EQ(redeem.status, 0) << redeem.out << redeem.err;
  EXPECT_TRUE(has(redeem.out, "✓ Loan [" + l + "] redeemed. Item returned to customer.\n"));
  EXPECT_EQ(loan_repo::get_loan_by_id(loan.id)->status, db::LoanStatus::redeemed);
  // Counted after the redemption, so the refused second one can be shown to add no row.
  const long long money_rows = rows("transactions");

  // A second redemption shows the preview, then the repository refuses it.
  CliRun again = halvek({"loan", "redeem", l}, "y\n");
  EXPECT_EQ(again.status, 1);
  // Matches the end only, because the preview is printed first and the refusal has to be the last
  // thing said.
  EXPECT_TRUE(again.out.ends_with("Loan cannot be redeemed\n")) << again.out;
  EXPECT_EQ(rows("transactions"), money_rows);

  CliRun history = halvek({"loan", "history", l});
  EXPECT_TRUE(has(history.out, "History for loan [" + l + "]:\n")) << history.out;
  // The event name is padded to 12 characters and the amount to 10, so the spaces in these strings
  // are part of the check.
  EXPECT_TRUE(has(history.out, " | opened       | $100.00    | ")) << history.out;
  EXPECT_TRUE(has(history.out, " | redeemed     | $")) << history.out;

  // Done only now, because the loan above had to be opened while Pat could still pawn.
  customer_repo::ban_customer(pat_.id);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The rows also fix the order of the checks. The first has neither a real customer nor a real
  // item and must name the customer; the second has a banned customer and an unknown item and must
  // report the ban.
  const Case refusals[] = {
      {{"loan", "open", "--customer", "999999", "--item", "999999", "--principal", "5"},
       "No customer found with ID 999999\n"},
      {{"loan", "open", "--customer", c, "--item", "999999", "--principal", "5"},
       "Customer [" + c + "] Pat Seller is BANNED. Cannot open loan.\n"},
      {{"loan", "forfeit", "999999"}, "No loan found with ID 999999\n"},
      {{"loan", "history", "999999"}, "No history found for loan 999999\n"},
  };
  for (const auto& r : refusals) {
    CliRun run = halvek(r.args, "\n\n");
    EXPECT_EQ(run.status, 1) << r.out;
    EXPECT_TRUE(run.out.ends_with(r.out)) << run.out;
  }
  // The ID must be a whole number: reading the leading 1 and dropping the x would act on a loan
  // nobody named.
  EXPECT_NE(halvek({"loan", "renew", "1x"}).status, 0);
}

// The tool opens a loan as the counter does: a principal or storage fee of
// nothing or less, or an item that is pledged, held, on layaway or sold, is
// refused before the confirmation and nothing is written.
TEST_F(HalvekCounter, LoanOpenRefusesBadTermsAndItemsThatCantBePledged) {
  const auto ring = item({.description = "Gold ring"});
  // All terms are given as options, so the confirmation is the one question left. The y is always
  // supplied: a case that wrongly got past its check would write a loan and show up in the row
  // counts at the end.
  auto open = [&](long long item_id, const char* principal, const char* fee) {
    return halvek({"loan", "open", "--customer", id(pat_.id), "--item", id(item_id), "--principal",
                   principal, "--storage-fee", fee, "--usage-fee", "0"},
                  "y\n");
  };
  // Pledges the ring, which the case for an already pledged item needs. This is also the one loan
  // expected at the end.
  ASSERT_EQ(open(ring.id, "100", "1").status, 0);
  const long long money_rows = rows("transactions");
  struct Case {
    long long item_id;
    const char* principal;
    const char* fee;
    std::string out;
  };
  // Creates an item directly in the given status, without going through the command that would
  // normally lead to it.
  auto held = [&](ItemStatus s) { return item({.description = "Held", .status = s}).id; };
  // The first four rows pair an available item with bad terms, the last four pair good terms with
  // an item that can't be pledged. 0.004 is above zero as typed but 0.00 once rounded to the cent,
  // so it's refused like zero. The last three rows match just the end of the message, as their
  // item IDs are made inside the table.
  const Case cases[] = {
      {item({.description = "Chain"}).id, "-10", "1", "Principal must be greater than 0\n"},
      {item({.description = "Chain"}).id, "0.004", "1", "Principal must be greater than 0\n"},
      {item({.description = "Chain"}).id, "50", "0", "Storage fee must be greater than 0\n"},
      {item({.description = "Chain"}).id, "50", "-1", "Storage fee must be greater than 0\n"},
      {ring.id, "50", "1",
       "Item [" + id(ring.id) + "] is already pledged on a loan and can't be pledged again.\n"},
      {held(ItemStatus::police_hold), "50", "1", "is on police hold and can't be pledged.\n"},
      {held(ItemStatus::on_layaway), "50", "1", "is on layaway and can't be pledged.\n"},
      {held(ItemStatus::sold), "50", "1", "has been sold and can't be pledged.\n"},
  };
  for (const Case& c : cases) {
    CliRun r = open(c.item_id, c.principal, c.fee);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
    // The refusal has to come before the question, so nobody is asked to confirm a loan that can't
    // be made.
    EXPECT_FALSE(has(r.out, "Confirm?")) << r.out;
  }
  // The one loan and its money rows are those of the ring opened at the start.
  EXPECT_EQ(rows("loans"), 1);
  EXPECT_EQ(rows("transactions"), money_rows);
}

TEST_F(HalvekCounter, LoanWithoutAnOpenDrawerIsRefusedWhenTheShopRequiresOne) {
  // Set explicitly, since the other loan tests open loans with no drawer at all.
  setting("require_open_drawer", "true");
  const auto ring = item({.description = "Chain"});
  CliRun r = halvek({"loan", "open", "--customer", id(pat_.id), "--item", id(ring.id), "--principal",
                     "50", "--storage-fee", "1", "--usage-fee", "0"},
                    "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "No cash drawer is open.")) << r.out << r.err;
  EXPECT_EQ(rows("loans"), 0);
  // The item must not stay marked as pledged when its loan was refused, or it could be neither
  // pledged nor sold.
  EXPECT_EQ(item_repo::get_item_by_id(ring.id)->status, ItemStatus::available);
}

TEST_F(HalvekCounter, DrawerOpenCloseStatusAndList) {
  const std::string ann = id(ann_.id);
  // Ann's PIN is 1234. A wrong one must be refused without leaving a session row behind.
  CliRun wrong = halvek({"drawer", "open", "--employee", ann, "--pin", "0000", "--amount", "100"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "✗ Invalid PIN. Access denied.\n");
  EXPECT_EQ(rows("cash_drawer_sessions"), 0);
  EXPECT_EQ(halvek({"drawer", "status", "--employee", ann}).out, "[Ann Teller] has no open drawer session.\n");

  // The PIN is asked for, hidden, when left off.
  CliRun open = halvek({"drawer", "open", "--employee", ann, "--amount", "100"}, "1234\n");
  ASSERT_EQ(open.status, 0) << open.out << open.err;
  auto session = drawer_repo::get_open_session(ann_.id);
  ASSERT_TRUE(session);
  const std::string s = id(session->id);
  // The whole output is compared: the prompt is followed by a bare line end, so the typed PIN must
  // not appear in it.
  EXPECT_EQ(open.out, "PIN: \n✓ Drawer opened: Session [" + s + "] | Ann Teller | Opening: $100.00 | " +
                          minute(session->opened_at) + "\n");

  // Bob gives his own correct PIN, so the refusal can come only from the session that Ann already
  // has open. One open session blocks the next, whoever asks.
  const auto bob = employee_repo::create_employee({"Bob", "Other", "5678", db::EmployeeRole::associate});
  CliRun second = halvek({"drawer", "open", "--employee", id(bob.id), "--pin", "5678", "--amount", "5"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "⚠ [Bob Other] already has an open session [" + s + "] from " +
                            minute(session->opened_at) + "\n");
  EXPECT_TRUE(has(halvek({"drawer", "status", "--employee", ann}).out,
                  "\nOpen session for [Ann Teller]:\n  Session ID: " + s + "\n"));

  EXPECT_EQ(halvek({"drawer", "close", "--session", "99", "--pin", "1234", "--amount", "1"}).out,
            "No session found with ID 99\n");
  // Only the opener's PIN closes the session.
  EXPECT_EQ(halvek({"drawer", "close", "--session", s, "--pin", "5678", "--amount", "95"}).out,
            "✗ Invalid PIN. Access denied.\n");
  // The PIN was valid for Bob but not for this session, and the session must still be open after
  // the attempt.
  EXPECT_FALSE(drawer_repo::get_session_by_id(session->id)->closed_at);

  CliRun close = halvek({"drawer", "close", "--session", s, "--pin", "1234", "--amount", "95"});
  ASSERT_EQ(close.status, 0) << close.out << close.err;
  EXPECT_TRUE(has(close.out, "\n✓ Drawer closed: Session [" + s + "]\n  Employee:  Ann Teller\n"));
  // No money moved during the session, so the drawer should hold its opening 100.00. A count of
  // 95.00 is 5.00 short.
  EXPECT_TRUE(has(close.out, "  Opening:   $100.00\n  Closing:   $95.00\n  Variance:  SHORT by $5.00\n"));
  EXPECT_EQ(drawer_repo::get_session_by_id(session->id)->closing_amount, Decimal("95.00"));

  // Same session, right PIN and same count: only the earlier close can be the reason for the
  // refusal.
  CliRun closed = halvek({"drawer", "close", "--session", s, "--pin", "1234", "--amount", "95"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "Session [" + s + "] is already closed.\n");
  EXPECT_TRUE(has(halvek({"drawer", "list"}).out, "1 session(s):\n  [" + s + "] Ann Teller | " +
                                                      minute(session->opened_at) +
                                                      " | Opening: $100.00 | Closing: $95.00 | closed\n"));
}

TEST_F(HalvekCounter, RefusedBuyLeavesNoItemAndAConfirmedOneRecordsItemAndBuyTogether) {
  const std::string c = id(pat_.id);
  // Leaves the four questions answered by rest, then the amount and the confirmation. Input lines
  // are matched to questions purely by order, so adding or removing an option here shifts every
  // later answer.
  const std::vector<std::string> gold = {"buy", "create", "--customer", c, "--desc", "14k chain",
                                         "--category", "jewelry", "--weight", "10", "--purity",
                                         "0.585", "--metal", "gold"};
  const std::string rest = "\n\n\n\n";  // employee, serial, condition, notes

  // No drawer open while the shop requires one: refused after the
  // confirmation, and the item is not left in stock.
  setting("require_open_drawer", "true");
  CliRun refused = halvek(gold, rest + "50\ny\n");
  EXPECT_EQ(refused.status, 1);
  // The buy reports a missing drawer on the error stream, while opening a loan reports it on
  // standard output.
  EXPECT_TRUE(has(refused.err, "No cash drawer is open.")) << refused.out << refused.err;
  EXPECT_EQ(rows("items"), 0);
  EXPECT_EQ(rows("transactions"), 0);

  // With a drawer and a stored gold price the offer is suggested and taken
  // with an empty answer.
  drawer_repo::open_drawer(ann_.id, Decimal("500"));
  // Only gold gets a price; the other two are stored as having none.
  fetcher::store_spot_prices({{"gold", Decimal("2000.0000")}, {"silver", std::nullopt}, {"platinum", std::nullopt}});
  CliRun buy = halvek(gold, rest + "\ny\n");
  ASSERT_EQ(buy.status, 0) << buy.out << buy.err;
  // 10 g at 0.585 is 5.85 g of pure gold, or 0.18808 troy ounces at 31.1035 g each. Times 2000
  // that is 376.16, and 70% of it is 263.31, which the amount question then offers as its default.
  EXPECT_TRUE(has(buy.out, "\n  Spot price: $2000.0000/troy oz\n  Melt value: $376.16\n"
                           "  Suggested offer (70%): $263.31\nAmount to pay [263.31]: "))
      << buy.out;
  EXPECT_TRUE(has(buy.out, "  Category:   jewelry\n  Condition:  good\n  Amount:     $263.31\n"));
  db::Session db;
  auto t = db::read_rows<db::Transaction>(db.exec("SELECT * FROM transactions"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].type, db::TransactionType::buy);
  EXPECT_EQ(t[0].amount, Decimal("263.31"));
  // The payment must belong to the open drawer session, so that closing the drawer can account for
  // the cash.
  EXPECT_TRUE(t[0].drawer_session_id);
  auto bought = item_repo::get_item_by_id(t[0].item_id);
  ASSERT_TRUE(bought);
  // What was paid becomes the item's cost, the figure a later sale takes its margin from.
  EXPECT_EQ(bought->cost_basis, Decimal("263.31"));
  EXPECT_EQ(bought->weight_grams, Decimal("10"));
  // The --metal option served the estimate; the item record itself gets no metal.
  EXPECT_FALSE(bought->metal);
  EXPECT_TRUE(item_repo::item_on_hold(*bought));
  EXPECT_TRUE(has(buy.out, "\n✓ Buy transaction [" + id(t[0].id) + "] recorded.\n  Item [" +
                               id(bought->id) + "] 14k chain added to inventory.\n  Amount paid: $263.31\n"));

  // A metal that is none of the three is reported and the buy asks plainly.
  CliRun odd = halvek({"buy", "create", "--customer", c, "--desc", "Bar", "--weight", "1", "--purity",
                       "1", "--metal", "Titanium"},
                      "\n\n\n\n\n");
  EXPECT_EQ(odd.status, 1);  // input ran out at the amount question
  EXPECT_TRUE(has(odd.out, "  Could not calculate spot price: 'titanium'\nAmount to pay ($): ")) << odd.out;

  // The sale of the bought item waits for its LEADS hold.
  CliRun held = halvek({"sale", "create", "--walkin", "--item", id(bought->id), "--amount", "400"}, "\n\n");
  EXPECT_EQ(held.status, 1);
  // Employee and notes are asked before the item is checked, so both prompts come before the
  // refusal. The hold dates from the buy made moments ago, and its end is read back from the item.
  EXPECT_EQ(held.out, "Employee ID [1]: Notes []: Item [" + id(bought->id) +
                          "] is under a LEADS reporting hold for 15 more day(s) (until " +
                          day_of(bought->hold_until) + ") and cannot be sold yet.\n");

  // An ID type without a number. Half an ID isn't enough for a buy.
  const auto no_id = customer({.first_name = "Nid", .last_name = "Less", .id_type = db::IDType::passport});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Category and condition are matched by exact case. The third row has both wrong and must report
  // the category, so the fourth gives the condition alone.
  const Case refusals[] = {
      {{"--customer", "999999"}, "No customer found with ID 999999\n"},
      {{"--customer", id(no_id.id)},
       "Seller ID required: customer [" + id(no_id.id) +
           "] Nid Less has no ID type/number on record. Add their ID before recording a buy.\n"},
      {{"--customer", c, "--category", "Jewelry", "--condition", "Good"}, "Invalid category: Jewelry\n"},
      {{"--customer", c, "--condition", "Good"}, "Invalid condition: Good\n"},
  };
  for (const auto& r : refusals) {
    // Zero weight and purity with metal none keep the price estimate out of these runs. Each row
    // adds its own options at the end, and the ten empty lines are more than the remaining
    // questions need.
    std::vector<std::string> args{"buy", "create", "--employee", "1", "--desc", "X",
                                  "--weight", "0", "--purity", "0", "--metal", "none"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    CliRun run = halvek(args, std::string(10, '\n'));
    EXPECT_EQ(run.status, 1) << r.out;
    EXPECT_TRUE(run.out.ends_with(r.out)) << run.out;
  }
  // No buy for nothing or less: the drawer would pay in the wrong direction.
  for (const char* amount : {"0", "-20"}) {
    // With just a customer and a description given, eight questions come before the amount: the
    // usual four plus category, weight, purity and metal.
    CliRun run = halvek({"buy", "create", "--customer", c, "--desc", "Lamp"}, std::string(8, '\n') + amount + "\ny\n");
    EXPECT_EQ(run.status, 1) << amount;
    EXPECT_TRUE(run.out.ends_with("Amount to pay ($): Amount must be greater than 0.\n")) << run.out;
  }
  // The one item is the confirmed chain. None of the refused or abandoned buys left one behind.
  EXPECT_EQ(rows("items"), 1);
}

// What the tool shows and asks to confirm is what it records: amounts go to
// the cent before they are judged, and no float or count is below zero.
// The tool's buy and loan ask the counter's ban rule, not the record's own
// flag alone: a customer banned under another record of this store, or at
// another store, on the same ID is refused, and nothing is written.
TEST_F(HalvekCounter, BuyAndLoanRefuseWhomTheCounterRefuses) {
  const auto ring = item({.description = "Gold ring"});
  auto banned = customer({.first_name = "Dana", .last_name = "Reyes", .id_type = db::IDType::drivers_license,
                          .id_number = "D1234567", .id_state = "MI"});
  customer_repo::ban_customer(banned.id);
  // The same licence as Dana's, typed differently: d123-4567 and mi against D1234567 and MI. This
  // record carries no ban of its own, so it's refused only if the comparison ignores case and
  // hyphens.
  const auto twin = customer({.first_name = "Dane", .last_name = "Reyes", .id_type = db::IDType::drivers_license,
                              .id_number = "d123-4567", .id_state = "mi"});
  // Banned at another linked store on the same licence.
  const auto elsewhere = customer({.first_name = "Eli", .last_name = "Far", .id_type = db::IDType::drivers_license,
                                   .id_number = "E7654321", .id_state = "OH"});
  // The tool has to hash IDs with the same key as the remote record made below, or the two hashes
  // can't match.
  setting(std::string(bans::KEY_SETTING), "company-key");
  {
    db::Session s;
    const std::string store = "5b0e8a9e-7a39-4c55-8a7e-1f0e2c3d4a5b";
    s.exec("INSERT INTO sync_remote.stores (store_id, code, name) VALUES ($1::uuid, 'N01', 'North')", store);
    nlohmann::ordered_json data = {{"first_name", "Eli"}, {"last_name", "Far"}, {"is_banned", true}};
    // The number is written E-7654321 here and E7654321 on the local record, so the hashes must
    // agree whatever the punctuation.
    data.update(bans::hashes(std::string("company-key"), {.id_state = "OH", .id_number = "E-7654321"}).to_json());
    s.exec("INSERT INTO sync_remote.documents (doc_type, global_id, owner_store, version, data, hub_seq) "
           "VALUES ('customer', gen_random_uuid(), $1::uuid, '1', $2::jsonb, 1)",
           store, data.dump());
    // The tool is a separate process with its own connection and sees only committed rows.
    s.commit();
  }
  struct Case {
    db::Customer who;
    std::string buy, loan;
  };
  // The refusal names the record that holds the ban, not the one at the counter, so staff know
  // which customer to look up.
  const std::string here = "Banned here under another customer record (#" + id(banned.id) +
                           " Dana Reyes) -- same ID. A manager can lift that ban if it's wrong.";
  const std::string north = "Banned at North (N01) -- same ID. A manager there can lift the ban if it's wrong.";
  // A ban on the customer's own record gets the short BANNED wording. One found through a shared
  // ID says where it was found and who can lift it. The loan text adds that no loan can be opened.
  const Case cases[] = {
      {banned, "Customer [" + id(banned.id) + "] Dana Reyes is BANNED.\n",
       "Customer [" + id(banned.id) + "] Dana Reyes is BANNED. Cannot open loan.\n"},
      {twin, "Customer [" + id(twin.id) + "] Dane Reyes can't sell to the shop: " + here + "\n",
       "Customer [" + id(twin.id) + "] Dane Reyes can't pawn here: " + here + " Cannot open loan.\n"},
      {elsewhere, "Customer [" + id(elsewhere.id) + "] Eli Far can't sell to the shop: " + north + "\n",
       "Customer [" + id(elsewhere.id) + "] Eli Far can't pawn here: " + north + " Cannot open loan.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.first_name);
    CliRun buy = halvek({"buy", "create", "--customer", id(c.who.id), "--employee", "1", "--desc", "Drill",
                         "--weight", "0", "--purity", "0", "--metal", "none"},
                        std::string(10, '\n') + "20\ny\n");
    EXPECT_EQ(buy.status, 1) << buy.out << buy.err;
    EXPECT_TRUE(buy.out.ends_with(c.buy)) << buy.out;
    // The ring can be offered in each round because no loan goes through. The accepted loan after
    // the loop shows that it was still free to pledge.
    CliRun loan = halvek({"loan", "open", "--customer", id(c.who.id), "--item", id(ring.id), "--principal", "50"},
                         "\n\ny\n");
    EXPECT_EQ(loan.status, 1) << loan.out << loan.err;
    EXPECT_TRUE(loan.out.ends_with(c.loan)) << loan.out;
  }
  EXPECT_EQ(rows("transactions"), 0);
  EXPECT_EQ(rows("loans"), 0);
  EXPECT_EQ(rows("items"), 1);
  // The one with only a name in common sells and pawns.
  CliRun ok = halvek({"loan", "open", "--customer", id(pat_.id), "--item", id(ring.id), "--principal", "50"},
                     "\n\ny\n");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // Takes the key and the remote rows away again so they can't affect tests that run later. The
  // checks above are EXPECT, not ASSERT, so a failed one still lets the test reach this point.
  // Documents refer to their store and are deleted first.
  setting(std::string(bans::KEY_SETTING), "");
  db::Session s;
  s.exec("DELETE FROM sync_remote.documents");
  s.exec("DELETE FROM sync_remote.stores");
  s.commit();
}

TEST_F(HalvekCounter, AmountsAreRecordedAsConfirmed) {
  const std::string c = id(pat_.id);
  // 10.005 lies halfway between two cents and goes up to 10.01; rounding to the even cent would
  // give 10.00. The summary, the receipt line and the stored row must all show the same figure.
  CliRun buy = halvek({"buy", "create", "--customer", c, "--desc", "Lamp"}, std::string(8, '\n') + "10.005\ny\n");
  ASSERT_EQ(buy.status, 0) << buy.out << buy.err;
  EXPECT_TRUE(has(buy.out, "  Amount:     $10.01\n")) << buy.out;
  EXPECT_TRUE(has(buy.out, "  Amount paid: $10.01\n")) << buy.out;
  CliRun nothing = halvek({"buy", "create", "--customer", c, "--desc", "Dust"}, std::string(8, '\n') + "0.004\ny\n");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(nothing.out.ends_with("Amount to pay ($): Amount must be greater than 0.\n")) << nothing.out;

  // Forfeited stock is for sale, so this item needs neither a buy nor a hold to run out.
  const auto watch = item({.description = "Watch", .status = ItemStatus::forfeited});
  CliRun sale = halvek({"sale", "create", "--walkin", "--item", id(watch.id), "--employee", "1",
                        "--amount", "20.005", "--notes", ""},
                       "y\n");
  ASSERT_EQ(sale.status, 0) << sale.out << sale.err;
  EXPECT_TRUE(has(sale.out, "  Sale price: $20.01\n")) << sale.out;
  db::Session s;
  const auto amounts = s.exec("SELECT amount FROM transactions ORDER BY id");
  // Exactly the lamp and the watch, in the order they were recorded. The 0.004 buy rounded to
  // nothing and must have left no row.
  ASSERT_EQ(amounts.size(), 2u);
  EXPECT_EQ(amounts[0][0].decimal(), Decimal("10.01"));
  EXPECT_EQ(amounts[1][0].decimal(), Decimal("20.01"));

  // A loan's principal and fees, shown before the question as stored.
  struct LoanCase {
    const char *principal, *storage, *usage;
    const char *shown_principal, *shown_storage;
    Decimal stored_principal, stored_storage, stored_usage;
  };
  // Amounts halfway between cents again: 40.005 becomes 40.01, and 12.345 becomes 12.35 where
  // rounding to even would give 12.34. The fees follow the same rule, 2.005 to 2.01 and 0.015 to
  // 0.02.
  const LoanCase loans[] = {
      {"40.005", "2", "0", "$40.01", "$2.00", Decimal("40.01"), Decimal("2.00"), Decimal("0.00")},
      {"12.345", "2.005", "0.015", "$12.35", "$2.01", Decimal("12.35"), Decimal("2.01"), Decimal("0.02")},
  };
  for (const auto& k : loans) {
    SCOPED_TRACE(k.principal);
    // A new item for each row, since a pledged one would be refused. It also means the item has a
    // single transaction, so the join below yields one row.
    const auto pledge = item({.description = "Pledge"});
    CliRun open = halvek({"loan", "open", "--customer", c, "--item", id(pledge.id), "--principal", k.principal,
                          "--storage-fee", k.storage, "--usage-fee", k.usage},
                         "y\n");
    ASSERT_EQ(open.status, 0) << open.out << open.err;
    EXPECT_TRUE(has(open.out, std::string("  Principal:   ") + k.shown_principal + "\n")) << open.out;
    EXPECT_TRUE(has(open.out, std::string("  Storage fee: ") + k.shown_storage + "/month\n")) << open.out;
    db::Session s;
    const auto row = s.exec("SELECT l.principal, l.storage_fee, l.usage_fee, t.amount FROM loans l JOIN "
                            "transactions t ON t.item_id = l.item_id WHERE l.item_id = $1",
                            pledge.id);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].decimal(), k.stored_principal);
    EXPECT_EQ(row[0][1].decimal(), k.stored_storage);
    EXPECT_EQ(row[0][2].decimal(), k.stored_usage);
    EXPECT_EQ(row[0][3].decimal(), k.stored_principal) << "the drawer pays out what was confirmed";
  }

  const std::string ann = id(ann_.id);
  CliRun below = halvek({"drawer", "open", "--employee", ann, "--pin", "1234", "--amount", "-5"});
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.out, "Amount cannot be negative.\n");
  EXPECT_EQ(rows("cash_drawer_sessions"), 0);
  // A drawer may start empty: zero is accepted, and only amounts below it are refused.
  ASSERT_EQ(halvek({"drawer", "open", "--employee", ann, "--pin", "1234", "--amount", "0"}).status, 0);
  const std::string session = id(drawer_repo::get_open_session()->id);
  // One cent below zero, the smallest count that has to be refused. The session must stay open so
  // it can be counted again.
  CliRun count = halvek({"drawer", "close", "--session", session, "--pin", "1234", "--amount", "-0.01"});
  EXPECT_EQ(count.status, 1);
  EXPECT_EQ(count.out, "Amount cannot be negative.\n");
  EXPECT_FALSE(drawer_repo::get_session_by_id(std::stoll(session))->closed_at);
}

// The margin shows with one decimal, a tie going to the even digit: cost
// 4.00 sold at 4.49 is 12.25%, shown 12.2%. Declined, nothing is sold.
TEST_F(HalvekCounter, TheMarginRoundsTiesToTheEvenDigit) {
  // The margin is the gain over cost, not over price. 4.49 gives 0.49 / 4.00 = 12.25%, down to
  // 12.2; 4.51 gives 12.75%, up to 12.8; 3.51 gives -12.25%, shown as -12.2. 7.86 on 7.00 is
  // 12.29%, no tie, and rounds normally to 12.3. Money amounts differ: there a tie goes up.
  const struct {
    const char *cost, *amount, *margin;
  } cases[] = {{"4.00", "4.49", "12.2%"},  {"4.00", "4.51", "12.8%"}, {"4.00", "3.51", "-12.2%"},
               {"4.00", "4.47", "11.8%"},  {"7.00", "7.86", "12.3%"}, {"3.00", "4.00", "33.3%"},
               {"100.00", "150", "50.0%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cost) + " sold at " + c.amount);
    const auto it = item({.description = "Ring", .cost_basis = Decimal(c.cost), .status = ItemStatus::forfeited});
    // The n declines the sale after the summary has printed the margin, so the item must keep its
    // status.
    CliRun sale = halvek({"sale", "create", "--walkin", "--item", id(it.id), "--amount", c.amount, "--employee", "1",
                          "--notes", ""},
                         "n\n");
    EXPECT_TRUE(has(sale.out, std::string("\n  Margin:     ") + c.margin + "\n")) << sale.out;
    EXPECT_EQ(item_repo::get_item_by_id(it.id)->status, ItemStatus::forfeited);
  }
}

TEST_F(HalvekCounter, SaleAndTransactionList) {
  const auto watch = item({.description = "Watch", .cost_basis = Decimal("100.00"),
                           .status = ItemStatus::forfeited});
  const auto pledged = item({.description = "Pledged", .status = ItemStatus::in_loan});
  const std::string w = id(watch.id);

  // A sale needs a customer or an explicit --walkin; it doesn't fall back to an anonymous sale
  // when both are left out.
  EXPECT_EQ(halvek({"sale", "create", "--item", w, "--amount", "150"}, "\n\n").out,
            "Employee ID [1]: Notes []: Provide --customer <id>, or --walkin for an anonymous cash sale.\n");
  CliRun in_loan = halvek({"sale", "create", "--walkin", "--item", id(pledged.id), "--employee", "1",
                           "--amount", "5", "--notes", ""});
  EXPECT_EQ(in_loan.status, 1);
  // Every question is answered by an option, so the output is the refusal and nothing else.
  EXPECT_EQ(in_loan.out, "Item [" + id(pledged.id) + "] is not available for sale (status: in_loan)\n");

  CliRun negative = halvek({"sale", "create", "--walkin", "--item", w, "--employee", "1", "--amount", "-5",
                            "--notes", "x"});
  EXPECT_EQ(negative.status, 1);
  EXPECT_EQ(negative.out, "Amount must be greater than 0.\n");

  // The cash sale opens the till through the shop's receipt printer before
  // the tool exits.
  TakenPort printer(4);
  setting("printer_ip", "127.0.0.1");
  setting("printer_port", std::to_string(printer.port));
  // Both --walkin and --customer are given. The walk-in customer wins, as the summary shows
  // Walk-in Cash and not Pat.
  CliRun sale = halvek({"sale", "create", "--walkin", "--customer", id(pat_.id), "--item", w, "--amount",
                        "150", "--employee", "1", "--notes", "cash"},
                       "y\n");
  ASSERT_EQ(sale.status, 0) << sale.out << sale.err;
  EXPECT_TRUE(has(sale.out, "\nSale summary:\n  Customer:   [")) << sale.out;
  EXPECT_TRUE(has(sale.out, "] Walk-in Cash\n  Item:       [" + w + "] Watch\n  Cost basis: $100.00\n"
                            "  Sale price: $150.00\n  Margin:     50.0%\n"))
      << sale.out;
  EXPECT_EQ(item_repo::get_item_by_id(watch.id)->status, ItemStatus::sold);
  EXPECT_TRUE(has(sale.out, "✓ Sale [")) << sale.out;
  ::fcntl(printer.fd, F_SETFL, O_NONBLOCK);
  // The tool has already exited, so a connection it made is waiting in the queue. Accept doesn't
  // block here: a missing kick fails the test at once instead of hanging it.
  const int kicked = ::accept(printer.fd, nullptr, nullptr);
  ASSERT_GE(kicked, 0) << "no drawer kick reached the printer";
  char bytes[16];
  // Checks that something was sent, not which bytes.
  EXPECT_GT(::recv(kicked, bytes, sizeof bytes, MSG_DONTWAIT), 0);
  ::close(kicked);

  CliRun list = halvek({"txn", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(has(list.out, "\n1 transaction(s):\n  [")) << list.out;
  // Fixed-width columns: the type fills 12 characters, the name 20 and the description 30. The
  // name is printed last name first.
  EXPECT_TRUE(has(list.out, " | sale" + std::string(8, ' ') + " | Cash, Walk-in" + std::string(7, ' ') +
                                " | Watch" + std::string(25, ' ') + " | $150.00\n"))
      << list.out;
  EXPECT_EQ(halvek({"txn", "list", "--type", "refund"}).out, "No transactions found.\n");
  // Types are matched by exact case. An unknown one is an error, unlike refund, a known type that
  // simply has no rows yet.
  CliRun bad = halvek({"txn", "list", "--type", "Sale"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Invalid type: Sale\n");
}

}  // namespace
}  // namespace corvance::testing
