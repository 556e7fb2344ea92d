// Import runs against the real database: dry runs and commits of small
// exports with rows already here, and a row that fails half-way.
#include <gtest/gtest.h>

#include "api/routers/migration.h"
#include "integrations/migration/importer.h"
#include "support/shop_db.h"

namespace corvance::importer {
namespace {

// The result as the import route answers it.
Json answer(const ImportResult& r) { return api::routers::migration::import_answer(r); }

using testing::at;

// Calls process() directly, without HTTP or a signed-in user, and checks its result in the JSON
// form the route would send. The helpers flatten parts of that JSON into string lists, so that a
// failed comparison shows all rows at once.
class ImportRun : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    // The transactions table is cleared as well, because the loan test expects it to be empty
    // after an import.
    start_clean("customers, items, loans, loan_events, transactions, audit_log");
  }

  // Stores a customer directly, bypassing the importer, to act as a row that was there before the
  // run. Fields left out stay unset, which matters to the tests on filling in blanks and on
  // matching without details.
  static db::Customer person(const std::string& first, const std::string& last,
                             std::optional<std::string> id_number = std::nullopt,
                             std::optional<std::string> import_ref = std::nullopt, bool system = false) {
    db::Customer c;
    c.first_name = first;
    c.last_name = last;
    c.id_number = id_number;
    c.import_ref = import_ref;
    c.is_system = system;
    return customer(c);
  }

  // Gives each duplicate as "row reason", for example "3 same name and phone as an existing
  // customer". Row numbers start at 1 with the first line below the header.
  static std::vector<std::string> reasons(const Json& d) {
    std::vector<std::string> out;
    for (const auto& e : d["duplicate_rows"])
      out.push_back(std::to_string(e["row"].get<int>()) + " " + e["reason"].get<std::string>());
    return out;
  }

  // Covers preview rows only. A row refused by validation is not among them, while one that fails
  // on writing stays in with the status "error".
  static std::vector<std::string> statuses(const Json& d) {
    std::vector<std::string> out;
    for (const auto& e : d["preview"]) out.push_back(e["_status"]);
    return out;
  }

  // Returns the first cell of the first row. No row at all and an SQL null both come back as
  // "NULL", so a test cannot tell these two apart.
  static std::string text(const std::string& sql) {
    db::Session s;
    auto r = s.exec(sql);
    return r.empty() || r[0][0].is_null() ? "NULL" : r[0][0].str();
  }
};

// Each row tests one rule: 1 a stored customer number under another name, 2 an ID number written
// differently, 3 the namesake of a system customer, 4 a known name with another ID number, 5 and 6
// the same number but for case and a trailing space, 7 a date, 8 a missing first name.
const char* kCustomers =
    "Cust No,First,Last,Phone,City,DL Number,DOB\n"
    "C-9,Someone,Else,,,,\n"
    ",Ann,Lee,555-123-4567,Flint,D-123,\n"
    ",Bo,Ray,555 000 1111,,,\n"
    ",Ann,Lee,,,D999,\n"
    "N-1,Eve,Fox,,,,\n"
    "n-1 ,Eva,Foxx,,,,\n"
    ",Gus,Hill,,,,1/2/1970\n"
    ",,Nobody,,,,\n";

const Json kCustomerMap = {{"import_ref", "Cust No"}, {"first_name", "First"}, {"last_name", "Last"},
                           {"phone", "Phone"},        {"city", "City"},         {"id_number", "DL Number"},
                           {"date_of_birth", "DOB"}};

TEST_F(ImportRun, CustomersDryRunThenCommit) {
  const long long ann = person("Ann", "Lee", "d123").id;
  person("Cy", "Dee", std::nullopt, "C-9");
  person("Bo", "Ray", std::nullopt, std::nullopt, /*system=*/true);  // the walk-in is never matched
  // Taken after the three stored customers, so the later checks measure just what the import adds.
  const long long before = count("SELECT count(*) FROM customers");

  Json dry = answer(process("customers", kCustomers, kCustomerMap));
  EXPECT_EQ(count("SELECT count(*) FROM customers"), before);
  EXPECT_EQ(dry["committed"], false);
  EXPECT_EQ(dry["total_rows"], 8);
  // Duplicates count as valid: of 8 rows one is refused, and of the 7 valid ones 3 are duplicates.
  // That leaves the 4 rows (3, 4, 5 and 7) that the commit imports.
  EXPECT_EQ(dry["valid_rows"], 7);
  EXPECT_EQ(dry["skipped"], 1);
  EXPECT_EQ(dry["imported"], 0);
  EXPECT_EQ(dry["duplicates"], 3);
  // The dry run reports the update it would make to Ann, although nothing is written.
  EXPECT_EQ(dry["customers_updated"], 1);
  EXPECT_EQ(reasons(dry), (std::vector<std::string>{
                              "1 customer # C-9 was already imported",
                              "2 same name and ID number as an existing customer — filled in blank phone",
                              "6 customer # n-1 was already imported"}));
  EXPECT_EQ(dry["errors"], Json::parse(R"([{"row":8,"messages":["First name is required"]}])"));
  EXPECT_EQ(statuses(dry), (std::vector<std::string>{"duplicate", "duplicate", "new", "new", "new",
                                                     "duplicate", "new"}));
  // Entry 6 is row 7. Its date 1/2/1970 is read month first, as January 2.
  EXPECT_EQ(dry["preview"][6]["date_of_birth"], "1970-01-02");

  Json done = answer(process("customers", kCustomers, kCustomerMap, true));
  EXPECT_EQ(done["imported"], 4);
  EXPECT_EQ(done["duplicates"], 3);
  // A commit also fills the city, which the dry run cannot know is blank.
  EXPECT_EQ(reasons(done)[1],
            "2 same name and ID number as an existing customer — filled in blank phone, city");
  EXPECT_EQ(count("SELECT count(*) FROM customers"), before + 4);
  // The phone is stored in one fixed format, whatever the file's spelling.
  EXPECT_EQ(text("SELECT phone || ' ' || city FROM customers WHERE id = " + std::to_string(ann)),
            "(555) 123-4567 Flint");
  // Only blanks are filled in: the stored "d123" stays even though the row spells it "D-123".
  EXPECT_EQ(text("SELECT id_number FROM customers WHERE id = " + std::to_string(ann)), "d123");
  // The walk-in has the same name but is a system customer, so the row became a customer of its
  // own.
  EXPECT_EQ(count("SELECT count(*) FROM customers WHERE first_name = 'Bo' AND NOT is_system"), 1);

  // Imported again: every row with a number is already here.
  Json again = answer(process("customers", kCustomers, kCustomerMap));
  // All seven valid rows are found again, including row 7, which has just a name and a date of
  // birth to go by.
  EXPECT_EQ(again["duplicates"], 7);
  EXPECT_EQ(reasons(again)[4], "5 customer # N-1 was already imported");
}

// A phone written in other decimal digits (here Arabic-Indic) is a phone:
// it tells a row from a stored namesake without details, and two rows with
// the same number confirm each other.
TEST_F(ImportRun, PhonesInAnyDecimalDigits) {
  person("Jo", "Digits");
  // The digits read 5551234567 in row 1 and 5550001111 in rows 2 and 3; row 3 merely adds spaces.
  const std::string csv =
      "First,Last,Phone\n"
      "Jo,Digits,\u0665\u0665\u0665\u0661\u0662\u0663\u0664\u0665\u0666\u0667\n"
      "Al,Twin,\u0665\u0665\u0665\u0660\u0660\u0660\u0661\u0661\u0661\u0661\n"
      "Al,Twin,\u0665\u0665\u0665 \u0660\u0660\u0660 \u0661\u0661\u0661\u0661\n";
  const Json map = {{"first_name", "First"}, {"last_name", "Last"}, {"phone", "Phone"}};
  const long long before = count("SELECT count(*) FROM customers");
  Json done = answer(process("customers", csv, map, true));
  // A name alone does not make a duplicate. The stored Jo has no phone to compare, so the row is
  // imported as a new customer and flagged for a person to look at.
  EXPECT_EQ(done["flagged"], Json::parse(R"([{"row":1,"message":"Jo Digits: same name as an existing customer, )"
                                         R"(but nothing to confirm it's the same person"}])"));
  EXPECT_EQ(reasons(done), (std::vector<std::string>{"3 same name and phone as an existing customer"}));
  // Rows 1 and 2 are imported. Row 3 matches the customer that row 2 created in this same run.
  EXPECT_EQ(done["imported"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), before + 2);
  // The phone is stored in ASCII digits. The condition on phone leaves out the older Jo, who has
  // none.
  EXPECT_EQ(text("SELECT phone FROM customers WHERE first_name = 'Jo' AND phone IS NOT NULL"), "(555) 123-4567");
}

TEST_F(ImportRun, ItemsMatchByNumberSerialAndContent) {
  db::Item ring;
  ring.description = "14K Gold Ring";
  ring.category = db::ItemCategory::jewelry;
  ring.cost_basis = Decimal("250.00");
  const long long ring_id = item(ring).id;
  db::Item camera;
  camera.description = "Camera";
  camera.serial_number = "SN12345";
  camera.import_ref = "A-17";
  // The item is already sold, yet its stock number still counts as imported when row 1 brings it
  // again.
  camera.status = db::ItemStatus::sold;
  item(camera);

  // The two Drill rows are identical and both are imported: content is matched against items
  // stored before, not against other rows of the file. Row 7 is new as well, although its serial
  // differs from the stored camera's just in case and punctuation; that camera is sold and has
  // another stock number.
  const std::string file =
      "Stock No,Description,Category,Serial,Cost,Qty\n"
      "a-17,Anything,,,,\n"
      "T-88,14k gold ring,Jewelry,,250,\n"
      "t-88,Other,,,,\n"
      ",Drill,Tools,,40,3\n"
      ",Drill,Tools,,40,3\n"
      ",Pistol,Firearms,,,5\n"
      "X-1,Camera,Electronics,sn 123-45,,\n"
      ",Camera2,,sn-999,,\n"
      ",Camera3,,SN 999,,\n";
  const Json map = {{"import_ref", "Stock No"}, {"description", "Description"}, {"category", "Category"},
                    {"serial_number", "Serial"}, {"cost_basis", "Cost"},        {"quantity", "Qty"}};
  // Must come before the commit, which would turn the new rows into duplicates. Both runs have to
  // give the same reasons, so the dry run also remembers what earlier rows brought: row 3 matches
  // the T-88 of row 2 without anything being written.
  Json dry = answer(process("items", file, map));
  Json done = answer(process("items", file, map, true));
  for (const Json& d : {dry, done}) {
    EXPECT_EQ(reasons(d), (std::vector<std::string>{
                              "1 stock # a-17 was already imported",
                              "2 an identical item (description, category, cost, price, weight) is already here",
                              "3 stock # t-88 was already imported",
                              "9 an item with serial SN 999 is already here"}));
    EXPECT_EQ(d["valid_rows"], 9);
  }
  // Nine valid rows less four duplicates leaves rows 4 to 8.
  EXPECT_EQ(done["imported"], 5);
  // The ring had no stock number, so the matching row 2 gave it its own.
  EXPECT_EQ(text("SELECT import_ref FROM items WHERE id = " + std::to_string(ring_id)), "T-88");
  // A firearm is a single piece: the pistol's quantity of 5 becomes 1 and it is not stackable,
  // while each Drill row keeps its 3.
  EXPECT_EQ(text("SELECT string_agg(quantity || ':' || is_stackable || ':' || status, ',' ORDER BY id) "
                 "FROM items WHERE description IN ('Drill', 'Pistol')"),
            "3:true:available,3:true:available,1:false:available");
}

TEST_F(ImportRun, LoansFindBorrowersAndStoredLoans) {
  const long long ann = person("Ann", "Lee").id;
  const long long dan = person("Dan", "Roe", "D1").id;
  db::Item chain;
  chain.description = "Gold chain";
  chain.status = db::ItemStatus::in_loan;
  const long long chain_id = item(chain).id;
  db::Loan stored;
  stored.customer_id = dan;
  stored.item_id = chain_id;
  stored.principal = Decimal("100.00");
  stored.opened_at = at("2024-03-04T10:00:00");
  stored.due_at = at("2024-04-03T10:00:00");
  testing::committed(stored);
  // The same struct is changed and stored again as a second loan. It is redeemed, but its ticket
  // number still makes row 1 a duplicate.
  stored.import_ref = "T-1";
  stored.principal = Decimal("55.00");
  stored.status = db::LoanStatus::redeemed;
  testing::committed(stored);

  // Rows 2 and 3 are the same, but there is one such loan in the database. It accounts for row 2,
  // and row 3 is imported as a further loan.
  const std::string file =
      "Ticket,First,Last,Phone,DL,Item,Amount,Opened,Due,Rate,Fee\n"
      "t-1,New,Person,,,Watch,50,,,,\n"
      ",Dan,Roe,,D1,Gold Chain,100,3/4/2024,,,\n"
      ",Dan,Roe,,D1,Gold Chain,100,3/4/2024,,,\n"
      ",Ann,Lee,555-222-3333,,TV,80,2024-03-04,,0,0\n"
      ",Zed,Neu,,Z9,Saw,20,,,,\n"
      ",Zed,Neu,,Z9,Drill,30,,12/1/2030,,\n";
  const Json map = {{"import_ref", "Ticket"}, {"first_name", "First"},    {"last_name", "Last"},
                    {"phone", "Phone"},       {"id_number", "DL"},        {"item_description", "Item"},
                    {"principal", "Amount"},  {"opened_at", "Opened"},    {"due_at", "Due"},
                    {"interest_rate", "Rate"}, {"storage_fee", "Fee"}};
  Json dry = answer(process("loans", file, map));
  Json done = answer(process("loans", file, map, true));
  for (const Json& d : {dry, done}) {
    EXPECT_EQ(reasons(d), (std::vector<std::string>{
                              "1 ticket # t-1 was already imported",
                              "2 this borrower already has a loan for the same item, amount and date"}));
    // Zed is created by row 5 and matched by row 6. The other two matches are Dan in row 3 and Ann
    // in row 4; the duplicate rows 1 and 2 add to neither counter, so "New Person" is not created.
    EXPECT_EQ(d["customers_created"], 1);
    EXPECT_EQ(d["customers_matched"], 3);
    EXPECT_EQ(d["flagged"], Json::parse(R"([{"row":4,"message":"Ann Lee: attached to existing customer by name only — check it's the same person"}])"));
  }
  EXPECT_EQ(done["imported"], 4);
  EXPECT_EQ(count("SELECT count(*) FROM customers WHERE first_name = 'Zed'"), 1);
  // Ann was matched by name only, and her blank phone is filled in even so.
  EXPECT_EQ(text("SELECT phone FROM customers WHERE id = " + std::to_string(ann)), "(555) 222-3333");
  // Ann's loan: rate and fee of 0 stay 0; due 30 days after the opening day.
  EXPECT_EQ(text("SELECT l.interest_rate || ' ' || l.storage_fee || ' ' || l.due_at || ' ' || i.status "
                 "|| ' ' || e.notes || ' ' || e.amount FROM loans l JOIN items i ON i.id = l.item_id "
                 "JOIN loan_events e ON e.loan_id = l.id WHERE l.customer_id = " + std::to_string(ann)),
            "0.0000 0.00 2024-04-03 00:00:00 in_loan Imported from prior system. Due 2024-04-03. 80.00");
  // Blank cells get defaults, unlike the zeros in Ann's row: a rate of 0.0300, a fee of 1.00 and a
  // term of 30 days. The date condition leaves out Zed's second loan, which has its own due date.
  EXPECT_EQ(text("SELECT string_agg(l.interest_rate || ' ' || l.storage_fee || ' ' || "
                 "(l.due_at - l.opened_at), ',' ORDER BY l.id) FROM loans l JOIN customers c "
                 "ON c.id = l.customer_id WHERE c.first_name = 'Zed' AND l.due_at < '2030-01-01'"),
            "0.0300 1.00 30 days");
  EXPECT_EQ(count("SELECT count(*) FROM loans WHERE due_at = '2030-12-01'"), 1);
  // History only: no money moved.
  EXPECT_EQ(count("SELECT count(*) FROM transactions"), 0);
}

// A row that fails when written takes back everything it did: its rows, the
// borrower it created (in the database and in the duplicate detector) and
// its counters; the rows around it are committed.
TEST_F(ImportRun, FailingRowIsRolledBackWhole) {
  const std::string file =
      "First,Last,DL,Item,Amount,Rate\n"
      "Amy,Cole,A1,Ring,10,\n"
      "Kim,Park,K1,Ring,10,10\n"  // a rate of 10 does not fit the column
      "Kim,Park,K1,Watch,20,\n"
      "Amy,Cole,A1,Saw,5,\n";
  const Json map = {{"first_name", "First"}, {"last_name", "Last"}, {"id_number", "DL"},
                    {"item_description", "Item"}, {"principal", "Amount"}, {"interest_rate", "Rate"}};
  Json d = answer(process("loans", file, map, true));
  ASSERT_EQ(d["error_count"], 1);
  EXPECT_EQ(d["errors"][0]["row"], 2);
  // rfind with position 0 tests for a prefix, so the database's own wording after it may vary.
  EXPECT_EQ(d["errors"][0]["messages"][0].get<std::string>().rfind("import failed: ", 0), 0u);
  EXPECT_EQ(statuses(d), (std::vector<std::string>{"new", "error", "new", "new"}));
  // The failed row had passed validation, but it moves from valid to skipped once its write fails.
  EXPECT_EQ(d["valid_rows"], 3);
  EXPECT_EQ(d["skipped"], 1);
  EXPECT_EQ(d["imported"], 3);
  // Kim's borrower is created once, by row 3, not matched to row 2's.
  EXPECT_EQ(d["customers_created"], 2);
  // This is Amy in row 4, matched to the borrower that row 1 created and that the rollback of row
  // 2 left in place.
  EXPECT_EQ(d["customers_matched"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM customers WHERE first_name = 'Kim'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM loans"), 3);
  // The failed row's ring is gone too, so each item left belongs to one of the three loans.
  EXPECT_EQ(count("SELECT count(*) FROM items"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM loan_events"), 3);
}

TEST_F(ImportRun, PreviewHoldsTheFirstValidRowsAndUnknownEntityIsRefused) {
  // Row 1 is refused, so P1 to P30 are rows 2 to 31, and a preview of 25 ends at row 26.
  std::string file = "First,Last\n,Nobody\n";
  for (int i = 1; i <= 30; ++i) file += "P" + std::to_string(i) + ",Q\n";
  Json d = answer(process("customers", file, Json{{"first_name", "First"}, {"last_name", "Last"}}));
  ASSERT_EQ(d["preview"].size(), 25u);
  EXPECT_EQ(d["preview"][0]["row"], 2);
  EXPECT_EQ(d["preview"][24]["row"], 26);
  EXPECT_THROW(process("customer", file, Json::object()), ValueError);
}

}  // namespace
}  // namespace corvance::importer
