// The duplicate detector over stored records it looks up for the file's
// rows: matches and near misses of every key it matches on (the old
// system's number, the name, the ID number, the serial, the item's content,
// the borrower's loans), written in other cases, spacings and scripts, and
// rows on both sides of a lookup batch, so a stored record found late still
// stands where it would have stood had every record been read at the start.
#include <gtest/gtest.h>

#include <map>

#include "api/routers/migration.h"
#include "core/unicode.h"
#include "integrations/migration/importer.h"
#include "integrations/migration/key_fold.h"
#include "support/shop_db.h"

namespace corvance::importer {
namespace {

Json answer(const ImportResult& r) { return api::routers::migration::import_answer(r); }

using testing::at;

// Rows refused for a blank second column, to carry the rows after them
// into the next lookup, `before` rows coming before them.
std::string fillers(std::size_t before, int columns) {
  std::string out;
  for (std::size_t i = before; i < LOOKUP_ROWS; ++i) {
    out += "Filler" + std::to_string(i);
    for (int c = 1; c < columns; ++c) out += ",";
    out += "\n";
  }
  return out;
}

class Detector : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean("customers, items, loans, loan_events, transactions, audit_log");
  }

  static long long person(const std::string& first, const std::string& last, db::Customer more = {}) {
    more.first_name = first;
    more.last_name = last;
    return customer(more).id;
  }

  static std::string text(const std::string& sql) {
    db::Session s;
    auto r = s.exec(sql);
    return r.empty() || r[0][0].is_null() ? "NULL" : r[0][0].str();
  }

  // The parts of an answer the detector decides, the same in a dry run
  // and a commit (which imports `imported` rows), as the detector that read
  // every stored record at the start decided them.
  static void expect_verdicts(const Json& dry, const Json& done, int imported, const std::string& expected) {
    const Json want = Json::parse(expected);
    for (const Json& a : {dry, done}) {
      Json statuses = Json::array();
      for (const auto& e : a["preview"]) statuses.push_back(e["_status"]);
      const Json got{{"duplicates", a["duplicates"]},
                     {"duplicate_rows", a["duplicate_rows"]},
                     {"flagged", a["flagged"]},
                     {"customers_updated", a["customers_updated"]},
                     {"customers_created", a["customers_created"]},
                     {"customers_matched", a["customers_matched"]},
                     {"statuses", statuses}};
      EXPECT_EQ(got, want) << (a["committed"] == true ? "commit" : "dry run");
    }
    EXPECT_EQ(dry["imported"], 0);
    EXPECT_EQ(done["imported"], imported);
  }
};

// The lookup is sound only if the database folds a stored value as the
// detector folds its key: every character, then mixed texts.
TEST_F(Detector, TheDatabaseFoldsEveryCharacterAsItsKeyFolds) {
  using key_fold::Case;
  std::vector<std::optional<std::string>> chars;
  std::map<long long, std::pair<std::string, std::string>> want;  // by position: upper, lower
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    chars.push_back(unicode::encode_utf8(std::u32string_view(&c, 1)));
    const std::string up = key_fold::of_key(_k_code(chars.back())), low = _k_text(chars.back());
    if (!up.empty() || !low.empty()) want[static_cast<long long>(chars.size())] = {up, low};
  }
  ASSERT_GT(want.size(), 62u);  // the ASCII letters and digits, and the few that case into them
  db::Session s;
  std::map<long long, std::pair<std::string, std::string>> got;
  for (const db::Row& r :
       s.exec("SELECT n, up, low FROM (SELECT n, " + key_fold::sql(Case::upper, "x") + " AS up, " +
                  key_fold::sql(Case::lower, "x") +
                  " AS low FROM unnest($1::text[]) WITH ORDINALITY AS t(x, n)) AS f WHERE up <> '' OR low <> ''",
              db::text_array(chars)))
    got[r["n"].int64()] = {r["up"].text(), r["low"].text()};
  EXPECT_EQ(got, want);

  const std::vector<std::string> texts = {
      "  Stra\u00dfe 7-b ", "\uFB03x-12", "\u0130stanbul", "\u212Aelvin", "Jos\u00e9  Garc\u00eda", " a-17 ",
      "\u738B \u4F1F", "d12 345-678", "\u0131t-4", "\u0149\u01F0\u1E96", "\xC2\xA0Mary\u3000Ann ", "#"};
  for (const std::string& t : texts) {
    const auto folded = s.exec("SELECT " + key_fold::sql(Case::upper, "$1::text") + " AS up, " +
                               key_fold::sql(Case::lower, "$1::text") + " AS low",
                               t);
    EXPECT_EQ(folded[0]["up"].text(), key_fold::of_key(_k_ref(t))) << t;
    EXPECT_EQ(folded[0]["up"].text(), key_fold::of_key(_k_code(t))) << t;
    EXPECT_EQ(folded[0]["low"].text(), key_fold::of_key(_k_name(t))) << t;
    EXPECT_EQ(folded[0]["low"].text(), _k_text(t)) << t;
  }
}

TEST_F(Detector, CustomersMatchByNumberNameAndIdInEveryForm) {
  // The first Ann Lee is found only by her name, in the second batch; the
  // second, by her ID number, in the first. The first still comes first.
  const long long ann_plain = person("Ann", "Lee");
  const long long ann_id = person("Ann", "Lee", {.id_number = "A-1"});
  person("Jos\u00e9", "Garc\u00eda", {.phone = "(555) 000-0001"});
  person("Jos\u00e8", "Garc\u00eda");  // folds as the one above, a key of its own
  person("\u212Aim", "Park");            // a Kelvin sign lower-cases to k
  person("\u738B", "\u4F1F");
  person("Cy", "Dee", {.import_ref = "stra\u00dfe-1"});  // upper-cases to STRASSE-1
  person("Di", "Eng", {.import_ref = "C-9"});
  person("Ed", "Fox", {.id_number = "\uFB01x-12"});  // the ligature upper-cases to FI
  person("Bo", "Ray", {.is_system = true});
  person("\u0130lhan", "Kaya");
  person("Gus", "Hill", {.date_of_birth = at("1970-01-02T00:00:00")});
  person("Lu", "Ng", {.id_number = "Q7"});

  const std::string csv =
      "Ref,First,Last,Phone,DL,DOB\n"
      ",Bob,Lee,,a1,\n"
      "STRASSE-1,Some,One,,,\n"
      "c-9 ,Any,Body,,,\n"
      ",jose,garcia,,,\n"
      ",JOS\u00c9,GARC\u00cdA,555-000-0001,,\n"
      ",kim,  park,,,\n"
      ",\u738B,\u4F1F,,,\n"
      ",\u674E,\u5A1C,,,\n"
      ",Ed,Fox,,FIX 12,\n"
      ",Bo,Ray,,,\n"
      ",i\u0307lhan,KAYA,,,\n"
      ",Gus,Hill,,,1/2/1970\n"
      ",Gus,Hill,,,3/4/1980\n"
      ",Mo,Ng,,q-7,\n" +
      fillers(14, 6) +
      "R-5,Ann,Lee,,,\n"
      ",Ann,Lee,555-111-2222,,\n"
      ",Ann,Lee,,A 1,\n"
      "r-5,Zoe,Lee,,,\n";
  const Json map = {{"import_ref", "Ref"}, {"first_name", "First"}, {"last_name", "Last"},
                    {"phone", "Phone"},    {"id_number", "DL"},     {"date_of_birth", "DOB"}};
  const Json dry = answer(process("customers", csv, map));
  const Json done = answer(process("customers", csv, map, true));
  expect_verdicts(dry, done, 5,
      R"({"duplicates":13,"duplicate_rows":[{"row":1,"reason":"same name and ID number as an existing customer"},)"
      R"({"row":2,"reason":"customer # STRASSE-1 was already imported"},)"
      R"({"row":3,"reason":"customer # c-9 was already imported"},)"
      R"({"row":5,"reason":"same name and phone as an existing customer"},)"
      R"({"row":6,"reason":"same name as an existing customer and the row has no other details"},)"
      R"({"row":7,"reason":"same name as an existing customer and the row has no other details"},)"
      R"({"row":9,"reason":"same name and ID number as an existing customer"},)"
      R"({"row":11,"reason":"same name as an existing customer and the row has no other details"},)"
      R"({"row":12,"reason":"same name and date of birth as an existing customer"},)"
      R"({"row":14,"reason":"same name and ID number as an existing customer"},)"
      R"({"row":25001,"reason":"same name as an existing customer and the row has no other details — filled in blank import ref"},)"
      R"({"row":25003,"reason":"same name and ID number as an existing customer"},)"
      R"({"row":25004,"reason":"customer # r-5 was already imported"}],)"
      R"("flagged":[{"row":25002,"message":"Ann Lee: same name as an existing customer, but nothing to confirm it's the same person"}],)"
      R"("customers_updated":1,"customers_created":0,"customers_matched":0,)"
      R"("statuses":["duplicate","duplicate","duplicate","new","duplicate","duplicate","duplicate","new","duplicate","new","duplicate","duplicate","new","duplicate","duplicate","flagged","duplicate","duplicate"]})");
  EXPECT_EQ(text("SELECT import_ref FROM customers WHERE id = " + std::to_string(ann_plain)), "R-5");
  EXPECT_EQ(text("SELECT import_ref FROM customers WHERE id = " + std::to_string(ann_id)), "NULL");
}

TEST_F(Detector, ItemsMatchByNumberSerialAndContentInEveryForm) {
  const auto stored = [](const std::string& description, db::Item more = {}) {
    more.description = description;
    return testing::committed(std::move(more)).id;
  };
  // Two identical drills; the second is also found by its serial in the
  // first batch, the first only by its content in the second.
  const long long drill_a = stored("Drill", {.category = db::ItemCategory::tools, .cost_basis = Decimal("40.00")});
  const long long drill_b = stored("Drill", {.category = db::ItemCategory::tools, .serial_number = "SER-9",
                                             .cost_basis = Decimal("40.00")});
  stored("14K Gold Ring", {.category = db::ItemCategory::jewelry, .cost_basis = Decimal("250.00")});
  stored("14K Gold Ring!", {.category = db::ItemCategory::watches, .cost_basis = Decimal("250.00")});
  stored("Camera", {.serial_number = "\uFB01x-1"});
  stored("Watch", {.import_ref = "stra\u00dfe-7"});
  stored("Watch", {.import_ref = "A-17"});
  stored("\u624B\u8868", {.category = db::ItemCategory::watches});
  stored("Lamp", {.cost_basis = Decimal("12.5"), .asking_price = Decimal("30")});

  const std::string csv =
      "Ref,Description,Category,Serial,Cost,Price\n"
      ",Any,,ser 9,,\n"
      ",14k gold-ring,Jewelry,,250,\n"
      ",14k gold ring,Jewelry,,250.5,\n"
      ",Camera2,,FIX 1,,\n"
      "STRASSE-7,Other,,,,\n"
      "a-17 ,Other,,,,\n"
      ",\u624B\u8868,Watches,,,\n"
      ",\u624B\u8868,Watches,,,\n"
      ",LAMP,,,12.50,30.000\n"
      ",Lamp,,,12.50,31\n" +
      fillers(10, 6) +
      "T-5,Drill,Tools,,40,\n"
      ",Drill,Tools,,40,\n"
      ",Drill,Tools,,40,\n";
  const Json map = {{"import_ref", "Ref"}, {"description", "Description"}, {"category", "Category"},
                    {"serial_number", "Serial"}, {"cost_basis", "Cost"}, {"asking_price", "Price"}};
  const Json dry = answer(process("items", csv, map));
  const Json done = answer(process("items", csv, map, true));
  expect_verdicts(dry, done, 4,
      R"({"duplicates":9,"duplicate_rows":[{"row":1,"reason":"an item with serial ser 9 is already here"},)"
      R"({"row":2,"reason":"an identical item (description, category, cost, price, weight) is already here"},)"
      R"({"row":4,"reason":"an item with serial FIX 1 is already here"},)"
      R"({"row":5,"reason":"stock # STRASSE-7 was already imported"},)"
      R"({"row":6,"reason":"stock # a-17 was already imported"},)"
      R"({"row":7,"reason":"an identical item (description, category, cost, price, weight) is already here"},)"
      R"({"row":9,"reason":"an identical item (description, category, cost, price, weight) is already here"},)"
      R"({"row":25001,"reason":"an identical item (description, category, cost, price, weight) is already here"},)"
      R"({"row":25002,"reason":"an identical item (description, category, cost, price, weight) is already here"}],)"
      R"("flagged":[],)"
      R"("customers_updated":0,"customers_created":0,"customers_matched":0,)"
      R"("statuses":["duplicate","duplicate","new","duplicate","duplicate","duplicate","duplicate","new","duplicate","new","duplicate","duplicate","new"]})");
  EXPECT_EQ(text("SELECT import_ref FROM items WHERE id = " + std::to_string(drill_a)), "T-5");
  EXPECT_EQ(text("SELECT import_ref FROM items WHERE id = " + std::to_string(drill_b)), "NULL");
}

TEST_F(Detector, LoansMatchByTicketAndByTheBorrowersStoredLoans) {
  const long long dan = person("Dan", "Roe", {.id_number = "D1"});
  const long long eve = person("Eve", "Poe");
  const auto pledge = [](long long who, const std::string& what, const std::string& amount,
                         std::optional<std::string> ref = std::nullopt) {
    const long long thing =
        testing::committed(db::Item{.description = what, .status = db::ItemStatus::in_loan}).id;
    testing::committed(db::Loan{.import_ref = std::move(ref),
                                .customer_id = who,
                                .item_id = thing,
                                .principal = Decimal(amount),
                                .opened_at = at("2024-03-04T10:00:00"),
                                .due_at = at("2024-04-03T10:00:00")});
  };
  pledge(dan, "Gold chain", "100.00");
  pledge(dan, "Gold chain", "100.00");
  pledge(eve, "Guitar", "80.00", "\u0131t-4");  // a dotless i upper-cases to I
  pledge(eve, "Saw", "20.00");

  const std::string csv =
      "Ticket,First,Last,DL,Item,Amount,Opened\n"
      "IT-4,New,Person,,Watch,50,\n"
      ",Dan,Roe,D 1,Gold Chain,100,3/4/2024\n"
      ",Dan,Roe,,Gold chain,100.0,\n" +
      fillers(3, 7) +
      ",Eve,Poe,,Saw,20,2024-03-04\n"
      ",Eve,Poe,,Saw,20,2024-03-04\n"
      ",Dan,Roe,D1,Gold chain,100,2024-03-05\n"
      ",Dan,Roe,D1,Gold chain,100,\n";
  const Json map = {{"import_ref", "Ticket"}, {"first_name", "First"}, {"last_name", "Last"},
                    {"id_number", "DL"},      {"item_description", "Item"}, {"principal", "Amount"},
                    {"opened_at", "Opened"}};
  const Json dry = answer(process("loans", csv, map));
  const Json done = answer(process("loans", csv, map, true));
  expect_verdicts(dry, done, 3,
      R"({"duplicates":4,"duplicate_rows":[{"row":1,"reason":"ticket # IT-4 was already imported"},)"
      R"({"row":2,"reason":"this borrower already has a loan for the same item, amount and date"},)"
      R"({"row":3,"reason":"this borrower already has a loan for the same item, amount and date"},)"
      R"({"row":25001,"reason":"this borrower already has a loan for the same item, amount and date"}],)"
      R"("flagged":[],)"
      R"("customers_updated":0,"customers_created":0,"customers_matched":3,)"
      R"("statuses":["duplicate","duplicate","duplicate","duplicate","new","new","new"]})");
}

}  // namespace
}  // namespace corvance::importer
