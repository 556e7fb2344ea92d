// The API description at /openapi.json (the shop's and the Hub's): valid
// OpenAPI 3.0 by the published schema, complete for what each route reads,
// and in step with the request parsers; and the pages that render it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "api/app.h"
#include "api/docs_pages.h"
#include "api/json.h"
#include "api/model.h"
#include "db/schema.h"
#include "hub/app.h"
#include "support/answer_check.h"
#include "support/answer_statuses.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using api::Json;
using testing::TestClient;

using testing::AnswerCheck;
using testing::check_script;
using testing::ScriptRun;
using testing::source_dir;
using testing::write_temp;

// Passes when the document is valid OpenAPI 3.0.
void expect_valid_openapi(const std::string& name, const std::string& doc_text) {
  const std::string doc = write_temp(name, doc_text);
  const ScriptRun r = check_script("validate " + source_dir() + "/tests/api/data/openapi-3.0-schema.json " + doc);
  EXPECT_EQ(r.status, 0) << name << " is not valid OpenAPI 3.0:\n" << r.out;
  std::filesystem::remove(doc);
}

// The path with each {name} of it given to `each`, which answers what
// takes its place.
template <class Each>
std::string each_placeholder(const std::string& path, Each each) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{', from)) {
    const std::size_t close = path.find('}', open + 1);
    if (close == std::string::npos) break;
    out += path.substr(from, open - from);
    out += each(path.substr(open + 1, close - open - 1));
    from = close + 1;
  }
  return out + path.substr(from);
}

// A path with an id no row has in place of every {name}.
std::string with_unknown_ids(const std::string& path) {
  return each_placeholder(path, [](const std::string&) { return std::string("2147483647"); });
}

// Every {name} of a path is declared as a path parameter, and nothing else
// is; no framework-only {name:type} remains.
void expect_path_parameters_declared(const Json& doc) {
  for (const auto& [path, ops] : doc["paths"].items()) {
    EXPECT_EQ(path.find(':'), std::string::npos) << path;
    std::set<std::string> in_path;
    each_placeholder(path, [&](const std::string& name) {
      in_path.insert(name);
      return name;
    });
    for (const auto& [method, op] : ops.items()) {
      std::set<std::string> declared;
      for (const auto& p : op.value("parameters", Json::array()))
        if (p["in"] == "path") {
          declared.insert(p["name"].get<std::string>());
          EXPECT_TRUE(p["required"].get<bool>()) << method << " " << path;
        }
      EXPECT_EQ(declared, in_path) << method << " " << path;
    }
  }
}

// Operations ("GET /path") whose JSON answer has no schema.
std::set<std::string> undescribed_answers(const Json& doc) {
  std::set<std::string> out;
  for (const auto& [path, ops] : doc["paths"].items())
    for (const auto& [method, op] : ops.items()) {
      const Json& content = op["responses"]["200"]["content"];
      if (!content.contains("application/json") || !content["application/json"]["schema"].empty())
        continue;
      std::string name = method;
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.insert(name + " " + path);
    }
  return out;
}

// ---------------------------------------------------------------- models

struct Line {
  static constexpr std::string_view model_name = "Line";
  std::string sku;
  int qty = 1;
  static constexpr auto fields() {
    return std::tuple{api::field("sku", &Line::sku, api::required), api::field("qty", &Line::qty)};
  }
};

struct Order {
  static constexpr std::string_view model_name = "Order";
  long long customer_id = 0;
  std::optional<std::string> note = "none";
  Decimal deposit{};
  std::vector<Line> lines;
  std::string code;
  static constexpr auto fields() {
    using M = Order;
    return std::tuple{api::field("customer_id", &M::customer_id, api::required),
                      api::field("note", &M::note),
                      api::field("deposit", &M::deposit),
                      api::field("lines", &M::lines, api::required),
                      api::field("code", &M::code, {.min_length = 2, .max_length = 4})};
  }
  static constexpr api::ModelRules rules{.extra = api::Extra::forbid};
};

// Parses `body` as an Order through a real request.
std::pair<Order, Json> parse_order(const std::string& body) {
  api::Request req;
  req.method = "POST";
  req.body = body;
  req.headers.set("Content-Type", "application/json");
  api::Input in(req);
  Order o = api::parse_model<Order>(in);
  try {
    in.finish();
  } catch (const api::ValidationError& e) {
    return {o, e.detail()};
  }
  return {o, Json::array()};
}

TEST(RequestModel, ReadsEveryFieldByTheSharedRules) {
  auto [o, problems] = parse_order(
      R"({"customer_id": "7", "note": null, "deposit": 2.675, "lines": [{"sku": "A"}, {"sku": "B", "qty": "3"}], "code": "abc"})");
  EXPECT_EQ(problems, Json::array());
  EXPECT_EQ(o.customer_id, 7);
  EXPECT_FALSE(o.note);  // null stays null; missing would take the default
  EXPECT_EQ(o.deposit.to_string(), "2.675");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0].qty, 1);
  EXPECT_EQ(o.lines[1].qty, 3);

  auto [d, none] = parse_order(R"({"customer_id": 1, "lines": [], "code": "ab"})");
  EXPECT_EQ(none, Json::array());
  EXPECT_EQ(d.note, "none");
}

TEST(RequestModel, ReportsEveryProblemWithItsPlace) {
  auto [o, problems] = parse_order(
      R"({"note": 5, "lines": [{"qty": 2}, 3], "code": "abcde", "extra": true})");
  std::vector<std::pair<std::string, Json>> got;
  for (const auto& p : problems) got.emplace_back(p["type"].get<std::string>(), p["loc"]);
  const std::vector<std::pair<std::string, Json>> want = {
      {"missing", Json::parse(R"(["body", "customer_id"])")},
      {"string_type", Json::parse(R"(["body", "note"])")},
      {"missing", Json::parse(R"(["body", "lines", 0, "sku"])")},
      {"model_type", Json::parse(R"(["body", "lines", 1])")},
      {"string_too_long", Json::parse(R"(["body", "code"])")},
      {"extra_forbidden", Json::parse(R"(["body", "extra"])")},
  };
  EXPECT_EQ(got, want) << problems.dump();

  EXPECT_EQ(parse_order("[1]").second[0]["type"], "model_attributes_type");
  EXPECT_EQ(parse_order("").second[0]["loc"], Json::parse(R"(["body"])"));
}

// A choice that may be null, and a second model claiming a taken name.
struct Paid {
  static constexpr std::string_view model_name = "Paid";
  std::optional<db::TenderType> tender;
  static constexpr auto fields() { return std::tuple{api::field("tender", &Paid::tender)}; }
};
struct NotPaid {
  static constexpr std::string_view model_name = "Paid";
  bool unpaid = true;
  static constexpr auto fields() { return std::tuple{api::field("unpaid", &NotPaid::unpaid)}; }
};

TEST(RequestModel, NullableChoicesAdmitNullAndEachNameHasOneModel) {
  Json components = Json::object();
  api::model_schema<Paid>(components);
  const Json& values = components["Paid"]["properties"]["tender"]["enum"];
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(values.back().is_null()) << values;
  EXPECT_EQ(values.front(), "cash");
  Json other = Json::object();
  EXPECT_THROW(api::model_schema<NotPaid>(other), std::logic_error);
}

// A nested model that may be null, and an answer that may be null as a
// whole: under the strict reading of OpenAPI 3.0 (`nullable` widens only a
// `type` beside it) null must still pass, and a wrong value must not.
struct Car {
  static constexpr std::string_view model_name = "Car";
  std::string make;
  static constexpr auto fields() { return std::tuple{api::field("make", &Car::make)}; }
  static constexpr api::ModelRules rules{.answer = true};
};
struct Pledge {
  static constexpr std::string_view model_name = "Pledge";
  std::optional<Car> vehicle;
  std::optional<std::string> kind;
  static constexpr auto fields() {
    return std::tuple{api::field("vehicle", &Pledge::vehicle, {.description = "null unless a car"}),
                      api::field("kind", &Pledge::kind, {.values = EnumInfo<db::Metal>::names})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

TEST(AnswerSchema, NullableReferencesTakeNullAsStrictClientsReadThem) {
  api::App app("t", "1", {.shop = false});
  app.add_route("GET", "/pledge", nullptr, {}, {.answer = api::answer<Pledge>(), .summary = "s"});
  app.add_route("GET", "/car", nullptr, {}, {.answer = api::answer_or_null<Car>(), .summary = "s"});
  const Json doc = Json::parse(app.openapi_json());
  const Json& vehicle = doc["components"]["schemas"]["Pledge"]["properties"]["vehicle"];
  EXPECT_EQ(vehicle["description"], "null unless a car");
  EXPECT_EQ(doc["components"]["schemas"]["Pledge"]["properties"]["kind"]["enum"],
            Json::parse(R"(["gold", "silver", "platinum", null])"));
  // The referenced model itself stays non-null for its other uses.
  EXPECT_FALSE(doc["components"]["schemas"]["Car"].contains("nullable"));

  struct Case {
    const char* path;
    Json answer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/pledge", Json::parse(R"({"vehicle": null, "kind": null})"), true},
      {"/pledge", Json::parse(R"({"vehicle": {"make": "Ford"}, "kind": "gold"})"), true},
      {"/pledge", Json::parse(R"({"vehicle": 5, "kind": "gold"})"), false},
      {"/pledge", Json::parse(R"({"vehicle": {"make": 1}, "kind": "gold"})"), false},
      {"/car", nullptr, true},
      {"/car", Json::parse(R"({"make": "Ford"})"), true},
      {"/car", Json::parse(R"({"make": "Ford", "extra": 1})"), false},
  };
  // The checker's exit status for one answer of GET `path` against `d`.
  auto status_of = [](const Json& d, const char* path, const Json& answer) {
    const std::string doc_path = write_temp("nullable-doc", d.dump());
    const std::string cases_path = write_temp(
        "nullable-cases", Json::array({Json{{"method", "GET"}, {"path", path}, {"answer", answer}}}).dump());
    const ScriptRun r = check_script("answers " + doc_path + " " + cases_path);
    std::filesystem::remove(doc_path);
    std::filesystem::remove(cases_path);
    return r;
  };
  for (const auto& c : cases) {
    const ScriptRun r = status_of(doc, c.path, c.answer);
    EXPECT_EQ(r.status == 0, c.ok) << c.path << " " << c.answer << ": " << r.out;
  }
  // The old form, `nullable` beside an allOf with no type, is what a strict
  // reader refuses null for: the check must see that.
  Json old = doc;
  old["components"]["schemas"]["Pledge"]["properties"]["vehicle"] =
      Json::parse(R"({"allOf": [{"$ref": "#/components/schemas/Car"}], "nullable": true})");
  EXPECT_EQ(status_of(old, "/pledge", cases[0].answer).status, 1);
}

// What a strict linter asks of every operation, on both descriptions: a
// summary, a tag the document describes, and a security entry (empty for
// the open routes); and a server to send requests to.
void expect_lint_basics(const Json& doc, const std::set<std::string>& open_routes) {
  ASSERT_TRUE(doc.contains("servers"));
  EXPECT_FALSE(doc["servers"].empty());
  std::set<std::string> described, open;
  for (const auto& t : doc["tags"]) {
    EXPECT_FALSE(t.value("description", "").empty()) << t;
    described.insert(t["name"].get<std::string>());
  }
  for (const auto& [path, ops] : doc["paths"].items())
    for (const auto& [method, op] : ops.items()) {
      const std::string where = method + " " + path;
      EXPECT_FALSE(op.value("summary", "").empty()) << where << " has no summary";
      ASSERT_TRUE(op.contains("tags")) << where;
      EXPECT_TRUE(described.count(op["tags"][0].get<std::string>())) << where;
      ASSERT_TRUE(op.contains("security")) << where;
      if (op["security"].empty()) open.insert(where);
    }
  EXPECT_EQ(open, open_routes);
}

// Query parameters read from one model: defaults when not sent, the shared
// converters' problems at ["query", name], and the same defaults described.
struct Listing {
  static constexpr std::string_view model_name = "Listing";
  std::string status = "for_sale";
  long long limit = 50;
  std::optional<bool> banned;
  std::string q;
  static constexpr auto fields() {
    using M = Listing;
    return std::tuple{api::field("status", &M::status), api::field("limit", &M::limit),
                      api::field("banned", &M::banned), api::field("q", &M::q, api::required)};
  }
};

TEST(QueryModel, ReadsDefaultsAndProblemsAndDescribesThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string status;
    long long limit;
    std::optional<bool> banned;
    Json problem_locs;
  };
  const std::vector<Case> cases = {
      {{{"q", "ring"}}, "for_sale", 50, std::nullopt, Json::array()},
      {{{"q", ""}, {"status", "sold"}, {"limit", "7"}, {"banned", "yes"}}, "sold", 7, true, Json::array()},
      {{{"limit", "seven"}, {"banned", "maybe"}}, "for_sale", 50, std::nullopt,
       Json::parse(R"([["query", "limit"], ["query", "banned"], ["query", "q"]])")},
  };
  for (const auto& c : cases) {
    api::Request req;
    req.method = "GET";
    req.query = c.query;
    api::Input in(req);
    const Listing l = api::parse_query<Listing>(in);
    Json locs = Json::array();
    for (const auto& p : in.problems()) locs.push_back(p.loc);
    std::sort(locs.begin(), locs.end());
    Json want = c.problem_locs;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(locs, want);
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.limit, c.limit);
    EXPECT_EQ(l.banned, c.banned);
  }
  const auto params = api::query<Listing>();
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].default_json, R"("for_sale")");
  EXPECT_EQ(params[1].default_json, "50");
  EXPECT_EQ(params[2].default_json, "");
  EXPECT_TRUE(params[3].required);
}

TEST(RequestModel, SchemaShowsTypesRequiredDefaultsAndBounds) {
  Json components = Json::object();
  const Json ref = api::model_schema<Order>(components);
  EXPECT_EQ(ref["$ref"], "#/components/schemas/Order");
  const Json& order = components["Order"];
  EXPECT_EQ(order["required"], Json::parse(R"(["customer_id", "lines"])"));
  EXPECT_EQ(order["additionalProperties"], false);
  const Json& p = order["properties"];
  EXPECT_EQ(p["customer_id"]["type"], "integer");
  EXPECT_EQ(p["note"], Json::parse(R"({"type": "string", "nullable": true, "default": "none"})"));
  EXPECT_EQ(p["deposit"], Json::parse(R"({"type": "number", "default": 0})"));
  EXPECT_EQ(p["lines"]["items"]["$ref"], "#/components/schemas/Line");
  EXPECT_EQ(p["code"]["minLength"], 2);
  EXPECT_EQ(p["code"]["maxLength"], 4);
  EXPECT_EQ(components["Line"]["properties"]["qty"]["default"], 1);
}

// ---------------------------------------------------------------- shop

class OpenApi : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean("layaway_payments, layaways, loans, transactions, drawer_events, cash_drawer_sessions",
                {"require_open_drawer"});
    setting("require_open_drawer", "false");
    who_ = testing::sign_in(admin_);
  }
  Json description() {
    auto r = TestClient().get("/openapi.json");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }
  TestClient admin_;
  testing::SignedIn who_;
  // The example bodies are sent for real: whatever a route writes to disk
  // (a re-entered key's .env, dumps, exports, link files) goes to a scratch
  // folder, never beside the test executable where other tests read it.
  std::filesystem::path scratch_ = testing::fresh_scratch_dir("openapi-writes");
  std::string env_file_ = (scratch_ / ".env").string(), backups_ = (scratch_ / "backups").string(),
              leads_ = (scratch_ / "leads").string(), sync_ = (scratch_ / "sync").string(),
              certs_ = (scratch_ / "certs").string();
  testing::ScopedEnv env_file_var_{"ENV_FILE", env_file_.c_str()};
  testing::ScopedEnv backups_var_{"BACKUP_DIR", backups_.c_str()};
  testing::ScopedEnv leads_var_{"LEADS_OUTPUT_DIR", leads_.c_str()};
  testing::ScopedEnv sync_var_{"SYNC_DIR", sync_.c_str()};
  testing::ScopedEnv certs_var_{"TLS_DIR", certs_.c_str()};
};

TEST_F(OpenApi, ShopDescriptionIsValidOpenApi) {
  auto r = TestClient().get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  expect_valid_openapi("shop-openapi", r.body);
  const Json doc = r.json();
  EXPECT_EQ(doc["info"]["title"], "Corvance API");
  expect_path_parameters_declared(doc);
}

TEST_F(OpenApi, EveryOperationHasASummaryATagAndItsSecurity) {
  expect_lint_basics(description(),
                     {"get /api/health", "post /api/employees/authenticate",
                      "get /api/drawer/registers", "get /api/eula/status", "post /api/eula/accept",
                      "get /api/settings/status", "post /api/settings/setup",
                      "post /api/settings/first-run-restore", "get /api/tls/ca.crt",
                      "get /api/tls/ca.mobileconfig", "get /api/tls/info", "get /api/tls/qr.svg",
                      "get /api/tls/trust"});
}

TEST_F(OpenApi, SignInAndErrorsAreDescribed) {
  const Json doc = description();
  EXPECT_EQ(doc["components"]["securitySchemes"]["bearer"]["scheme"], "bearer");
  const Json& paths = doc["paths"];
  EXPECT_EQ(paths["/api/health"]["get"]["security"], Json::array());
  EXPECT_EQ(paths["/api/employees/authenticate"]["post"]["security"], Json::array());
  EXPECT_EQ(paths["/api/eula/accept"]["post"]["security"], Json::array());
  EXPECT_TRUE(paths["/api/customers/{customer_id}"]["get"].contains("security"));
  const Json& invalid = paths["/api/customers/{customer_id}"]["get"]["responses"]["422"];
  EXPECT_EQ(invalid["$ref"], "#/components/responses/UnprocessableEntity");
  EXPECT_EQ(description()["components"]["responses"]["UnprocessableEntity"]["content"]["application/json"]["schema"]
                 ["$ref"],
            "#/components/schemas/HTTPValidationError");
  const Json& search = paths["/api/customers/search"]["get"]["parameters"][0];
  EXPECT_EQ(search["in"], "query");
  EXPECT_TRUE(search["required"].get<bool>());
  // Multipart bodies name their parts, files as binary.
  const Json& form = paths["/api/customers/with-id"]["post"]["requestBody"]["content"]
                          ["multipart/form-data"]["schema"];
  EXPECT_EQ(form["properties"]["file"]["format"], "binary");
  EXPECT_EQ(form["required"], Json::parse(R"(["first_name", "last_name"])"));
  // A part sent several times is a list of files.
  const Json& photos = paths["/api/items/{item_id}/photos"]["post"]["requestBody"]["content"]
                            ["multipart/form-data"]["schema"]["properties"]["files"];
  EXPECT_EQ(photos["type"], "array");
  EXPECT_EQ(photos["items"]["format"], "binary");
}

// Every route that reads a JSON body registers it: sent a body that is no
// JSON object, a route that reads one answers 422 at ["body"], and then the
// description must carry the body's schema. Only routes of a record are
// tried, with an id no row has, so nothing is changed and nothing calls out.
TEST_F(OpenApi, EveryRouteThatReadsAJsonBodyDescribesIt) {
  const Json doc = description();
  std::size_t tried = 0;
  for (const auto& [path, ops] : doc["paths"].items()) {
    if (path.rfind("/api/", 0) != 0) continue;
    for (const auto& [method, op] : ops.items()) {
      if (method == "get" || op.contains("requestBody")) continue;
      bool by_id = false;
      for (const auto& p : op.value("parameters", Json::array()))
        by_id = by_id || (p["in"] == "path" && p["schema"]["type"] == "integer");
      if (!by_id) continue;
      ++tried;
      const std::string concrete = with_unknown_ids(path);
      std::string m = method;
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto r = admin_.send_raw(m, concrete, "[1]", {{"Content-Type", "application/json"}});
      if (r.status != 422) continue;
      const Json answer = r.json();
      for (const auto& p : answer["detail"])
        EXPECT_NE(p["loc"], Json::parse(R"(["body"])"))
            << m << " " << path << " reads a JSON body the description doesn't show";
    }
  }
  EXPECT_GT(tried, 10u);
}

// For each JSON body the description gives: a body built from its schema
// (required fields only) passes that schema and the route's parser alike,
// and leaving out any required field is the route's 422 for that field.
TEST_F(OpenApi, RoutesAcceptWhatTheirSchemaAcceptsAndRequireWhatItRequires) {
  const std::string doc_path = write_temp("shop-openapi-examples", description().dump());
  const ScriptRun r = check_script("examples " + doc_path);
  std::filesystem::remove(doc_path);
  ASSERT_EQ(r.status, 0) << r.out;
  const Json cases = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(cases.is_discarded()) << r.out.substr(0, 2000);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // Ids no row has: the body is read, nothing is changed.
    const std::string path = with_unknown_ids(c["path"].get<std::string>());
    const std::string method = c["method"];
    const std::string where = method + " " + c["path"].get<std::string>();
    auto sent = admin_.send(method, path, c["body"]);
    EXPECT_NE(sent.status, 422) << where << " refused " << c["body"] << ": " << sent.body;
    for (const auto& name : c["required"]) {
      Json body = c["body"];
      body.erase(name.get<std::string>());
      auto refused = admin_.send(method, path, body);
      ASSERT_EQ(refused.status, 422) << where << " without " << name << ": " << refused.body;
      bool named = false;
      const Json answer = refused.json();
      for (const auto& p : answer["detail"])
        named = named || (p["type"] == "missing" && p["loc"] == Json::array({"body", name}));
      EXPECT_TRUE(named) << where << " without " << name << ": " << refused.body;
    }
  }
}

// Routes that describe their answer send exactly that shape: every GET of
// a customer, checked against the described schema, for a customer with
// most fields empty and one with them all set.
TEST_F(OpenApi, AnswersMatchTheirDescribedSchemas) {
  AnswerCheck check(admin_);
  auto bare = admin_.post("/api/customers", Json{{"first_name", "Ada"}, {"last_name", "Byron"},
                                                  {"state", nullptr}, {"id_type", nullptr}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto full = admin_.post("/api/customers",
                          Json{{"first_name", "Grace"}, {"last_name", "Hopper"}, {"phone", "5551234567"},
                               {"address", "1 Main"}, {"city", "Detroit"}, {"zip_code", "48201"},
                               {"date_of_birth", "1950-02-03"}, {"id_number", "D123"}, {"notes", "n"}});
  ASSERT_EQ(full.status, 200) << full.body;
  std::size_t described = 0;
  for (const auto& [path, ops] : check.description()["paths"].items()) {
    if (path.rfind("/api/customers", 0) != 0 || !ops.contains("get")) continue;
    const Json& schema = ops["get"]["responses"]["200"]["content"]["application/json"]["schema"];
    if (schema.empty()) continue;
    ++described;
    for (const auto& created : {bare.json(), full.json()}) {
      const std::string concrete = each_placeholder(path, [&](const std::string& name) {
        return name == "customer_id" ? std::to_string(created["id"].get<long long>()) : "{" + name + "}";
      });
      if (concrete.find('{') != std::string::npos) continue;
      check.add("GET", path, admin_.get(concrete + (path == "/api/customers/search" ? "?q=o" : "")));
    }
  }
  ASSERT_GT(described, 0u);
  check.expect_all_match();
}

// Every operation says what it answers: a described JSON shape or a file's
// media type. Only this one passes on what comes back as it stands (a
// restore record with the set-up state).
TEST_F(OpenApi, EveryOperationDescribesItsAnswer) {
  EXPECT_EQ(undescribed_answers(description()), (std::set<std::string>{"POST /api/settings/first-run-restore"}));
}

TEST_F(OpenApi, DocumentationPagesServeFromTheServerItself) {
  TestClient anon;
  auto docs = anon.get("/docs");
  ASSERT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header("Content-Type"), "text/html; charset=utf-8");
  // Nothing loads from another host: the page works on a LAN with no
  // internet.
  for (const auto& page : {docs.body, anon.get("/redoc").body}) {
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_NE(page.find("/openapi.json"), std::string::npos);
  }
  if (api::docs::swagger_ui_dir()) {
    EXPECT_NE(docs.body.find("/docs/static/swagger-ui-bundle.js"), std::string::npos);
    auto js = anon.get("/docs/static/swagger-ui-bundle.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(anon.get("/docs/static/swagger-ui.css").status, 200);
  } else {
    EXPECT_NE(docs.body.find("python3-flasgger"), std::string::npos);
  }
  // Only the page's own files: nothing else of the folder, nothing above it.
  EXPECT_EQ(anon.get("/docs/static/swagger-ui.js.map").status, 404);
  EXPECT_EQ(anon.get("/docs/static/..%2F..%2F__init__.py").status, 404);
}

// The description the reference page carries, as its script reads it.
Json carried_description(const std::string& page) {
  const std::string open = "<script id=\"description\" type=\"application/json\">";
  const std::size_t at = page.find(open);
  if (at == std::string::npos) return Json();
  const std::size_t from = at + open.size(), to = page.find("</script>", from);
  return Json::parse(page.substr(from, to - from));
}

// /redoc follows no reference into components/responses: every error answer
// stands where it is used, with its description and its shape, for the
// shop's description and the Hub's.
TEST(ReferencePage, EveryAnswerCarriesItsDescriptionAndShape) {
  TestClient shop;
  api::App hub_console = hub_app::build_app({.frontend_dist = "/nonexistent"});
  TestClient hub(hub_console);
  for (TestClient* c : {&shop, &hub}) {
    const Json described = Json::parse(c->get("/openapi.json").body);
    auto page = c->get("/redoc");
    ASSERT_EQ(page.status, 200);
    const Json carried = carried_description(page.body);
    ASSERT_TRUE(carried.is_object()) << page.body.substr(0, 2000);
    // Only the answers are written out; the rest is the description as it is.
    EXPECT_EQ(carried["components"], described["components"]);
    EXPECT_EQ(carried["paths"].size(), described["paths"].size());
    const Json& shared = described["components"]["responses"];
    std::size_t errors = 0;
    for (const auto& [path, ops] : described["paths"].items())
      for (const auto& [method, op] : ops.items())
        for (const auto& [code, answer] : op["responses"].items()) {
          SCOPED_TRACE(method + " " + path + " " + code);
          const Json& shown = carried["paths"][path][method]["responses"][code];
          EXPECT_FALSE(shown.contains("$ref")) << shown;
          EXPECT_FALSE(shown.value("description", "").empty()) << shown;
          if (!answer.contains("$ref")) {
            EXPECT_EQ(shown, answer);
            continue;
          }
          ++errors;
          const std::string name = answer["$ref"].get<std::string>().substr(std::string("#/components/responses/").size());
          EXPECT_EQ(shown, shared[name]);
          EXPECT_TRUE(shown["content"]["application/json"]["schema"].contains("$ref")) << shown;
        }
    EXPECT_GT(errors, 0u);
  }
  // A description that holds a "<" can't end the script element early.
  const std::string page = api::docs::reference_page("T", R"({"paths":{},"x":"</script><b>"})");
  EXPECT_EQ(carried_description(page)["x"], "</script><b>");
}

// ---------------------------------------------------------------- Hub

TEST(HubOpenApi, ConsoleDescriptionIsValidOpenApi) {
  const std::string text = hub_app::app().openapi_json();
  expect_valid_openapi("hub-openapi", text);
  const Json doc = Json::parse(text);
  expect_path_parameters_declared(doc);
  const Json& paths = doc["paths"];
  EXPECT_EQ(paths["/api/hub/login"]["post"]["security"], Json::array());
  EXPECT_TRUE(paths["/api/hub/stores/invite"]["post"].contains("security"));
  EXPECT_EQ(paths["/api/hub/login"]["post"]["requestBody"]["content"]["application/json"]["schema"]
                 ["$ref"],
            "#/components/schemas/LoginBody");
  EXPECT_EQ(doc["components"]["schemas"]["InviteBody"]["additionalProperties"], false);
  EXPECT_EQ(undescribed_answers(doc), std::set<std::string>{});
  expect_lint_basics(doc, {"get /api/health", "get /api/hub/status", "post /api/hub/setup",
                           "post /api/hub/login", "get /api/link/ca", "post /api/link/pair"});
  // The store's signed calls ask for the four signature headers together,
  // each described as a header scheme.
  const Json& schemes = doc["components"]["securitySchemes"];
  for (const char* call : {"/api/link/push", "/api/link/rollups", "/api/link/changes"}) {
    SCOPED_TRACE(call);
    const Json& security = paths[call]["post"]["security"];
    ASSERT_EQ(security.size(), 1u);
    std::set<std::string> headers;
    for (const auto& [name, scopes] : security[0].items()) {
      ASSERT_TRUE(schemes.contains(name)) << name;
      EXPECT_EQ(schemes[name]["type"], "apiKey");
      EXPECT_EQ(schemes[name]["in"], "header");
      EXPECT_FALSE(schemes[name].value("description", "").empty());
      headers.insert(schemes[name]["name"].get<std::string>());
    }
    EXPECT_EQ(headers, (std::set<std::string>{"X-QX-Node", "X-QX-Timestamp", "X-QX-Nonce", "X-QX-Signature"}));
    EXPECT_TRUE(paths[call]["post"]["responses"].contains("401"));
  }
}

// Every operation describes its error answers: the statuses its route
// gives, each the {"detail": ...} body (422 the list of problems), 503 with
// Retry-After on every one, and the error answer as the default.
TEST(OpenApiErrors, AreDescribedForEveryOperation) {
  for (const std::string& text : {api::app().openapi_json(), hub_app::app().openapi_json()}) {
    const Json doc = Json::parse(text);
    for (const auto& [path, ops] : doc["paths"].items())
      for (const auto& [method, op] : ops.items()) {
        SCOPED_TRACE(method + " " + path);
        const Json& responses = op["responses"];
        // An error answer is described once, among the components.
        auto answer_of = [&](const Json& r) -> const Json& {
          const std::string ref = r.value("$ref", "");
          EXPECT_EQ(ref.rfind("#/components/responses/", 0), 0u) << r;
          return doc["components"]["responses"][ref.substr(ref.rfind('/') + 1)];
        };
        ASSERT_TRUE(responses.contains("503"));
        EXPECT_TRUE(answer_of(responses["503"])["headers"].contains("Retry-After"));
        ASSERT_TRUE(responses.contains("default"));
        for (const auto& [status, r] : responses.items()) {
          if (status == "200") continue;
          const Json& answer = answer_of(r);
          EXPECT_FALSE(answer.value("description", "").empty()) << status;
          const std::string ref = answer["content"]["application/json"]["schema"].value("$ref", "");
          EXPECT_EQ(ref, status == "422" ? "#/components/schemas/HTTPValidationError" : "#/components/schemas/HTTPError")
              << status;
        }
        const bool guarded = !op["security"].empty();
        EXPECT_EQ(responses.contains("401"), guarded || path == "/api/employees/authenticate" ||
                                                 path == "/api/hub/login");
        if (path.find('{') != std::string::npos) {
          EXPECT_TRUE(responses.contains("404"));
        }
        if (method != "get") {
          EXPECT_TRUE(responses.contains("400") && responses.contains("409") && responses.contains("413"));
        }
        // A full disk says what it kept from happening: a write recorded
        // nothing, a download (which was to record nothing) sent nothing.
        if (responses.contains("507")) {
          const std::string said = answer_of(responses["507"]).value("description", "");
          EXPECT_EQ(said.find("recorded") != std::string::npos, method != "get") << said;
        }
      }
  }
  const Json shop = Json::parse(api::app().openapi_json());
  const Json& sign_in = shop["paths"]["/api/employees/authenticate"]["post"]["responses"];
  EXPECT_TRUE(sign_in.contains("429"));
  EXPECT_TRUE(shop["components"]["responses"]["TooManyRequests"]["headers"].contains("Retry-After"));
  EXPECT_TRUE(shop["paths"]["/api/sync/pair"]["post"]["responses"].contains("403"));
  const Json& loans = shop["paths"]["/api/loans"]["get"]["parameters"];
  ASSERT_EQ(loans.size(), 1u);
  EXPECT_EQ(loans[0]["description"], "Accepted and ignored: the list is always the outstanding loans.");
}

// The check the route tests run at their end: a status the operation
// doesn't describe is found, on the first operation serving the path, in
// the description of the application that answered.
TEST(AnswerStatuses, TheCheckFindsAStatusNoOperationDescribes) {
  using testing::undescribed;
  EXPECT_EQ(undescribed({{"shop", "GET", "/api/health", 200},
                         {"shop", "GET", "/api/loans/7", 404},
                         {"shop", "POST", "/api/loans/7/forfeit", 403},
                         {"shop", "GET", "/api/customers/search", 422},
                         {"hub", "POST", "/api/link/push", 426},
                         {"relay origin", "POST", "/api/link/changes", 401}}),
            std::vector<std::string>{});
  EXPECT_EQ(undescribed({{"shop", "GET", "/api/health", 429},
                         {"shop", "POST", "/api/loans/7/renew", 403},
                         {"hub", "GET", "/api/hub/stores", 418}}),
            (std::vector<std::string>{
                "shop: GET /api/health answered 429 (/api/health), a status its API description doesn't give",
                "shop: POST /api/loans/{loan_id}/renew answered 403 (/api/loans/7/renew), a status its API "
                "description doesn't give",
                "hub: GET /api/hub/stores answered 418 (/api/hub/stores), a status its API description doesn't give"}));
}

}  // namespace
}  // namespace corvance
