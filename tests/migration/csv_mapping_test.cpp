// Reading CSV exports, suggesting the column mapping, analysis and row
// parsing: everything of the importer that needs no database.
#include <gtest/gtest.h>

#include "api/routers/migration.h"
#include "integrations/migration/importer.h"

namespace corvance::importer {
namespace {

// The result as the import route answers it.
Json answer(const ImportResult& r) { return api::routers::migration::import_answer(r); }

std::vector<Json> rows_of(const CsvTable& t) {
  std::vector<Json> out;
  for (std::size_t r = 0; r < t.row_count(); ++r) out.push_back(t.row_json(r));
  return out;
}

TEST(ReadCsv, EncodingsAndQuoting) {
  // A byte-order mark, an invalid byte, CRLF and lone LF endings, quoted
  // commas, doubled quotes and a line break inside quotes, a blank line.
  const std::string file =
      "\xEF\xBB\xBF" "First, Last Name ,Note\r\n"
      "Ann,\"Lee, Jr.\",\"said \"\"hi\"\"\"\r\n"
      "\n"
      "B\xFFo,Ray,\"two\nlines\"\n"
      ",,\n"
      "Cy\n"
      "Di,Ed,x,extra\n";
  CsvTable t = read_csv(file);
  EXPECT_EQ(t.headers, (std::vector<std::string>{"First", "Last Name", "Note"}));
  auto rows = rows_of(t);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (Json{{"First", "Ann"}, {"Last Name", "Lee, Jr."}, {"Note", "said \"hi\""}}));
  EXPECT_EQ(rows[1]["First"], "B\xEF\xBF\xBDo");  // U+FFFD in place of the bad byte
  EXPECT_EQ(rows[1]["Note"], "two\nlines");
  EXPECT_EQ(rows[2], (Json{{"First", ""}, {"Last Name", ""}, {"Note", ""}}));
  EXPECT_EQ(rows[3], (Json{{"First", "Cy"}, {"Last Name", nullptr}, {"Note", nullptr}}));
  EXPECT_EQ(rows[4], (Json{{"First", "Di"}, {"Last Name", "Ed"}, {"Note", "x"}}));
  // The first header matches exactly despite the byte-order mark.
  EXPECT_EQ(suggest_mapping("customers", t.headers)["first_name"], "First");
}

TEST(ReadCsv, DuplicateHeadersEmptyHeadersAndBadFiles) {
  CsvTable t = read_csv("Phone,Name,Phone,\n1, x ,2,z\n");
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Phone", "Name", "Phone", ""}));
  // One entry per key at the first position, holding the right-most value;
  // cells are kept untrimmed.
  EXPECT_EQ(rows_of(t)[0].dump(), R"({"Phone":"2","Name":" x ","":"z"})");

  EXPECT_TRUE(read_csv("").headers.empty());
  CsvTable no_header = read_csv("\nAnn,Lee\n");
  EXPECT_TRUE(no_header.headers.empty());
  EXPECT_EQ(no_header.row_count(), 1u);
  EXPECT_EQ(rows_of(no_header)[0], Json::object());

  EXPECT_THROW(read_csv("A,B\n\"open,x\n"), ValueError);
  // A quote inside an unquoted field is kept as it stands.
  EXPECT_EQ(rows_of(read_csv("A\n5\"x\n"))[0]["A"], "5\"x");
}

// Records are found again from the text: far apart, out of order, after
// blank lines and line breaks inside quotes, in a file that needed repair.
TEST(ReadCsv, RowsReadInAnyOrderAsWritten) {
  for (const std::string bad : {"", "\xFF"}) {
    SCOPED_TRACE(bad.empty() ? "valid" : "repaired");
    std::string file = "Id,Note\r\n";
    for (int i = 0; i < 300; ++i) {
      if (i % 7 == 3) file += "\n";
      file += std::to_string(i) + bad + ",\"line\n\"\"" + std::to_string(i) + "\"\"\"" + (i % 2 ? "\r\n" : "\n");
    }
    file += "300";  // the last record, with no line end
    const CsvTable t = read_csv(file);
    ASSERT_EQ(t.row_count(), 301u);
    const std::string repaired = bad.empty() ? "" : "\xEF\xBF\xBD";
    for (std::size_t r : {150u, 3u, 63u, 64u, 65u, 64u, 299u, 0u, 1u, 128u, 127u}) {
      SCOPED_TRACE(r);
      EXPECT_EQ(t.cell(r, "Id"), std::to_string(r) + repaired);
      EXPECT_EQ(t.cell(r, "Note"), "line\n\"" + std::to_string(r) + "\"");
    }
    EXPECT_EQ(t.cell(300, "Id"), "300");
    EXPECT_EQ(t.cell(300, "Note"), std::nullopt);
  }
}

TEST(SuggestMapping, ExactNamesFirstThenContainment) {
  Json m = suggest_mapping("customers", {"Name", "ID", "Customer ID", "Cell", "#", "", "Zip"});
  EXPECT_EQ(m.size(), 14u);
  EXPECT_EQ(m["first_name"], "Name");    // "name" lies inside "firstname"
  EXPECT_EQ(m["id_type"], "ID");         // "id" inside "idtype", which comes first
  EXPECT_EQ(m["import_ref"], "Customer ID");
  EXPECT_EQ(m["phone"], "Cell");
  EXPECT_EQ(m["zip_code"], "Zip");
  EXPECT_TRUE(m["last_name"].is_null());  // blank and punctuation-only headers are never chosen
  EXPECT_TRUE(m["id_number"].is_null());

  Json items = suggest_mapping("items", {"Model", "Qty", "Karat"});
  EXPECT_EQ(items["serial_number"], "Model");
  EXPECT_EQ(items["quantity"], "Qty");
  EXPECT_EQ(items["purity"], "Karat");

  Json loans = suggest_mapping("loans", {"Due Date", "Date", "Ticket"});
  EXPECT_EQ(loans["opened_at"], "Date");
  EXPECT_EQ(loans["due_at"], "Due Date");
  EXPECT_EQ(loans["import_ref"], "Ticket");
  EXPECT_EQ(loans.size(), 13u);
}

TEST(Analyze, ResultAndRefusals) {
  Json a = analyze("customers", "First,Last\nAnn,Lee\n\n,\nBo,Ray\nCy,Dee\nDi,Ed\nEve,Fox\n");
  EXPECT_EQ(a["row_count"], 6);
  EXPECT_EQ(a["sample_rows"].size(), 5u);
  EXPECT_EQ(a["fields"][0], (Json{{"key", "first_name"}, {"label", "First name"}, {"required", true}}));
  EXPECT_EQ(a["suggested_mapping"]["last_name"], "Last");
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entity", "headers", "row_count", "fields",
                                            "suggested_mapping", "sample_rows"}));

  Json header_only = analyze("items", "Description\n");
  EXPECT_EQ(header_only["row_count"], 0);
  EXPECT_EQ(header_only["suggested_mapping"]["description"], "Description");

  auto message = [](const std::string& entity, const std::string& content) {
    try {
      analyze(entity, content);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("customer", "First\n"), "unknown entity: customer");
  EXPECT_EQ(message("customers", ""), "No columns found — is this a CSV with a header row?");
  EXPECT_EQ(message("customers", "\nAnn\n"), "No columns found — is this a CSV with a header row?");
}

TEST(ParseRow, ErrorsInFieldOrderAndEveryKeySet) {
  auto row = [](Json cells) {
    return [cells](const std::string& h) -> Cell {
      if (!cells.contains(h) || cells[h].is_null()) return std::nullopt;
      return cells[h].get<std::string>();
    };
  };
  auto [p1, e1] = _parse_row(CUSTOMER_FIELDS, Json{{"first_name", "F"}, {"last_name", "L"}},
                             row(Json{{"F", " "}, {"L", ""}}));
  EXPECT_EQ(e1, (std::vector<std::string>{"First name is required", "Last name is required"}));
  EXPECT_EQ(p1.size(), 14u);

  auto [p2, e2] = _parse_row(ITEM_FIELDS, Json{{"description", "D"}, {"quantity", "Q"}},
                             row(Json{{"D", "Ring"}, {"Q", "abc"}}));
  EXPECT_EQ(e2, (std::vector<std::string>{"Quantity on hand: not a quantity: 'abc'"}));
  EXPECT_EQ(_jsonable(p2)["quantity"], nullptr);

  Json loan_map = {{"first_name", "F"}, {"last_name", "L"}, {"item_description", "I"}, {"principal", "P"}};
  auto [p3, e3] = _parse_row(LOAN_FIELDS, loan_map,
                             row(Json{{"F", "A"}, {"L", "B"}, {"I", "Saw"}, {"P", "twelve"}}));
  EXPECT_EQ(e3, (std::vector<std::string>{"Loan amount: not a number: 'twelve'", "Loan amount is required"}));

  // Unmapped values: 0, false, "", [], {}, null; a header the file lacks or
  // a number reads as blank.
  for (Json v : {Json(0), Json(false), Json(""), Json::array(), Json::object(), Json(nullptr),
                 Json("Nope"), Json(7)}) {
    auto [p, e] = _parse_row(ITEM_FIELDS, Json{{"description", v}}, row(Json{{"D", "Ring"}, {"Nope", nullptr}}));
    EXPECT_EQ(e, (std::vector<std::string>{"Description is required"})) << v.dump();
  }
}

TEST(ParseRow, JsonSafeForms) {
  Json mapping = {{"first_name", "F"}, {"last_name", "L"}, {"date_of_birth", "B"}, {"id_type", "T"}};
  auto [p, e] = _parse_row(CUSTOMER_FIELDS, mapping, [](const std::string& h) -> Cell {
    if (h == "F") return "Ann";
    if (h == "L") return "Lee";
    if (h == "B") return "3/4/1980 2:05 PM";
    if (h == "T") return "DL";
    return std::nullopt;
  });
  ASSERT_TRUE(e.empty());
  Json j = _jsonable(p);
  EXPECT_EQ(j["date_of_birth"], "1980-03-04");
  EXPECT_EQ(j["id_type"], "drivers_license");
  EXPECT_EQ(j["phone"], nullptr);

  auto [item, ie] = _parse_row(ITEM_FIELDS, Json{{"description", "D"}, {"cost_basis", "C"}, {"quantity", "Q"}},
                               [](const std::string& h) -> Cell {
                                 return h == "D" ? Cell("Ring") : h == "C" ? Cell("$1,200.50") : Cell("3");
                               });
  Json ij = _jsonable(item);
  EXPECT_EQ(ij["cost_basis"], "1200.50");
  EXPECT_EQ(ij["quantity"], 3);
}

TEST(ImportResultDict, FreshRecordAndListCuts) {
  ImportResult r;
  r.entity = "items";
  EXPECT_EQ(
      answer(r).dump(),
      R"({"entity":"items","committed":false,"total_rows":0,"valid_rows":0,"imported":0,"skipped":0,)"
      R"("customers_created":0,"customers_matched":0,"duplicates":0,"customers_updated":0,)"
      R"("duplicate_rows":[],"flagged":[],"error_count":0,"errors":[],"preview":[]})");
  for (int i = 1; i <= 600; ++i) r.duplicate_rows.push_back(Json{{"row", i}, {"reason", "x"}});
  for (int i = 1; i <= 250; ++i) r.errors.push_back(Json{{"row", i}, {"messages", {"m"}}});
  r.error_count = 250;
  Json d = answer(r);
  EXPECT_EQ(d["duplicate_rows"].size(), 500u);
  EXPECT_EQ(d["errors"].size(), 200u);
  EXPECT_EQ(d["error_count"], 250);
  EXPECT_EQ(d["errors"][199]["row"], 200);
}

}  // namespace
}  // namespace corvance::importer
