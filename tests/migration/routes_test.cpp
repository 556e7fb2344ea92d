// The import routes: guards, the order of their checks, and what a dry run
// and a commit leave behind.
#include <gtest/gtest.h>

#include "api/routers/migration.h"
#include "integrations/migration/importer.h"
#include "support/answer_check.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

// The same text goes into the body in form() and into the Content-Type header in post(). The
// server splits the parts by it, so the two must agree and no part's data may contain it.
constexpr const char* kBoundary = "MigrationTestBoundary";

struct Part {
  // Written into the part header unescaped, so a double quote or a line break in a name would
  // break the form.
  std::string name;
  std::string data;
  // Having a filename is what makes a part a file upload. Without one it goes out as a plain form
  // field, while an empty string still writes filename="", which the refusal cases use to send a
  // file with no name.
  std::optional<std::string> filename = std::nullopt;
};

// Builds the multipart body by hand: each part opens with "--" and the boundary, a blank line ends
// its headers, and CRLF follows its data. The last boundary carries a trailing "--", which marks
// the end of the form. An empty list yields just that closing line.
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/csv";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Row 1 is valid and row 2 lacks a first name, so a run over this file has one valid row and one
// skipped row. Tests below count on exactly that.
const std::string kFile = "First,Last,Phone\nAnn,Lee,555-123-4567\n,Nobody,\n";
// Maps the importer's field keys to header names of the file, not the other way round.
const std::string kMapping = R"({"first_name":"First","last_name":"Last","phone":"Phone"})";

class MigrationRoutes : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the lines
    // below would go on to use the database.
    if (IsSkipped()) return;
    start_clean("customers, items, loans, loan_events, audit_log");
    admin_ = sign_in(client_, db::EmployeeRole::admin);
  }
  TestResponse post(const std::string& path, const std::vector<Part>& parts) {
    return client_.send_raw("POST", "/api/migration" + path, form(parts),
                            {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  // The defaults make a dry run of customers. The commit flag is passed as text so that a test can
  // also send a value that is no boolean.
  TestResponse import(const std::string& mapping, const std::string& file, const std::string& name = "x.csv",
                      const std::string& entity = "customers", const std::string& commit = "false") {
    return post("/import", {{"entity", entity}, {"mapping", mapping}, {"commit", commit}, {"file", file, name}});
  }
  TestResponse analyze(const std::string& file, const std::string& name = "x.csv",
                       const std::string& entity = "customers") {
    return post("/analyze", {{"entity", entity}, {"file", file, name}});
  }
  // Signed in as an admin for the whole test; cases that need another role, or none, make a client
  // of their own.
  TestClient client_;
  // Kept so that the audit test can compare the entry's employee with the one who signed in.
  SignedIn admin_;
};

TEST_F(MigrationRoutes, AdminsOnly) {
  TestClient anonymous;
  EXPECT_EQ(anonymous.get("/api/migration/fields/customers").status, 401);
  TestClient clerk;
  // The role here is manager, so the 403 shows that even a manager may not use the import routes,
  // while a request without a session gets 401.
  sign_in(clerk, db::EmployeeRole::manager);
  auto r = clerk.get("/api/migration/fields/customers");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "Admin access required");
  auto fields = client_.get("/api/migration/fields/items");
  ASSERT_EQ(fields.status, 200);
  EXPECT_EQ(fields.json()["fields"].size(), 10u);
  EXPECT_EQ(fields.json()["fields"][0].dump(), R"({"key":"description","label":"Description","required":true})");
}

// Each request has one or more faults, and the expected detail tells which check answered first.
// An empty file named x.bad, for example, is refused for its name and not for being empty.
TEST_F(MigrationRoutes, RefusalsInTheirOrder) {
  struct Case {
    TestResponse r;
    int status;
    std::string detail;
  };
  // "Description\n" is 12 bytes long, so that header plus this string is exactly MAX_CSV_BYTES.
  // The refused case adds "xy" and so goes over by two bytes.
  const std::string big(api::routers::migration::MAX_CSV_BYTES - 12, 'x');
  // All requests are sent while this array is being built, from top to bottom; the loop afterwards
  // just compares the answers. Import types are matched with their case, so "Items" is unknown,
  // whereas the upper-case extension of X.CSV is accepted.
  Case cases[] = {
      {client_.get("/api/migration/fields/Customers"), 400, "Unknown import type: Customers"},
      {analyze(kFile, "x.csv", "Items"), 400, "Unknown import type: Items"},
      {import(kMapping, kFile, "x.csv", "LOANS"), 400, "Unknown import type: LOANS"},
      {import("[1]", kFile), 400, "Invalid mapping (expected a JSON object)."},
      {import("\"x\"", kFile), 400, "Invalid mapping (expected a JSON object)."},
      {import("null", kFile), 400, "Invalid mapping (expected a JSON object)."},
      {import("{not json", kFile), 400, "Invalid mapping (expected a JSON object)."},
      {import("{}", kFile), 400, "Map the required column(s) first: First name, Last name."},
      // The mapping is checked before the file.
      {import("{}", kFile, "x.xlsx"), 400, "Map the required column(s) first: First name, Last name."},
      {import(R"({"description":""})", kFile, "x.csv", "items"), 400,
       "Map the required column(s) first: Description."},
      {import(kMapping, kFile, "x.xlsx"), 400, "Please upload a .csv file."},
      {analyze(kFile, "x.csv.bak"), 400, "Please upload a .csv file."},
      {analyze(kFile, ""), 400, "Please upload a .csv file."},
      {analyze("", "x.bad"), 400, "Please upload a .csv file."},
      {analyze("", "x.csv"), 400, "The file is empty."},
      {analyze("\n\n", "x.csv"), 400, "No columns found — is this a CSV with a header row?"},
      {analyze("Description\n" + big + "xy", "X.CSV"), 400, "File too large (max 25 MB)."},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.detail << " / " << c.r.body.substr(0, 200);
    EXPECT_EQ(c.r.detail(), c.detail);
  }
  // Exactly the limit passes; so does a .txt name.
  auto at_limit = analyze("Description\n" + big, "X.CSV");
  EXPECT_EQ(at_limit.status, 200);
  // The long run of x is a single line, so it counts as one data row below the header.
  EXPECT_EQ(at_limit.json()["row_count"], 1);
  EXPECT_EQ(analyze(kFile, "list.txt").status, 200);
}

// A form that does not fit the route's parameters answers 422, unlike the 400 refusals above. That
// covers a missing part, a file sent as a plain field and a commit value that is no boolean.
TEST_F(MigrationRoutes, MissingFormFieldsAreShapeErrors) {
  EXPECT_EQ(post("/analyze", {{"entity", "customers"}}).status, 422);
  EXPECT_EQ(post("/analyze", {{"entity", "customers"}, {"file", kFile}}).status, 422);  // not a file
  EXPECT_EQ(post("/import", {{"entity", "customers"}, {"file", kFile, "x.csv"}}).status, 422);
  EXPECT_EQ(import(kMapping, kFile, "x.csv", "customers", "maybe").status, 422);
}

// The fields, an analysis, a dry run (with duplicates, errors and a
// preview) and a commit answer as described, for each kind of import.
TEST_F(MigrationRoutes, AnswersMatchTheirDescription) {
  AnswerCheck check(client_);
  for (const char* entity : {"customers", "items", "loans"})
    check.add("GET", "/api/migration/fields/{entity}",
              client_.get(std::string("/api/migration/fields/") + entity));
  check.add("POST", "/api/migration/analyze", analyze(kFile));
  check.add("POST", "/api/migration/analyze",
            analyze("Description,Cost\nRing,\n", "x.csv", "items"));
  // Row 2 repeats the name and phone of row 1 and so is a duplicate inside the file; row 3 has no
  // first name and is an error.
  const std::string twice =
      "First,Last,Phone\nAnn,Lee,555-123-4567\nAnn,Lee,555-123-4567\n,Nobody,\n";
  auto dry = import(kMapping, twice);
  // An empty errors list would leave the shape of its entries unchecked, so the test stops here if
  // there are none.
  ASSERT_FALSE(dry.json()["errors"].empty());
  check.add("POST", "/api/migration/import", dry);
  check.add("POST", "/api/migration/import", import(kMapping, twice, "x.csv", "customers", "true"));
  // Runs after the commit on purpose: now row 1 also meets a stored customer, so the duplicates
  // come from the database as well.
  check.add("POST", "/api/migration/import", import(kMapping, twice));
  check.expect_all_match();
}

TEST_F(MigrationRoutes, AnalyzeThenDryRunThenCommit) {
  auto a = analyze(kFile);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["suggested_mapping"]["phone"], "Phone");

  auto dry = import(kMapping, kFile);
  ASSERT_EQ(dry.status, 200);
  EXPECT_EQ(dry.json()["committed"], false);
  EXPECT_EQ(dry.json()["imported"], 0);
  // The dry run counts the row as valid but imports none, and leaves neither a customer nor an
  // audit entry.
  EXPECT_EQ(dry.json()["valid_rows"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 0);
  EXPECT_TRUE(audits("migration.import").empty());

  auto done = import(kMapping, kFile, "x.csv", "customers", "true");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json()["imported"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
  auto audit = audits("migration.import");
  ASSERT_EQ(audit.size(), 1u);
  // The skipped row is the one without a first name.
  EXPECT_EQ(audit[0].detail, "Imported 1 customers (1 skipped) from CSV.");
  EXPECT_EQ(audit[0].employee_id, admin_.employee.id);
  EXPECT_EQ(audit[0].entity_type, "customers");

  // A commit of nothing but bad rows is audited too.
  auto none = import(kMapping, "First,Last\n,x\n", "x.csv", "customers", "true");
  // The mapping still names a Phone column that this file lacks, and the run completes all the
  // same.
  EXPECT_EQ(none.json()["imported"], 0);
  ASSERT_EQ(audits("migration.import").size(), 2u);
  EXPECT_EQ(audits("migration.import")[1].detail, "Imported 0 customers (1 skipped) from CSV.");
}

// Rates and fractions come over with their four places: a loan's monthly
// rate as the old system kept it, an item's purity as a fineness.
TEST_F(MigrationRoutes, RatesAndPuritiesKeepTheirFourPlaces) {
  struct Case {
    const char* sent;
    const char* stored;
  };
  // Short values are padded to four places, four-place values stay as they are, and a fifth place
  // is rounded: 0.03255 is stored as 0.0326.
  const Case cases[] = {{"0.045", "0.0450"}, {"0.0325", "0.0325"}, {"0.1234", "0.1234"},
                        {"0.125", "0.1250"}, {"0.03255", "0.0326"}};
  std::string loans = "First,Last,Item,Amount,Rate\n", items = "Desc,Purity\n";
  for (const Case& c : cases) {
    // The sent value is part of the item's description, so each row can be found again by it. It
    // also keeps the five loans apart, as borrower and amount are the same in all of them.
    loans += std::string("Amy,Cole,Ring ") + c.sent + ",10," + c.sent + "\n";
    items += std::string("Chain ") + c.sent + "," + c.sent + "\n";
  }
  auto l = import(R"({"first_name":"First","last_name":"Last","item_description":"Item",)"
                  R"("principal":"Amount","interest_rate":"Rate"})",
                  loans, "l.csv", "loans", "true");
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(l.json()["imported"], 5) << l.body;
  auto i = import(R"({"description":"Desc","purity":"Purity"})", items, "i.csv", "items", "true");
  ASSERT_EQ(i.status, 200) << i.body;
  EXPECT_EQ(i.json()["imported"], 5) << i.body;
  db::Session s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto rate = s.exec("SELECT l.interest_rate::text FROM loans l JOIN items i ON i.id = l.item_id "
                       "WHERE i.description = $1",
                       std::string("Ring ") + c.sent);
    // Guards the indexing below, and shows that each description led to exactly one loan.
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_EQ(rate[0][0].text(), c.stored);
    auto purity = s.exec("SELECT purity::text FROM items WHERE description = $1", std::string("Chain ") + c.sent);
    ASSERT_EQ(purity.size(), 1u);
    EXPECT_EQ(purity[0][0].text(), c.stored);
  }
}

}  // namespace
}  // namespace corvance::testing

namespace corvance::testing {
namespace {

// A file as wide as its header allows costs about its own size: 20,000
// header columns over 5,000 short lines are refused with a plain answer,
// and the widest accepted header still reads short lines as missing cells.
TEST_F(MigrationRoutes, WideFilesAreCappedAndShortLinesStaySmall) {
  // The header gets exactly the given number of columns, for two or more: First, Last, then Extra2
  // up to Extra(columns - 1). Each line fills just the first two.
  auto wide = [](std::size_t columns, std::size_t lines) {
    std::string f = "First,Last";
    for (std::size_t c = 2; c < columns; ++c) f += ",Extra" + std::to_string(c);
    f += "\n";
    for (std::size_t l = 0; l < lines; ++l) f += "A" + std::to_string(l) + ",B\n";
    return f;
  };
  for (const char* path : {"/analyze", "/import"}) {
    SCOPED_TRACE(path);
    // Storing a cell for every missing column would mean 20,000 × 5,000 = 100 million cells from a
    // small upload.
    const std::string file = wide(20000, 5000);
    TestResponse r = std::string(path) == "/analyze" ? analyze(file) : import(kMapping, file);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_NE(r.detail().find("at most 500"), std::string::npos) << r.detail();
  }
  // The limit itself is still accepted, so the cap is inclusive.
  TestResponse ok = analyze(wide(importer::MAX_COLUMNS, 5000));
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  EXPECT_EQ(ok.json()["row_count"], 5000);
  EXPECT_EQ(ok.json()["sample_rows"][0]["First"], "A0");
  // A cell the line never reached is null, not an empty string.
  EXPECT_TRUE(ok.json()["sample_rows"][0]["Extra2"].is_null());
  TestResponse dry = import(kMapping, wide(importer::MAX_COLUMNS, 50));
  ASSERT_EQ(dry.status, 200) << dry.body.substr(0, 300);
}

}  // namespace
}  // namespace corvance::testing
