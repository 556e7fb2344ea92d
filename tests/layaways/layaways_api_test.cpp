// The layaway routes: a layaway worked end to end over HTTP, the route
// checks in their order, the acting employee, days_left/overdue, and the
// manager-only refund and reminder with their audit events.
#include <gtest/gtest.h>

#include "db/repository/layaway_repo.h"
#include "db/repository/store_credit_repo.h"
#include "layaways/fixtures.h"
#include "support/answer_check.h"
#include "support/route_case.h"

namespace corvance {
namespace {

using namespace layaway_test;
using db::LayawayStatus;

class LayawaysApi : public ShopCounterApi {
 protected:
  // The employee is the signed-in clerk, since a clerk can't act in another employee's name.
  // Refusal tests copy this body and spoil one field.
  Json open_body(double total, double deposit) {
    return {{"customer_id", cust.id}, {"item_id", thing.id}, {"employee_id", me_.employee.id},
            {"total_price", total},   {"deposit", deposit}};
  }
  std::string path(long long id, const std::string& tail = "") {
    return "/api/layaways/" + std::to_string(id) + tail;
  }
};

// Takes one layaway of 50.10 through deposit, payment, store credit and pick-up, with each step
// relying on the balance left by the one before.
TEST_F(LayawaysApi, WorkedEndToEnd) {
  EXPECT_EQ(as_clerk_.get("/api/layaways/defaults").json(), Json({{"term_days", 90}}));
  Json body = open_body(50.1, 10.1);
  body["due_at"] = "2030-12-24";
  body["term_days"] = 0;  // ignored beside a due date
  auto r = as_clerk_.post("/api/layaways", body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json l = r.json();
  const long long id = l["id"];
  // A due date without a time is stored as midnight at the start of that day.
  EXPECT_EQ(l["due_at"], "2030-12-24T00:00:00");
  EXPECT_EQ(l["balance"], 40.0);
  EXPECT_EQ(l["employee_id"], me_.employee.id);

  // 10.10 + 19.99 = 30.09, which leaves 20.01 for the last payment.
  r = as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 19.99}});
  ASSERT_EQ(r.status, 200) << r.body;
  l = r.json();
  EXPECT_EQ(l["status"], "partially_paid");
  EXPECT_EQ(l["amount_paid"], 30.09);  // exact decimals, not doubles' sums
  auto payments = as_clerk_.get(path(id, "/payments")).json();
  ASSERT_EQ(payments.size(), 2u);
  // The payment answer is the layaway with the new payment's id added. The order can be checked
  // because the fixture's Json type keeps members in the order they were sent.
  EXPECT_EQ(l.back(), payments[1]["id"]);  // payment_id comes last
  EXPECT_EQ(std::prev(l.end()).key(), "payment_id");

  // Paid off in store credit: the customer's credit pays for it.
  testing::committed(db::StoreCreditEntry{.customer_id = cust.id, .amount = Decimal("25.00")});
  // Exactly the remaining 20.01. It is taken from the 25.00 of credit, which leaves the 4.99
  // checked below.
  r = as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 20.01},
                                            {"tender_type", "store_credit"}});
  EXPECT_EQ(r.json()["status"], "fully_paid");
  EXPECT_EQ(store_credit_repo::balance(cust.id), Decimal("4.99"));
  EXPECT_EQ(as_clerk_.get("/api/layaways?status=fully_paid").json().size(), 1u);
  // An empty status lists everything, while an unknown one is refused with 400.
  EXPECT_EQ(as_clerk_.get("/api/layaways?status=").json().size(), 1u);
  r = as_clerk_.post(path(id, "/pickup"));
  EXPECT_EQ(r.json()["status"], "picked_up");
  // Reading the layaway afterwards gives the same answer as the pick-up did, so the pick-up
  // returned the stored state.
  EXPECT_EQ(as_clerk_.get(path(id)).json(), r.json());
  EXPECT_EQ(stored_item(thing.id).status, db::ItemStatus::sold);
}

// Every case must be turned away with the given status and message and leave nothing behind.
// Several bodies or paths break two rules at once, to pin down which check comes first.
TEST_F(LayawaysApi, Refusals) {
  const auto banned = customer(db::Customer{.first_name = "Bad", .last_name = "Actor", .is_banned = true});
  Json banned_body = open_body(10, 20);  // the ban comes before the deposit check
  banned_body["customer_id"] = banned.id;
  // Each copy starts out valid and then breaks one rule, so the message can only come from that
  // rule.
  Json bad_date = open_body(10, 1), zero_term = open_body(10, 1), bitcoin = open_body(10, 1),
       no_item = open_body(10, 1), someone_else = open_body(10, 1);
  // February has no 30th day: the text has the right shape, but the date must still be checked
  // against the calendar.
  bad_date["due_at"] = "2026-02-30";
  // No due date is given here, so the term counts and zero is refused; beside a due date it would
  // be ignored.
  zero_term["term_days"] = 0;
  bitcoin["tender_type"] = "bitcoin";
  no_item["item_id"] = 999999;
  someone_else["employee_id"] = manager_.employee.id;
  // Opened with nothing paid, so it can neither be picked up nor refunded, and the cases below can
  // use it for both refusals.
  auto live = layaway_repo::open_layaway({.customer_id = cust.id, .item_id = thing.id,
                                          .employee_id = clerk.id, .total_price = Decimal(100),
                                          .deposit = Decimal(0)});
  const Json pay_me = {{"employee_id", me_.employee.id}, {"amount", 5}};
  const Json refund_me = {{"employee_id", manager_.employee.id}, {"amount", 5}};
  // A payment of 0 on an unknown layaway complains about the amount, so that check runs before the
  // lookup. The refund route likewise checks for 0 first, although the repository alone would
  // first report that nothing was paid. A clerk gets 403 on refund and reminder whatever the
  // layaway's state. An unknown id is 404 for reading and reminding, but 400 for a payment or a
  // refund.
  const testing::RouteCase cases[] = {
      {&anonymous_, "GET", "/api/layaways/defaults", nullptr, 401, "Not authenticated"},
      {&as_clerk_, "GET", "/api/layaways?status=ACTIVE", nullptr, 400, "Invalid status: ACTIVE"},
      {&as_clerk_, "GET", "/api/layaways/abc", nullptr, 422, ""},
      {&as_clerk_, "GET", path(999999), nullptr, 404, "Layaway not found"},
      {&as_clerk_, "POST", "/api/layaways", banned_body, 400, "This customer is banned."},
      {&as_clerk_, "POST", "/api/layaways", open_body(10, 10.01), 400, "Deposit cannot exceed total price"},
      {&as_clerk_, "POST", "/api/layaways", bad_date, 400, "Invalid due_at date"},
      {&as_clerk_, "POST", "/api/layaways", zero_term, 400, "Term must be at least 1 day"},
      {&as_clerk_, "POST", "/api/layaways", bitcoin, 400, "Invalid tender type: bitcoin"},
      {&as_clerk_, "POST", "/api/layaways", no_item, 400, "The customer, item or employee was not found."},
      {&as_clerk_, "POST", "/api/layaways", someone_else, 403, ""},
      {&as_clerk_, "POST", path(999999, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 0}},
       400, "Payment must be greater than zero"},
      {&as_clerk_, "POST", path(999999, "/payment"), pay_me, 400,
       "Payment could not be applied (layaway already paid off, picked up, or cancelled)"},
      {&as_clerk_, "POST", path(live.id, "/pickup"), nullptr, 400,
       "Item could not be picked up (layaway must be fully paid first)"},
      {&as_clerk_, "POST", path(live.id, "/cancel"), nullptr, 422, ""},
      {&as_clerk_, "POST", path(live.id, "/refund"), refund_me, 403, "Manager or admin access required"},
      {&as_clerk_, "POST", path(live.id, "/remind"), nullptr, 403, "Manager or admin access required"},
      {&as_manager_, "POST", path(live.id, "/refund"), {{"employee_id", manager_.employee.id}, {"amount", 0}},
       400, "Refund amount must be greater than zero"},
      {&as_manager_, "POST", path(live.id, "/refund"), refund_me, 400,
       "Nothing has been paid on this layaway to refund."},
      {&as_manager_, "POST", path(999999, "/refund"), refund_me, 400,
       "Layaway could not be refunded (must be active, partially paid, or fully paid)"},
      {&as_manager_, "POST", path(999999, "/remind"), nullptr, 404, "Layaway not found"},
  };
  for (const auto& c : cases) testing::expect_route(c);
  // Only the layaway opened directly above, with its one opening row: no refused request stored
  // anything.
  EXPECT_EQ(count("SELECT count(*) FROM layaways"), 1);
  EXPECT_EQ(money_rows().size(), 1u);
  // Refused reminders are not audited, neither for lack of rights nor for an unknown layaway.
  EXPECT_TRUE(audits("sms.remind").empty());
}

// Part days are rounded up towards the later day: 89.9 days left shows as 90, one second past due
// as 0, and a day and a half past due as -1. Being overdue is a separate question, decided by the
// due time and the status.
TEST_F(LayawaysApi, DaysLeftAndOverdue) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // Taken once for all cases. The route reads the clock a little later, so the times are kept
  // clear of any whole-day boundary that this delay could cross.
  const Timestamp now = utc_now();
  struct Case {
    std::optional<Timestamp> due;
    LayawayStatus status;
    // A Json and not an int, because a layaway without a due date answers null.
    Json days_left;
    bool overdue;
  };
  // The second case is overdue although its days_left is 0, so the flag can't be derived from that
  // number. With the same due time 36 hours ago, an active layaway is overdue while a fully paid
  // or picked up one is not.
  const Case cases[] = {
      {now + hours(24 * 89) + hours(21) + std::chrono::minutes(36), LayawayStatus::active, 90, false},
      {now - seconds(1), LayawayStatus::partially_paid, 0, true},
      {now - hours(36), LayawayStatus::active, -1, true},
      {now - hours(36), LayawayStatus::fully_paid, -1, false},
      {now - hours(36), LayawayStatus::picked_up, -1, false},
      {std::nullopt, LayawayStatus::active, nullptr, false},
  };
  for (const auto& c : cases) {
    // Written straight to the table, because the repository would refuse to take 12 on a price of
    // 10 or to reserve the same item repeatedly.
    auto row = testing::committed(db::Layaway{.customer_id = cust.id, .item_id = thing.id,
                                              .employee_id = clerk.id, .total_price = Decimal(10),
                                              .amount_paid = Decimal(12), .status = c.status,
                                              .due_at = c.due});
    Json l = as_clerk_.get(path(row.id)).json();
    EXPECT_EQ(l["days_left"], c.days_left) << to_string(c.status);
    EXPECT_EQ(l["overdue"], c.overdue) << to_string(c.status);
    // 10 - 12 = -2: an overpaid balance is shown as it is and not cut off at zero.
    EXPECT_EQ(l["balance"], -2.0);
  }
}

TEST_F(LayawaysApi, RefundCancelAndRemindAreRecorded) {
  // Makes a new item each time, since one item can't be on two layaways. Each layaway starts with
  // 50 paid of 100.
  auto make = [&] {
    thing = item(db::Item{.description = "Gold ring"});
    return layaway_repo::open_layaway({.customer_id = cust.id, .item_id = thing.id,
                                       .employee_id = clerk.id, .total_price = Decimal(100),
                                       .deposit = Decimal(50)});
  };
  auto a = make(), b = make(), c = make();
  // An explicit amount: 25 of the 50 goes back and 25 stays.
  auto r = as_manager_.post(path(a.id, "/refund"), {{"employee_id", manager_.employee.id}, {"amount", 25}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["amount_paid"], 25.0);
  // A null amount means the full sum paid, the same as leaving it out.
  r = as_manager_.post(path(b.id, "/refund"), {{"employee_id", manager_.employee.id}, {"amount", nullptr}});
  EXPECT_EQ(r.json()["amount_paid"], 0.0);
  auto refunds = audits("layaway.refund");
  ASSERT_EQ(refunds.size(), 2u);
  // The audit text names the sum only when the request gave one; a full refund is recorded in
  // words.
  EXPECT_EQ(refunds[0].detail, "Refunded $25.00");
  EXPECT_EQ(refunds[1].detail, "Refunded full amount paid");
  // The audit event names the manager who made the refund, not the clerk who opened the layaway.
  EXPECT_EQ(refunds[0].employee_id, manager_.employee.id);

  // Cancelling is open to a clerk, unlike refund and reminder; the flag in the body makes it a
  // default.
  r = as_clerk_.post(path(c.id, "/cancel"), {{"defaulted", true}});
  EXPECT_EQ(r.json()["status"], "defaulted");

  // No consent on file: logged as skipped, still 200, and audited.
  r = as_manager_.post(path(c.id, "/remind"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "skipped");
  EXPECT_EQ(r.json()["layaway_id"], c.id);
  const std::string text = r.json()["body"];
  // The search stops before the date itself, which depends on the day the test runs.
  EXPECT_NE(text.find("Hi Rosa, your layaway #" + std::to_string(c.id) + " at your pawn shop is due "),
            std::string::npos) << text;
  // 100 less the 50 deposit.
  EXPECT_NE(text.find("Balance $50.00 remaining"), std::string::npos) << text;
  auto reminds = audits("sms.remind");
  ASSERT_EQ(reminds.size(), 1u);
  // The outcome is part of the audit text, so a reminder that was never sent can be told from one
  // that was.
  EXPECT_EQ(reminds[0].detail, "Manual layaway SMS reminder (skipped)");
}

// Every layaway answer matches its described schema: one with a due date,
// notes and payments, one without, through each of their routes.
TEST_F(LayawaysApi, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(as_clerk_);
  check.add("GET", "/api/layaways/defaults", as_clerk_.get("/api/layaways/defaults"));
  Json body = open_body(50, 10);
  body["due_at"] = "2030-12-24";
  body["notes"] = "Hold at the back";
  auto opened = as_clerk_.post("/api/layaways", body);
  check.add("POST", "/api/layaways", opened);
  // Read from the opening answer, because the following calls all work on this layaway.
  const long long id = opened.json()["id"];
  // The 40 clears the 50 after the deposit of 10; without it the pick-up below would be refused
  // and its success answer never checked.
  check.add("POST", "/api/layaways/{layaway_id}/payment",
            as_clerk_.post(path(id, "/payment"), {{"employee_id", me_.employee.id}, {"amount", 40}}));
  check.add("GET", "/api/layaways/{layaway_id}/payments", as_clerk_.get(path(id, "/payments")));
  check.add("POST", "/api/layaways/{layaway_id}/pickup", as_clerk_.post(path(id, "/pickup")));
  // Has no deposit and no notes, so the answers also cover a layaway with its optional parts left
  // out.
  auto bare = layaway_repo::open_layaway({.customer_id = cust.id,
                                          .item_id = item(db::Item{.description = "Bare"}).id,
                                          .employee_id = clerk.id,
                                          .total_price = Decimal(30)});
  check.add("GET", "/api/layaways/{layaway_id}", as_clerk_.get(path(bare.id)));
  check.add("GET", "/api/layaways", as_clerk_.get("/api/layaways"));
  // The empty object is needed: this route answers 422 when there is no body at all.
  check.add("POST", "/api/layaways/{layaway_id}/cancel",
            as_clerk_.post(path(bare.id, "/cancel"), Json::object()));
  // A third layaway, since the first is picked up and the second cancelled by now. It has a
  // deposit because a refund needs something paid.
  auto other = layaway_repo::open_layaway({.customer_id = cust.id,
                                           .item_id = item(db::Item{.description = "Other"}).id,
                                           .employee_id = clerk.id,
                                           .total_price = Decimal(30),
                                           .deposit = Decimal(5)});
  // Sent by the manager, as the clerk would get 403. The body has no amount, so the whole deposit
  // of 5 is refunded.
  check.add("POST", "/api/layaways/{layaway_id}/refund",
            as_manager_.post(path(other.id, "/refund"), {{"employee_id", manager_.employee.id}}));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
