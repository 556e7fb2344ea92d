// Hostile and out-of-range input at the edge: nesting, numbers and text a
// body can't hold, ids no row can have, values the database would refuse,
// and CSV cells a spreadsheet would run.
#include <gtest/gtest.h>

#include <string>

#include "api/app.h"
#include "api/json.h"
#include "api/routers/audit.h"
#include "api/validation.h"
#include "db/session.h"
#include "db/value_errors.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using api::Json;
using testing::TestClient;

const std::string kSignIn = "/api/employees/authenticate";

// Balanced empty arrays, one inside the next: nested(3) is [[[]]], so a body takes two bytes per
// level.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class RequestEdges : public testing::DbTest {};

TEST_F(RequestEdges, HostileSignInBodiesAnswer422AndTheServerKeepsServing) {
  TestClient c;
  const std::string huge_text(10'000, 'x');
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"10 kB of nesting", nested(5'000)},
      {"nesting inside an object", "{\"pin\":" + nested(70) + "}"},
      {"number past a double", R"({"employee_id": 1, "pin": 1e309})"},
      {"invalid UTF-8", "{\"pin\": \"\xff\xfe\"}"},
      {"NUL in a text", R"({"employee_id": 1, "pin": "12\u00003"})"},
      {"huge non-object", "\"" + huge_text + "\""},
  };
  for (const auto& k : cases) {
    // Sent raw because a JSON library would not write some of these bodies, such as 1e309 or
    // broken UTF-8.
    auto r = c.send_raw("POST", kSignIn, k.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422) << k.what << ": " << r.body.substr(0, 300);
    // The echo of what was sent stays short, whatever was sent.
    EXPECT_LT(r.body.size(), 2000u) << k.what;
  }
  // Past the sign-in body cap nothing is parsed at all.
  auto big = c.send_raw("POST", kSignIn, nested(100'000), {{"Content-Type", "application/json"}});
  // The body is 200,000 bytes of brackets: 413 instead of 422 shows that its size was judged
  // before its JSON.
  EXPECT_EQ(big.status, 413) << big.body.substr(0, 300);
  EXPECT_EQ(c.get("/api/health").status, 200);
}

TEST(RequestEdgesNoDb, NestingUpToTheCapIsAccepted) {
  api::Request ok, deep;
  ok.headers.set("Content-Type", "application/json");
  deep.headers.set("Content-Type", "application/json");
  // The outer object is a level too, so kMaxJsonDepth - 1 arrays inside it reach the cap exactly,
  // and the deep body goes one past it.
  ok.body = "{\"a\":" + nested(api::kMaxJsonDepth - 1) + ",\"s\":\"[[[[\"}";  // brackets in text don't count
  deep.body = "{\"a\":" + nested(api::kMaxJsonDepth) + "}";
  EXPECT_NE(api::json_body(ok), nullptr);
  try {
    api::json_body(deep);
    ADD_FAILURE() << "nesting past the cap was parsed";
  } catch (const api::ValidationError& e) {
    EXPECT_EQ(e.problems().at(0).type, "json_invalid");
    EXPECT_EQ(e.problems().at(0).ctx["error"], "Nesting too deep");
  }
}

TEST(RequestEdgesNoDb, TextsRefuseNulAndInvalidUtf8) {
  struct Case {
    std::string text;
    const char* type;  // nullptr: accepted
  } cases[] = {
      {"plain", nullptr},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", nullptr},
      {std::string("a\0b", 3), "string_nul"},
      {"\xff", "string_unicode"},
      {"\xc0\xaf", "string_unicode"},          // overlong '/'
      {"\xed\xa0\x80", "string_unicode"},      // a surrogate
      {"\xe2\x82", "string_unicode"},          // cut short
  };
  // A text is either returned unchanged with no problem added, or refused with an empty result and
  // exactly one problem in out. Nothing is thrown, so a caller can go on and collect problems from
  // several values.
  for (const auto& k : cases) {
    std::vector<api::Problem> out;
    auto v = api::to_text(Json(k.text), Json::array({"query", "q"}), out);
    if (!k.type) {
      EXPECT_EQ(v, k.text);
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_FALSE(v);
      // An ASSERT, since the next line indexes the list.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].type, k.type);
    }
  }
}

TEST(RequestEdgesNoDb, EchoedInputIsAShortPrefix) {
  std::string long_text(5000, 'y');
  Json big_list = Json::array();
  for (int i = 0; i < 1000; ++i) big_list.push_back(i);
  api::ValidationError e({{"string_type", Json::array({"body", "a"}), "m", Json(long_text), nullptr},
                          {"list_type", Json::array({"body", "b"}), "m", big_list, nullptr},
                          {"int_type", Json::array({"body", "c"}), "m", Json::array({1, 2}), nullptr}});
  Json d = e.detail();
  EXPECT_EQ(d[0]["input"].get<std::string>(), long_text.substr(0, 256));
  // A list cut short would not be valid JSON, so a long one is echoed as the start of its JSON
  // text, not as a list. The type is checked first because get<std::string>() throws on anything
  // else.
  ASSERT_TRUE(d[1]["input"].is_string());
  EXPECT_EQ(d[1]["input"].get<std::string>(), api::dump_json(big_list).substr(0, 256));
  EXPECT_EQ(d[2]["input"], Json::array({1, 2}));  // short values stay as sent
}

TEST(RequestEdgesNoDb, IdsNoRowCanHaveReadAsUnknown) {
  // An id is kept when it fits 32 signed bits: 2147483647 stays and 2147483648 becomes kNoSuchId,
  // as do integers past 64 bits and whole doubles such as 1e12. A value that is no whole number,
  // such as abc or 1.5, is a problem instead.
  struct Case {
    Json value;
    std::optional<long long> id;  // nullopt: a 422 problem
  } cases[] = {
      {Json("12"), 12},
      {Json(12), 12},
      {Json("-3"), -3},
      {Json("2147483647"), 2147483647},
      {Json("2147483648"), api::kNoSuchId},
      {Json("9223372036854775808"), api::kNoSuchId},
      {Json("123456789012345678901234567890"), api::kNoSuchId},
      {Json(9223372036854775808ULL), api::kNoSuchId},
      {Json(-4294967296LL), api::kNoSuchId},
      {Json(1e12), api::kNoSuchId},
      {Json("abc"), std::nullopt},
      {Json(1.5), std::nullopt},
  };
  for (const auto& k : cases) {
    std::vector<api::Problem> out;
    auto v = api::to_id(k.value, Json::array({"path", "id"}), out);
    EXPECT_EQ(v, k.id) << k.value;
    // kNoSuchId comes with no problem, so an oversized id is not refused here and reads like any
    // id without a row.
    EXPECT_EQ(out.empty(), k.id.has_value()) << k.value;
  }
  // Only integers named as ids take the id rule; other integers keep theirs.
  api::Request req;
  req.headers.set("Content-Type", "application/json");
  // The same number, 2 to the power 32, under both names: only the field's name decides which rule
  // applies.
  req.body = R"({"customer_id": 4294967296, "quantity": 4294967296})";
  api::Input in(req);
  EXPECT_EQ(in.required<int>("customer_id"), api::kNoSuchId);
  // The returned value is not used; the refusal is collected in the input's problems.
  in.required<int>("quantity");
  ASSERT_EQ(in.problems().size(), 1u);
  EXPECT_EQ(in.problems()[0].loc, Json::array({"body", "quantity"}));
}

// ---------------------------------------------------------------- database refusals

api::Response refused(const std::string& sql, const db::Params& params) {
  db::Session s;
  try {
    s.exec(sql, params);
  } catch (const db::DbError& e) {
    auto r = api::error_response(e);
    // A refusal without a mapping becomes a 500 carrying the database's message, so the failing
    // case shows what was not recognised.
    if (!r) return api::Response::error(500, std::string("unmapped: ") + e.what());
    return *r;
  }
  return api::Response::error(200, "accepted");
}

TEST_F(RequestEdges, DatabaseRefusalsNameTheFieldAndHideTheServersWording) {
  // One character over the 100 that the expected messages name.
  const std::string long_name(101, 'n');
  std::string customer;
  {
    db::Session s;
    customer = s.exec("INSERT INTO customers (first_name, last_name) VALUES ('A', 'B') RETURNING id")
                   .at(0)[0]
                   .text();
    // Committed because refused() opens a session of its own, which would not see the row
    // otherwise.
    s.commit();
  }
  // PostgreSQL's own refusals of an overlong text or amount name no column. The cases spell the
  // columns as an INSERT list, as a SET clause and as quoted names, and the answer must still name
  // the right one.
  struct Case {
    const char* what;
    std::string sql;
    db::Params params;
    int status;
    std::string detail;
  } cases[] = {
      {"too long a text",
       "INSERT INTO customers (first_name, last_name) VALUES ($1, $2)", {"Ann", long_name}, 400,
       "\"last_name\" is too long: at most 100 characters."},
      {"too long a text in an update", "UPDATE customers SET first_name = $1::text WHERE id = $2",
       {long_name, customer}, 400, "\"first_name\" is too long: at most 100 characters."},
      {"too large an amount",
       "INSERT INTO drawer_events (session_id, event_type, amount) VALUES ($1, 'pay_in', $2)",
       {"12345", "1000000000000"}, 400, "\"amount\" is out of range: at most 99999999.99."},
      {"too large an amount under quoted names, as the row helpers write them",
       "INSERT INTO \"public\".\"drawer_events\" (\"session_id\", \"event_type\", \"amount\") VALUES ($1, 'pay_in', $2)",
       {"12345", "1000000000000"}, 400, "\"amount\" is out of range: at most 99999999.99."},
      {"a NUL", "SELECT $1::text", {std::string("a\0b", 3)}, 422,
       "Text must be valid UTF-8 and may not contain a NUL character."},
      {"invalid UTF-8", "SELECT $1::text", {std::string("\xff")}, 422,
       "Text must be valid UTF-8 and may not contain a NUL character."},
      {"an id past 32 bits", "SELECT * FROM customers WHERE id = $1", {"4294967296"}, 400,
       "A number is too large for its field."},
      {"an unknown row referred to",
       "INSERT INTO customer_documents (customer_id, content_type, image_data) VALUES ($1, 'image/png', '\\x00')",
       {"987654"}, 404, "Customer not found"},
  };
  for (const auto& k : cases) {
    auto r = refused(k.sql, k.params);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    // The whole detail is compared, so any of the server's wording added to it would fail the
    // case.
    EXPECT_EQ(Json::parse(r.body)["detail"], k.detail) << k.what;
  }
}

// ---------------------------------------------------------------- CSV

TEST(RequestEdgesNoDb, CsvTextASpreadsheetWouldRunIsGuardedAndNumbersAreBare) {
  using api::routers::audit::CsvCell;
  using api::routers::audit::csv_field;
  // Text that starts with =, +, -, @, a tab or a carriage return gets a leading apostrophe.
  // Quoting comes after that guard, so =1,2 becomes '=1,2 and is then wrapped in double quotes
  // because of its comma. A number cell keeps its minus sign bare only if its text is a plain
  // decimal; a money cell is written with two decimals, so -3 gives -3.00.
  struct Case {
    CsvCell cell;
    std::string out;
  } cases[] = {
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=1,2", "\"'=1,2\""},
      {"a=b", "a=b"},
      {"", ""},
      {CsvCell::number("-12.50"), "-12.50"},
      {CsvCell::money(Decimal("-3")), "-3.00"},
      {CsvCell::whole(-7), "-7"},
      {CsvCell::number(""), ""},
      // A number cell whose text is no plain decimal is guarded as text.
      {CsvCell::number("+3"), "'+3"},
      {CsvCell::number("-1+2"), "'-1+2"},
      {CsvCell::number("-"), "'-"},
      {CsvCell::number("1,5"), "\"1,5\""},
  };
  for (const auto& k : cases) EXPECT_EQ(csv_field(k.cell), k.out) << k.cell.value;
}

}  // namespace
}  // namespace corvance
