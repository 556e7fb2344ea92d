// The loan routes through the whole middleware chain: route matching and
// request shapes, the loan JSON, the pledge intake's checks, and the action
// routes with their refusals, PIN gate and audit events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/rate_limit.h"
#include "loans/fixtures.h"
#include "support/answer_check.h"

namespace corvance {
namespace {

using namespace loans_test;

// Drives the loan routes through signed-in test clients, then checks the answer and what reached
// the database. Most tests seed settings or loans through the fixture, send a request as the clerk
// or the boss, and compare status, detail text or JSON with exact values. Rows are then reread or
// counted, so that a refusal is shown to leave nothing behind and a success to leave the right
// loan, item, transaction and audit event. Every test shares the fixture's customer and starts
// with the rate limiter reset.
class LoansRoutes : public LoansApi {
 protected:
  void SetUp() override {
    LoansApi::SetUp();
    // Wrong PINs are counted by the limiter. Without this reset, the test that locks an employee
    // out on purpose could make later tests fail with 429.
    rate_limit::reset_for_testing();
  }
  // Builds a valid pledge body and lays the extra fields over it, key by key. A key given here
  // replaces the default and a null stays in the body as a null, so this helper cannot leave out a
  // required field; bodies that lack one are written out by hand.
  Json intake(Json extra = Json::object()) {
    Json body = {{"customer_id", customer_.id}, {"description", "Gold ring"}, {"principal", 150}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body;
  }
  // Counts the whole table, whatever the status or customer, so callers must allow for loans they
  // seeded through the fixture.
  static long long loans() { return count("SELECT count(*) FROM loans"); }
};

// ---- routes and shapes

TEST_F(LoansRoutes, FixedPathsWinOverTheLoanIdAndBadIdsAreRefused) {
  auto d = clerk_.get("/api/loans/defaults");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json(), (Json{{"storage_fee_default", 3.0},
                            {"storage_fee_vehicle", 5.0},
                            {"interest_rate_default", 0.03},
                            {"interest_rate_vehicle", 0.03}}));
  // A setting that does not parse as a number must not break the route: the built-in 3.0 is
  // answered instead.
  setting("storage_fee_default", "lots");
  EXPECT_EQ(clerk_.get("/api/loans/defaults").json()["storage_fee_default"], 3.0);

  // If the id route matched first, "overdue" would be read as a loan id and answer 422, as "abc"
  // does on the next line.
  EXPECT_EQ(clerk_.get("/api/loans/overdue").json(), Json::array());
  EXPECT_EQ(clerk_.get("/api/loans/abc").status, 422);
  auto missing = clerk_.get("/api/loans/12");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Loan not found");
  // Unlike the loan itself, the history of an id with no loan is an empty list with status 200,
  // not a 404.
  auto history = clerk_.get("/api/loans/12/history");
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(history.json(), Json::array());
  // A fresh client has no session, so the refusal comes from the sign-in check.
  EXPECT_EQ(TestClient().get("/api/loans").status, 401);
}

TEST_F(LoansRoutes, MalformedBodiesAnswer422AndWriteNothing) {
  // Gives the action routes a real loan to name, so a 422 can only come from the body. It is also
  // the one loan counted at the end.
  Loan l = loan_due_in(days(5));
  struct Case {
    std::string path;
    Json body;
  };
  // Each body either lacks a required field, has a wrong type, or sends null where a field may be
  // left out but not be null. The last kind matters most: "months" and "mode" have defaults, yet
  // an explicit null does not select them.
  const Case cases[] = {
      {"/api/loans", {{"description", "x"}, {"principal", 5}}},
      {"/api/loans", {{"customer_id", customer_.id}, {"principal", 5}}},
      {"/api/loans", {{"customer_id", customer_.id}, {"description", "x"}}},
      {"/api/loans", intake({{"is_vehicle", nullptr}})},
      {"/api/loans", intake({{"principal", "lots"}})},
      {path(l.id, "payment"), {{"payment_type", "interest"}}},
      {path(l.id, "payment"), {{"amount", 5}, {"payment_type", nullptr}}},
      {path(l.id, "waive-interest"), {{"pin", "1"}}},
      {path(l.id, "waive-interest"), {{"employee_id", 1}, {"pin", "1"}, {"months", nullptr}}},
      {path(l.id, "surrender"), {{"mode", nullptr}}},
      {path(l.id, "surrender"), {{"waiver_acknowledged", nullptr}}},
      {path(l.id, "surrender"), nullptr},  // no body at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    EXPECT_EQ(clerk_.post(c.path, c.body).status, 422);
  }
  // The one loan is the seeded one. The fixture writes it without an event row, so any event would
  // have come from a request.
  EXPECT_EQ(loans(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM loan_events"), 0);
}

// ---- pledge intake and the loan JSON

TEST_F(LoansRoutes, IntakeOpensTheLoanAndAnswersItsJson) {
  setting("storage_fee_default", "4.50");
  setting("interest_rate_default", "0.05");
  // The extra fields test the clean-up of input: a fee the clerk may not choose, text with spaces
  // around it, and "none" as a metal.
  auto r = clerk_.post("/api/loans", intake({{"storage_fee", 99},
                                             {"shelf_location", "  B2  "},
                                             {"metal", "none"},
                                             {"description", "  Gold ring  "}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing vectors checks the order as well as the names, so adding, dropping or moving a key
  // in the loan JSON fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "customer_id", "item_id", "principal", "amount_paid", "balance",
                      "redemption_amount", "interest_owed", "interest_month", "storage_owed",
                      "storage_month", "monthly_payment", "amount_to_current", "interest_months",
                      "storage_months", "months_in_pawn", "days_in_pawn", "days_overdue",
                      "standing", "interest_due", "forfeit_eligible", "item_display_id",
                      "interest_rate", "storage_fee", "opened_at", "due_at", "status",
                      "renewal_count", "redeemed_at", "forfeited_at", "is_vehicle", "vehicle"}));
  const long long loan_id = j["id"], item_id = j["item_id"];
  EXPECT_EQ(j["principal"], 150.0);
  EXPECT_TRUE(j["principal"].is_number());
  EXPECT_EQ(j["storage_fee"], 4.5);  // from the settings, never the body
  EXPECT_EQ(j["interest_rate"], 0.05);
  // A month is owed from the day the loan opens: the new loan already shows one month of interest
  // and one of storage, and counts as one month in pawn after 0 days.
  EXPECT_EQ(j["interest_months"], 1);
  EXPECT_EQ(j["storage_months"], 1);
  EXPECT_EQ(j["amount_to_current"], 12.0);  // 7.50 + 4.50
  // The principal of 150.00 plus the 12.00 owed for the first month.
  EXPECT_EQ(j["redemption_amount"], 162.0);
  EXPECT_EQ(j["days_in_pawn"], 0);
  EXPECT_EQ(j["months_in_pawn"], 1);
  EXPECT_EQ(j["standing"], "current");
  EXPECT_EQ(j["item_display_id"], "L-" + std::to_string(item_id));
  EXPECT_EQ(j["status"], "open");
  // Fields that do not apply are present with a null value rather than left out, which the key
  // list above depends on.
  EXPECT_EQ(j["vehicle"], nullptr);
  EXPECT_EQ(j["redeemed_at"], nullptr);

  // Reads the rows back, since the JSON does not show the item's own fields. The text was trimmed
  // and "none" was stored as no metal; category and condition were absent from the body and took
  // their defaults.
  Loan stored = reread(loan_id);
  auto it = item_of(stored);
  EXPECT_EQ(it.description, "Gold ring");
  EXPECT_EQ(it.shelf_location, "B2");
  EXPECT_EQ(it.metal, std::nullopt);
  EXPECT_EQ(it.category, db::ItemCategory::other);
  EXPECT_EQ(it.condition, db::ItemCondition::good);
  EXPECT_EQ(txns(item_id).at(0).employee_id, clerk_who_.employee.id);

  auto a = audits("loan.open");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].employee_id, clerk_who_.employee.id);
  EXPECT_EQ(a[0].entity_id, loan_id);
  // The bytes E2 80 94 are the UTF-8 form of an em dash. The literal is split after other escapes
  // of this kind only where the next character could be read as a hex digit; here a space follows.
  EXPECT_EQ(a[0].detail, "Opened loan #" + std::to_string(loan_id) + " on new item #" +
                             std::to_string(item_id) + " (L-" + std::to_string(item_id) +
                             ") \xE2\x80\x94 principal $150.00");

  auto again = clerk_.get(path(loan_id));
  EXPECT_EQ(again.json()["id"], loan_id);
  auto hist = clerk_.get(path(loan_id, "history")).json();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["event_type"], "opened");
  EXPECT_EQ(hist[0]["amount"], 150.0);
  EXPECT_EQ(clerk_.get("/api/loans").json().size(), 1u);
}

TEST_F(LoansRoutes, IntakeRefusalsComeInOrderAndWriteNothing) {
  // The ID image rule is on for the first group, so these cases show that a missing or banned
  // customer is refused before the image is asked for.
  auto banned = customer({.first_name = "Bad", .last_name = "Actor", .is_banned = true});
  setting("require_id_image", "true");
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string detail;
  };
  const std::string id_scan =
      "ID scan required: this customer has no ID image on file. Capture the front of their ID "
      "(Customers \xE2\x86\x92 ID scans) before opening a pawn.";
  // The last body has two faults, no ID image and a blank description. Getting the image text
  // proves that check runs first.
  const Case with_id_required[] = {
      {"no customer", intake({{"customer_id", 999999}}), 404, "Customer not found"},
      {"banned", intake({{"customer_id", banned.id}}), 400, "This customer is banned."},
      {"no id image, blank description", intake({{"description", "   "}}), 400, id_scan},
  };
  for (const Case& c : with_id_required) {
    SCOPED_TRACE(c.name);
    auto r = clerk_.post("/api/loans", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // With the image rule off, requests from the same customer reach the checks on the pledge
  // itself. Each body below has a single fault, so these cases fix the texts but not the order
  // among them.
  setting("require_id_image", "false");
  // Names are matched exactly: "Jewelry" and "Cash" are refused for their capital letter, and the
  // refused value is repeated in the answer as it was sent.
  const Case cases[] = {
      {"blank description", intake({{"description", "   "}}), 400, "Item description is required"},
      {"category case", intake({{"category", "Jewelry"}}), 400, "Invalid category: Jewelry"},
      {"condition", intake({{"condition", "mint"}}), 400, "Invalid condition: mint"},
      {"tender case", intake({{"tender_type", "Cash"}}), 400, "Invalid tender type: Cash"},
      {"no principal", intake({{"principal", 0}}), 400, "Principal must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = clerk_.post("/api/loans", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(loans(), 0);
  EXPECT_TRUE(audits("loan.open").empty());

  // With an ID image on file the same customer may pawn.
  setting("require_id_image", "true");
  // The intake looks for a stored document of the customer's; the row is committed so that the
  // request, which does its own database work, can see it.
  testing::committed(db::CustomerDocument{.customer_id = customer_.id,
                                          .doc_type = "id_front",
                                          .content_type = "image/jpeg",
                                          .image_data = "jpeg"});
  EXPECT_EQ(clerk_.post("/api/loans", intake()).status, 200);
}

// The item, loan, event and transaction rows go to the database together
// with the commit: one the database refuses (the item first, the loan
// second) takes the others with it.
TEST_F(LoansRoutes, IntakeRowTheDatabaseRefusesWritesNothing) {
  // Items outlive the per-test clean-up: count from here.
  const long long items = count("SELECT count(*) FROM items");
  // The brand belongs to the item and the VIN to the loan, so the two bodies fail on different
  // rows. The second needs is_vehicle set, because vehicle fields are dropped from other pledges
  // and the long VIN would never reach the database.
  const Json refused[] = {
      intake({{"brand", std::string(121, 'b')}}),
      intake({{"is_vehicle", true}, {"vehicle_vin", std::string(41, 'v')}}),
  };
  for (const Json& body : refused) {
    SCOPED_TRACE(body.dump().substr(0, 80));
    auto r = clerk_.post("/api/loans", body);
    // A value too long for its column is answered as the client's error, not as a server failure.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_THAT(r.detail(), ::testing::HasSubstr("too long"));
  }
  EXPECT_EQ(loans(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM items"), items);
  EXPECT_EQ(count("SELECT count(*) FROM loan_events"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  EXPECT_TRUE(audits("loan.open").empty());
  // A plain pledge after the two failures shows that no broken transaction is left behind, and the
  // count of 1 that only this pledge was written.
  EXPECT_EQ(clerk_.post("/api/loans", intake()).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 1);
}

TEST_F(LoansRoutes, IntakeTermsVehiclesAndNullFields) {
  // A rate of 0 from the clerk stands; a vehicle pledge takes the vehicle fee.
  auto car = clerk_.post("/api/loans", intake({{"is_vehicle", true},
                                               {"interest_rate", 0},
                                               {"vehicle_make", "Ford"},
                                               {"vehicle_plate", nullptr},
                                               {"tender_type", "store_credit"}}));
  ASSERT_EQ(car.status, 200) << car.body;
  // Zero is a real rate and must not be taken for a missing one, which would have given the
  // default of 0.03.
  EXPECT_EQ(car.json()["interest_rate"], 0.0);
  // The fee is what shows the vehicle terms were used: 5.0 against 3.0 for other pledges. The two
  // default rates are equal and could not tell them apart.
  EXPECT_EQ(car.json()["storage_fee"], 5.0);
  EXPECT_EQ(car.json()["vehicle"],
            (Json{{"make", "Ford"}, {"model", nullptr}, {"color", nullptr}, {"vin", nullptr},
                  {"plate", nullptr}}));

  // Vehicle fields on a non-vehicle pledge are dropped; null category and
  // condition give an item without them.
  auto ring = clerk_.post("/api/loans", intake({{"vehicle_make", "Ford"},
                                                {"category", nullptr},
                                                {"condition", ""},
                                                {"interest_rate", nullptr},
                                                {"tender_type", nullptr}}));
  ASSERT_EQ(ring.status, 200) << ring.body;
  EXPECT_EQ(ring.json()["vehicle"], nullptr);
  // A null rate counts as not given and takes the default, unlike the 0 above.
  EXPECT_EQ(ring.json()["interest_rate"], 0.03);
  Loan stored = reread(ring.json()["id"]);
  EXPECT_EQ(stored.vehicle_make, std::nullopt);
  // Null and absent differ here: an absent category is stored as "other", a null one as no
  // category. An empty condition acts like null.
  EXPECT_EQ(item_of(stored).category, std::nullopt);
  EXPECT_EQ(item_of(stored).condition, std::nullopt);
}

// A rate keeps its four places wherever it comes in: the clerk's rate on a
// pledge, the shop's suggested rates and the sales-tax rate in the
// settings, and so the rate a loan opened without one takes. Cents of a
// rate are never what was agreed.
TEST_F(LoansRoutes, RatesKeepTheirFourPlacesOnEveryRoad) {
  // Settings are changed through the admin's own client, while the clerk's session goes on opening
  // the loans.
  TestClient admin;
  sign_in(admin, EmployeeRole::admin, "Ada", "Admin");
  struct Case {
    const char* rate;    // as sent, a JSON number
    const char* stored;  // the loan's column
    const char* month;   // one month's interest on 150.00
  };
  // Interest comes from the rate as stored, then is rounded to the cent. 0.0325 of 150.00 is
  // 4.875, so 4.88. 0.03255 is stored as 0.0326 and gives 4.89; the unrounded rate would give
  // 4.8825, so 4.88. 0.0001 would give only 0.015, and the expected 0.50 shows a monthly minimum.
  const Case cases[] = {
      {"0.045", "0.0450", "6.75"},   {"0.0325", "0.0325", "4.88"}, {"0.1234", "0.1234", "18.51"},
      {"0.125", "0.1250", "18.75"},  {"0.0001", "0.0001", "0.50"}, {"0.03255", "0.0326", "4.89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Json rate = Json::parse(c.rate);
    const Json stored = Json::parse(c.stored);
    // The same number is sent as the item's purity, which also keeps four places, so one request
    // checks both columns.
    auto given = clerk_.post("/api/loans", intake({{"interest_rate", rate}, {"purity", rate}}));
    ASSERT_EQ(given.status, 200) << given.body;
    EXPECT_EQ(given.json()["interest_rate"], stored);
    EXPECT_EQ(given.json()["interest_month"], Json::parse(c.month));
    const Loan loan = reread(given.json()["id"]);
    EXPECT_EQ(loan.interest_rate, D(c.stored));
    EXPECT_EQ(item_of(loan).purity, D(c.stored));

    // The settings keep the rate as sent; a loan opened on them stores it
    // at the column's four places.
    auto saved = admin.patch("/api/settings", {{"interest_rate_default", rate},
                                               {"interest_rate_vehicle", rate},
                                               {"sales_tax_rate", rate}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    // For 0.03255 the settings answer 0.03255 while the defaults route below answers 0.0326:
    // rounding happens when the rate is offered or stored on a loan, not when it is saved.
    EXPECT_EQ(saved.json()["interest_rate_default"], rate);
    EXPECT_EQ(saved.json()["sales_tax_rate"], rate);
    const Json defaults = clerk_.get("/api/loans/defaults").json();
    // The form is offered the rate a loan will store.
    EXPECT_EQ(defaults["interest_rate_default"], stored);
    EXPECT_EQ(defaults["interest_rate_vehicle"], stored);
    EXPECT_EQ(clerk_.get("/api/transactions/sales-tax-rate").json()["rate"], rate);
    // Vehicle pledges read a different setting, so both kinds are opened. Sending the offered rate
    // back must not round it a second time into another value.
    for (bool vehicle : {false, true}) {
      auto by_default = clerk_.post("/api/loans", intake({{"is_vehicle", vehicle}}));
      ASSERT_EQ(by_default.status, 200) << by_default.body;
      EXPECT_EQ(reread(by_default.json()["id"]).interest_rate, D(c.stored));
      // The open-loan form sends the suggested rate back as the loan's own.
      auto sent_back = clerk_.post(
          "/api/loans", intake({{"is_vehicle", vehicle}, {"interest_rate", defaults["interest_rate_default"]}}));
      ASSERT_EQ(sent_back.status, 200) << sent_back.body;
      EXPECT_EQ(reread(sent_back.json()["id"]).interest_rate, D(c.stored));
    }
  }
  // The smallest negative rate that four places can hold, so it cannot pass by rounding to zero.
  EXPECT_EQ(clerk_.post("/api/loans", intake({{"interest_rate", -0.0001}})).detail(),
            "Interest rate can't be negative");
}

TEST_F(LoansRoutes, IntakeWithoutAnOpenDrawerIsRefused) {
  // The fixture opens no drawer, so switching the rule on is enough to have the pledge refused.
  setting("require_open_drawer", "true");
  auto r = clerk_.post("/api/loans", intake());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(),
            "No cash drawer is open. Open a register/drawer before recording transactions.");
  EXPECT_EQ(loans(), 0);
}

TEST_F(LoansRoutes, ListsJudgeLoansAgainstTheForfeitThreshold) {
  setting("forfeit_after_days", "60");
  // The extra hour puts each loan clearly past a whole number of days. 60 days late meets the
  // threshold of 60 and 59 does not, so the limit itself counts as eligible.
  Loan sixty = loan_due_in(-days(60) - hours(1));
  Loan fifty_nine = loan_due_in(-days(59) - hours(1));
  Loan two_hours = loan_due_in(-hours(2));
  Loan ahead = loan_due_in(days(40));
  auto list = clerk_.get("/api/loans/overdue").json();
  ASSERT_EQ(list.size(), 3u);
  // The list runs from the oldest due date to the newest, so positions can be tested directly.
  EXPECT_EQ(list[0]["id"], sixty.id);
  EXPECT_EQ(list[0]["forfeit_eligible"], true);
  EXPECT_EQ(list[1]["id"], fifty_nine.id);
  EXPECT_EQ(list[1]["forfeit_eligible"], false);
  EXPECT_EQ(list[2]["id"], two_hours.id);
  // Only whole days are counted: two hours late is 0 days overdue, yet the loan is already on the
  // overdue list, with standing "due".
  EXPECT_EQ(list[2]["days_overdue"], 0);
  EXPECT_EQ(list[2]["standing"], "due");
  // An unknown status value is not refused; all four open loans come back, including the one that
  // is not yet due.
  auto open = clerk_.get("/api/loans?status=whatever").json();
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[3]["id"], ahead.id);
  // A due date 40 days away lies more than one 30-day period ahead, so the current month is
  // already paid and nothing is owed.
  EXPECT_EQ(open[3]["interest_months"], 0);
  EXPECT_EQ(open[3]["storage_months"], 0);
  EXPECT_EQ(open[3]["amount_to_current"], 0.0);
}

// ---- actions

TEST_F(LoansRoutes, RenewAndRedeemTakeAnOptionalTender) {
  // One loan for each way of naming no tender: no body at all, a body of JSON null, and an empty
  // tender_type. All three must be booked as cash.
  Loan a = loan_due_in(days(5)), b = loan_due_in(days(5)), c = loan_due_in(days(5));
  auto none = clerk_.send("POST", path(a.id, "renew"), std::nullopt);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["status"], "renewed");
  EXPECT_EQ(none.json()["renewal_count"], 1);
  EXPECT_EQ(clerk_.send_raw("POST", path(b.id, "renew"), "null",
                            {{"Content-Type", "application/json"}}).status, 200);
  EXPECT_EQ(clerk_.post(path(c.id, "redeem"), {{"tender_type", ""}}).status, 200);
  for (const Loan& l : {a, b, c}) EXPECT_EQ(txns(l.item_id).at(0).tender_type, TenderType::cash);
  EXPECT_EQ(txns(a.item_id).at(0).employee_id, clerk_who_.employee.id);

  auto renew_audit = audits("loan.renew");
  // The two renewals come first to last, so the first entry belongs to the first loan. The
  // redemption is filed under its own action.
  ASSERT_EQ(renew_audit.size(), 2u);
  EXPECT_EQ(renew_audit[0].detail, "Renewed loan #" + std::to_string(a.id) + " (renewal #1)");
  EXPECT_EQ(audits("loan.redeem").at(0).detail, "Redeemed loan #" + std::to_string(c.id));

  // A fresh loan is needed because the others have been acted on. The bad tender must be refused
  // before the loan changes, hence the check that it is still open.
  Loan d = loan_due_in(days(5));
  auto bad = clerk_.post(path(d.id, "redeem"), {{"tender_type", "Cash"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "Invalid tender type: Cash");
  EXPECT_EQ(reread(d.id).status, LoanStatus::open);
}

TEST_F(LoansRoutes, ActionsOnLoansTheyCannotApplyToAnswer400) {
  // Taken before any request and compared at the end, so that refused actions are shown to add no
  // audit rows.
  const long long audited = count("SELECT count(*) FROM audit_log WHERE action LIKE 'loan.%'");
  Loan closed = loan({.principal = D("5"), .due_at = utc_now(), .status = LoanStatus::redeemed});
  struct Case {
    std::string action;
    Json body;
    const char* detail;
  };
  // The surrender body acknowledges the waiver; without that the request would stop at the waiver
  // check and never reach the loan's status.
  const Case cases[] = {
      {"renew", nullptr, "Loan cannot be renewed"},
      {"redeem", nullptr, "Loan cannot be redeemed"},
      {"surrender", {{"waiver_acknowledged", true}}, "Loan cannot be surrendered (already closed?)"},
      {"payment", {{"amount", 5}}, "Payment could not be applied"},
  };
  // A closed loan and an unknown id get the same 400 and text, so these routes never answer 404.
  // The LL suffix gives both list elements one type, which the braced list needs.
  for (long long id : {closed.id, 424242LL}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.action + " " + std::to_string(id));
      auto r = clerk_.post(path(id, c.action), c.body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.detail(), c.detail);
    }
    // Sent by the boss, since the clerk would be stopped with 403 before the loan was looked at.
    auto f = boss_.post(path(id, "forfeit"));
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.detail(), "Loan cannot be forfeited");
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'loan.%'"), audited);
}

TEST_F(LoansRoutes, ForfeitIsForManagers) {
  Loan l = loan_due_in(days(20));  // not yet due
  auto denied = clerk_.post(path(l.id, "forfeit"));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.detail(), "Manager or admin access required");
  // The loan is still 20 days from its due date and is forfeited all the same: forfeit_eligible
  // informs the lists but does not bar a manager.
  auto ok = boss_.post(path(l.id, "forfeit"));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["status"], "forfeited");
  // A closed loan has no standing, and it is no longer offered for forfeit.
  EXPECT_EQ(ok.json()["standing"], nullptr);
  EXPECT_EQ(ok.json()["forfeit_eligible"], false);
  EXPECT_TRUE(ok.json()["forfeited_at"].is_string());
  auto a = audits("loan.forfeit");
  // One entry after two requests: the clerk's refused attempt leaves no event.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].employee_id, boss_who_.employee.id);
  EXPECT_EQ(a[0].detail,
            "Forfeited loan #" + std::to_string(l.id) + " \xE2\x80\x94 item to shop inventory");
}

TEST_F(LoansRoutes, SurrenderChecksModeThenWaiverThenPayout) {
  Loan l = loan_due_in(days(5));
  struct Case {
    Json body;
    const char* detail;
  };
  // Each body passes the checks before the one it is meant to fail. The wrong mode comes without a
  // waiver, so its text proves the mode is checked first; the empty object falls back to the
  // default mode and stops at the waiver; the tender is reached only with a valid payout.
  const Case cases[] = {
      {{{"mode", "Buyout"}}, "mode must be 'pure' or 'buyout'"},
      {Json::object(),
       "The customer must sign the voluntary-surrender waiver before the pledge can be "
       "surrendered."},
      {{{"mode", "buyout"}, {"waiver_acknowledged", true}, {"payout", nullptr}},
       "An equity buy-out requires a payout amount greater than 0."},
      {{{"mode", "buyout"}, {"waiver_acknowledged", true}, {"payout", -1}},
       "An equity buy-out requires a payout amount greater than 0."},
      {{{"mode", "buyout"}, {"waiver_acknowledged", true}, {"payout", 5}, {"tender_type", "Card"}},
       "Invalid tender type: Card"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = clerk_.post(path(l.id, "surrender"), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(reread(l.id).status, LoanStatus::open);

  auto ok = clerk_.post(path(l.id, "surrender"),
                        {{"mode", "buyout"}, {"waiver_acknowledged", true}, {"payout", 150}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(txns(l.item_id).at(0).amount, D("150.00"));
  // A pure surrender ignores a payout in the body: 50 is sent, yet no transaction is written and
  // the audit text names no amount.
  Loan p = loan_due_in(days(5));
  EXPECT_EQ(clerk_.post(path(p.id, "surrender"),
                        {{"mode", "pure"}, {"waiver_acknowledged", true}, {"payout", 50}})
                .status,
            200);
  EXPECT_TRUE(txns(p.item_id).empty());
  auto a = audits("loan.surrender");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].detail,
            "Voluntary surrender (buyout, payout $150.00) \xE2\x80\x94 waiver v1 acknowledged; "
            "90-day resale hold from pledge date");
  EXPECT_EQ(a[1].detail,
            "Voluntary surrender (pure) \xE2\x80\x94 waiver v1 acknowledged; 90-day resale hold "
            "from pledge date");
}

TEST_F(LoansRoutes, Payments) {
  Loan ahead = loan_due_in(days(45));
  // The type is checked before the loan is looked at.
  auto bad_type = clerk_.post(path(424242, "payment"), {{"amount", 5}, {"payment_type", "Interest"}});
  EXPECT_EQ(bad_type.status, 400);
  EXPECT_EQ(bad_type.detail(), "payment_type must be 'principal' or 'interest'");
  // Judged as stored, to the cent: 0.004 is no payment.
  for (Json amount : {Json(0), Json(-5), Json(0.004), Json("-0.001")}) {
    SCOPED_TRACE(amount.dump());
    auto r = clerk_.post(path(ahead.id, "payment"), {{"amount", amount}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "Payment could not be applied");
  }
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  // Interest in whole months of 6.00, twelve at most: anything else is
  // refused with the amounts that would be taken, and nothing is written.
  Loan due = loan_due_in(days(5));
  // 9 falls between one month and two, so both neighbouring amounts are offered. The others exceed
  // twelve months, 12 x 6.00 = 72.00, and must get the same text however large they are, 1e30
  // included.
  const std::pair<Json, const char*> refused[] = {
      {9, "Interest is paid in whole months of $6.00: $6.00 pays 1 month, $12.00 pays 2 months."},
      {1e6, "One interest payment buys at most 12 months: the most it can take is $72.00."},
      {99999999.99, "One interest payment buys at most 12 months: the most it can take is $72.00."},
      {"1e30", "One interest payment buys at most 12 months: the most it can take is $72.00."},
  };
  for (const auto& [amount, detail] : refused) {
    SCOPED_TRACE(amount.dump());
    auto r =
        clerk_.post(path(due.id, "payment"), {{"amount", amount}, {"payment_type", "interest"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), detail);
  }
  EXPECT_EQ(reread(due.id).due_at, due.due_at);
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
  // Exactly the maximum is accepted. It buys twelve periods of 30 days, so the due date moves by
  // 360 days.
  auto year = clerk_.post(path(due.id, "payment"), {{"amount", 72}, {"payment_type", "interest"}});
  ASSERT_EQ(year.status, 200) << year.body;
  EXPECT_EQ(year.json()["due_at"], to_iso(due.due_at + days(360)));

  // With the due date 45 days away there is no interest to take yet. The same loan still accepts a
  // principal payment below.
  auto advance = clerk_.post(path(ahead.id, "payment"), {{"amount", 6}, {"payment_type", "interest"}});
  EXPECT_EQ(advance.status, 400);
  EXPECT_THAT(advance.detail(), ::testing::StartsWith("This loan is already current through "));

  auto ok = clerk_.post(path(ahead.id, "payment"), {{"amount", 25}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["amount_paid"], 25.0);
  EXPECT_EQ(ok.json()["balance"], 75.0);
  // The interest payment above was audited too, so the newest entry is the one to read.
  EXPECT_EQ(audits("loan.payment").back().detail,
            "principal payment $25.00 on loan #" + std::to_string(ahead.id));
  EXPECT_EQ(audits("loan.payment").back().employee_id, clerk_who_.employee.id);

  // The same kind of payment was accepted a moment ago, so the refusal is due to the drawer rule
  // alone.
  setting("require_open_drawer", "true");
  auto no_drawer = clerk_.post(path(ahead.id, "payment"), {{"amount", 5}});
  EXPECT_EQ(no_drawer.status, 400);
  EXPECT_EQ(no_drawer.detail(),
            "No cash drawer is open. Open a register/drawer before recording transactions.");
}

TEST_F(LoansRoutes, WaiverIsAuthorisedByThePinInTheBody) {
  Loan l = loan_due_in(-days(31));  // owes two periods
  // The boss holds the session while this associate's id and PIN go in the body. Two different
  // people are needed to show which of them is recorded.
  auto other = testing::make_signed_in(EmployeeRole::associate, "Ola", "Other");
  // Wrong PIN first, also on a loan that does not exist.
  auto wrong = boss_.post(path(424242, "waive-interest"),
                          {{"employee_id", other.employee.id}, {"pin", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.detail(), "Invalid PIN");

  auto ok = boss_.post(path(l.id, "waive-interest"), {{"employee_id", other.employee.id},
                                                      {"pin", other.pin},
                                                      {"months", 5},
                                                      {"reason", "   "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The waiver is capped at what is owed: two periods of 30 days move the due date by 60 days.
  EXPECT_EQ(reread(l.id).due_at, l.due_at + days(60));  // two waived, not five
  auto ev = loan_repo::get_loan_history(l.id);
  EXPECT_EQ(ev.at(0).notes->find("Reason"), std::string::npos);  // blank reason reached it as null
  // The transaction and the audit entry name the employee whose PIN was given, not the one signed
  // in.
  EXPECT_EQ(txns(l.item_id).at(0).employee_id, other.employee.id);
  auto a = audits("loan.waive_interest");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].employee_id, other.employee.id);
  // The text carries the request's own values: months as asked, and the reason untrimmed. The four
  // spaces after the dash are the separator and the three of the reason, so they must stay.
  EXPECT_EQ(a[0].detail, "waived 5 month(s) interest on loan #" + std::to_string(l.id) +
                             " \xE2\x80\x94    ");

  Loan m = loan_due_in(-days(1));
  // An explicit 0 is not replaced by the default number of months. This loan does owe interest, so
  // the refusal comes from the 0.
  auto zero = boss_.post(path(m.id, "waive-interest"),
                         {{"employee_id", other.employee.id}, {"pin", other.pin}, {"months", 0}});
  EXPECT_EQ(zero.detail(), "Interest could not be waived");
  Loan ahead = loan_due_in(days(40));
  // The PIN is right and months is left out, so the request gets as far as the loan and is refused
  // because it is paid ahead.
  auto paid_ahead = boss_.post(path(ahead.id, "waive-interest"),
                               {{"employee_id", other.employee.id}, {"pin", other.pin}});
  EXPECT_EQ(paid_ahead.status, 400);
  EXPECT_THAT(paid_ahead.detail(),
              ::testing::StartsWith("There's no interest owed on this loan to waive"));
}

TEST_F(LoansRoutes, WaiverPinLockoutAppliesNothing) {
  Loan l = loan_due_in(-days(1));
  auto who = testing::make_signed_in(EmployeeRole::associate, "Lou", "Locked");
  testing::TestResponse last;
  // One attempt past the free ones sets the lock. That attempt itself still answers 401, though
  // its text already gives the waiting time.
  for (int i = 0; i < rate_limit::FREE_ATTEMPTS + 1; ++i)
    last = clerk_.post(path(l.id, "waive-interest"), {{"employee_id", who.employee.id}, {"pin", "x"}});
  EXPECT_EQ(last.status, 401);
  EXPECT_THAT(last.detail(), ::testing::StartsWith("Too many incorrect PINs. Try again in "));
  // The right PIN no longer helps while the lock holds: the answer is now 429, with a header
  // saying when to retry.
  auto locked = clerk_.post(path(l.id, "waive-interest"),
                            {{"employee_id", who.employee.id}, {"pin", who.pin}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(locked.has_header("Retry-After"));
  // The loan would have been a month or more better off had any attempt gone through, so an
  // unchanged due date and an empty history show that none did.
  EXPECT_EQ(reread(l.id).due_at, l.due_at);
  EXPECT_TRUE(loan_repo::get_loan_history(l.id).empty());
}

// Every loan answer matches its described schema: a vehicle pledge and a
// plain one through the intake, the lists, the history and each action.
TEST_F(LoansRoutes, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(clerk_);
  // The route template goes in beside the answer of the real request, because the schema is
  // described for the template and not for a concrete id.
  check.add("GET", "/api/loans/defaults", clerk_.get("/api/loans/defaults"));
  auto car = clerk_.post("/api/loans", intake({{"is_vehicle", true}, {"vehicle_make", "Ford"},
                                               {"vehicle_vin", "VIN1"}}));
  check.add("POST", "/api/loans", car);
  // The null category covers the nullable side of the schema, as the vehicle pledge above covers
  // the filled vehicle object.
  check.add("POST", "/api/loans", clerk_.post("/api/loans", intake({{"category", nullptr}})));
  // This loan serves several routes in turn, so the order matters: it must be open and late for
  // the overdue list, and it is redeemed last because that closes it.
  Loan late = loan_due_in(-days(40));
  check.add("GET", "/api/loans", clerk_.get("/api/loans"));
  check.add("GET", "/api/loans/overdue", clerk_.get("/api/loans/overdue"));
  check.add("POST", "/api/loans/{loan_id}/payment", clerk_.post(path(late.id, "payment"), {{"amount", 10}}));
  check.add("POST", "/api/loans/{loan_id}/renew", clerk_.post(path(late.id, "renew")));
  check.add("GET", "/api/loans/{loan_id}", clerk_.get(path(late.id)));
  check.add("GET", "/api/loans/{loan_id}/history", clerk_.get(path(late.id, "history")));
  check.add("POST", "/api/loans/{loan_id}/redeem", clerk_.post(path(late.id, "redeem")));
  // Forfeit and surrender each close a loan, so each gets one of its own. Forfeit also needs the
  // boss's session.
  check.add("POST", "/api/loans/{loan_id}/forfeit", boss_.post(path(loan_due_in(days(5)).id, "forfeit")));
  check.add("POST", "/api/loans/{loan_id}/surrender",
            clerk_.post(path(loan_due_in(days(5)).id, "surrender"), {{"waiver_acknowledged", true}}));
  auto other = testing::make_signed_in(EmployeeRole::associate, "Ola", "Other");
  // The loan must be late, or the waiver would be refused for want of interest owed and the
  // success schema would not be covered.
  check.add("POST", "/api/loans/{loan_id}/waive-interest",
            boss_.post(path(loan_due_in(-days(31)).id, "waive-interest"),
                       {{"employee_id", other.employee.id}, {"pin", other.pin}}));
  // Has to come after the last answer is added, so that none is left out of the comparison.
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
