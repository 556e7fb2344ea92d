// The application's chain: the sign-in gate, security headers, CORS,
// routing answers, error mapping, the register binding and the front end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/app.h"
#include "api/json.h"
#include "api/validation.h"
#include "core/errors.h"
#include "db/repository/drawer_errors.h"
#include "db/repository/employee_repo.h"
#include "db/repository/register_context.h"
#include "db/session.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using api::Json;
using api::Request;
using api::Response;
using testing::TestClient;

Response ok_json(Request&) { return api::json_response(Json{{"ok", true}}); }

// A small app with a route of each kind the tests need.
api::App test_app() {
  // A front-end folder that doesn't exist is accepted and leaves the app without a front end; one
  // that exists but has no assets makes build_app throw.
  api::App app = api::build_app({.frontend_dist = "/nonexistent/dist"});
  api::Router r;
  // The route still matches "abc": the bad number is reported as a 422 by the validation, not as a
  // 404 by the router.
  r.get("/items/{item_id:int}", [](Request& req) {
     api::Input in(req);
     long long id = in.path_int("item_id");
     in.finish();
     return api::json_response(Json{{"id", id}});
   })
      .post("/items", ok_json)
      .get("/domain", [](Request&) -> Response { throw DomainError("That is not allowed."); })
      .get("/missing", [](Request&) -> Response { throw NotFound("Item not found"); })
      .get("/conflict", [](Request&) -> Response { throw Conflict("Already done."); })
      .get("/drawer", [](Request&) -> Response { throw drawer_repo::NoOpenDrawerError(); })
      .get("/teapot", [](Request&) -> Response { throw HttpError(418, "Short and stout"); })
      .get("/boom", [](Request&) -> Response { throw std::runtime_error("secret internals"); })
      .get("/register", [](Request&) {
        // Shows what the handler sees as the bound register, with null for none, so the tests can
        // read the binding from outside.
        auto id = register_context::get_current_register();
        return api::json_response(Json{{"register", id ? Json(*id) : Json(nullptr)}});
      })
      .get("/register-boom", [](Request&) -> Response { throw std::runtime_error("x"); })
      // A handler that would put a stored text with a line break in a header.
      .get("/split-header", [](Request&) {
        Response res = api::json_response(Json::object());
        // This call throws because of the line break, so the answer being built is lost and the
        // client gets a 500.
        res.headers.set("X-Name", "a\r\nX-Evil: 1");
        return res;
      })
      .put("/own-headers", [](Request&) {
        Response res = api::json_response(Json::object());
        res.headers.set("X-Frame-Options", "SAMEORIGIN");
        return res;
      })
      .post("/model", [](Request& req) {
        // The fields are read in the order name, qty, paid, and problems are gathered until
        // finish(); the validation test relies on that order in the error list.
        api::Input in(req);
        auto name = in.required<std::string>("name");
        auto qty = in.value_or<long long>("qty", 1);
        auto paid = in.optional<bool>("paid");
        in.finish();
        return api::json_response(Json{{"name", name}, {"qty", qty}, {"paid", paid ? Json(*paid) : Json(nullptr)}});
      });
  // The gate lets /api/eula through without sign-in, while /api/t needs a token; the tests use the
  // two prefixes as the open and the closed side.
  app.include("/api/eula", "eula", api::Router().get("/text", ok_json));
  app.include("/api/t", "t", r);
  return app;
}

const api::App& shared_app() {
  // Built once, at the first call, and const from then on, so tests can share it without changing
  // each other's routes.
  static const api::App app = test_app();
  return app;
}

// ---------------------------------------------------------------- no DB

TEST(AppGate, AllowListAndRefusals) {
  TestClient c(shared_app());
  // Status 0 means only that the gate must not answer 401. A null detail leaves the body
  // unchecked.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* detail;
  } cases[] = {
      {"OPTIONS", "/api/t/items", 405, "Method Not Allowed"},  // passes the gate
      {"HEAD", "/api/eula/text", 200, nullptr},                // open wherever GET is
      {"GET", "/api/health/", 401, "Not authenticated"},
      {"GET", "/api/eula/text", 200, nullptr},
      {"GET", "/api/tlsx", 404, "Not Found"},                  // prefix test is plain text
      {"GET", "/api/nothing", 401, "Not authenticated"},
      {"GET", "/apiary", 401, "Not authenticated"},
      {"post", "/api/employees/authenticate", 0, nullptr},  // upper-cased for the list
      {"POST", "/api/t/items", 401, "Not authenticated"},
  };
  for (const auto& k : cases) {
    auto r = c.send(k.method, k.path, std::nullopt);
    if (k.status == 0) {  // passes the gate; what answers depends on the router
      EXPECT_NE(r.status, 401) << k.method << " " << k.path;
      continue;
    }
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    // A HEAD answer has no body to read a detail from. The std::string makes this a comparison of
    // text, not of pointers.
    if (k.detail && k.method != std::string("HEAD")) {
      EXPECT_EQ(r.detail(), k.detail) << k.path;
    }
  }
}

TEST(AppGate, BearerPrefixMustBeExact) {
  TestClient c(shared_app());
  // Wrong case, two spaces, no scheme, and no token after the prefix. The gate gives one answer
  // for the lot, whereas auth::get_current_employee calls the form with two spaces an invalid
  // session.
  for (const char* header : {"bearer abc.def", "Bearer  abc.def", "abc.def", "Bearer "}) {
    auto r = c.get("/api/t/items/1", {{"Authorization", header}});
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.detail(), "Not authenticated") << header;
    EXPECT_FALSE(r.has_header("WWW-Authenticate"));
  }
}

TEST(AppHeaders, SecurityHeadersOnEveryAnswerAndHstsOnlyOverHttps) {
  TestClient c(shared_app());
  // An open route, a refusal by the gate and a path outside the API, so that the headers are shown
  // not to depend on which layer answers.
  for (const char* path : {"/api/eula/text", "/api/nothing", "/elsewhere"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << path;
    EXPECT_FALSE(r.has_header("Strict-Transport-Security")) << path;
    EXPECT_FALSE(r.has_header("Content-Security-Policy"));
  }
  // Only the client's scheme changes here. The expected age is 365 days: 365 * 86400 = 31536000
  // seconds.
  c.scheme = "https";
  EXPECT_EQ(c.get("/api/nothing").header("Strict-Transport-Security"), "max-age=31536000");
}

// No header's name or value takes CR, LF or NUL, however it is set: an
// answer's headers can't be split by a text that holds one.
TEST(AppHeaders, NoHeaderTakesALineBreakOrNul) {
  using Set = void (*)(api::Headers&, std::string, std::string);
  // Lambdas without captures convert to plain function pointers, so the three ways of setting a
  // header fit one table and get the same checks.
  const std::pair<const char*, Set> ways[] = {
      {"set", [](api::Headers& h, std::string n, std::string v) { h.set(std::move(n), std::move(v)); }},
      {"add", [](api::Headers& h, std::string n, std::string v) { h.add(std::move(n), std::move(v)); }},
      {"set_default", [](api::Headers& h, std::string n, std::string v) { h.set_default(std::move(n), std::move(v)); }},
  };
  // The text with a NUL needs its length given, or the string would end at "a" and hold nothing to
  // refuse.
  for (const auto& [way, put] : ways)
    for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\rb"), std::string("a\nb"),
                                  std::string("a\0b", 3)}) {
      // Dumped as JSON, so line breaks and NUL show up escaped in a failure message.
      SCOPED_TRACE(std::string(way) + " " + Json(bad).dump());
      api::Headers h;
      EXPECT_THROW(put(h, "X-Name", bad), std::invalid_argument);
      EXPECT_THROW(put(h, bad, "1"), std::invalid_argument);
      // Both refused calls must leave nothing behind: the check has to come before the header is
      // stored.
      EXPECT_TRUE(h.empty());
      // A tab and quotes are allowed in a value. The look-up in lower case also shows that names
      // are matched without regard to case.
      put(h, "X-Name", "a\tb: \"c\"");
      EXPECT_EQ(h.get("x-name"), "a\tb: \"c\"");
    }
}

// The one builder of a file's Content-Disposition: whatever a stored name
// holds, a header that no text can end early or split.
TEST(AppHeaders, ContentDispositionKeepsAnyNameOneHeader) {
  // CR, LF, quotes and backslashes each become one underscore. In the last name the two bytes of
  // the accented letter give a single underscore and the NUL another; since the name isn't plain
  // ASCII, filename* is added with the exact bytes, C3 A9 and 00, percent-encoded. The length 10
  // keeps the NUL inside the string.
  const std::pair<std::string, const char*> cases[] = {
      {"leads_20240108.csv", "attachment; filename=\"leads_20240108.csv\""},
      {"crlf\r\nX-Evil: 1.csv", "attachment; filename=\"crlf__X-Evil: 1.csv\""},
      {"say \"hi\".csv", "attachment; filename=\"say _hi_.csv\""},
      {"a\\b.csv", "attachment; filename=\"a_b.csv\""},
      {std::string("caf\xC3\xA9\0.csv", 10),
       "attachment; filename=\"caf__.csv\"; filename*=UTF-8''caf%C3%A9%00.csv"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(Json(name).dump());
    const std::string value = api::content_disposition("attachment", name);
    EXPECT_EQ(value, want);
    api::Headers h;
    // Ties the builder to the header check: whatever it returns must be accepted by Headers::set.
    EXPECT_NO_THROW(h.set("Content-Disposition", value));
  }
  EXPECT_EQ(api::content_disposition("inline", "id_7"), "inline; filename=\"id_7\"");
}

TEST(AppCors, AllowedOriginOnAnswersInsideTheLayerButNotOnThe401) {
  TestClient c(shared_app());
  auto ok = c.get("/api/eula/text", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(ok.header("Vary"), "Origin");

  // The gate's 401 is made outside the CORS layer, so even an allowed origin gets no CORS header
  // on it.
  auto refused = c.get("/api/nothing", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.has_header("Access-Control-Allow-Origin"));

  // An origin that isn't on the list is marked only by the absent header; a plain request isn't
  // turned away for it, unlike the preflight below.
  auto other = c.get("/api/eula/text", {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(other.has_header("Access-Control-Allow-Origin"));

  // The request-method header makes this a preflight, answered with 200 and no sign-in. A bare
  // OPTIONS to the same path gets 405 in the gate's table above.
  auto pre = c.options("/api/t/items", {{"Origin", "http://localhost:3000"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  // The headers asked for come back as they were sent.
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
  auto bad = c.options("/api/t/items", {{"Origin", "http://evil.example"},
                                        {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Disallowed CORS origin");
}

TEST(AppFrontEnd, WithoutDistNothingIsServedOutsideTheApi) {
  TestClient c(shared_app());
  EXPECT_EQ(c.get("/").status, 404);
  EXPECT_EQ(c.post("/somewhere").status, 404);
  // The API description and its page are served by the app itself, so they don't need the
  // front-end folder.
  EXPECT_EQ(c.get("/openapi.json").status, 200);
  EXPECT_EQ(c.get("/docs").status, 200);
  EXPECT_FALSE(shared_app().serves_frontend());
}

TEST(AppFrontEnd, DistWithoutAssetsStopsAssembly) {
  // The process id keeps test processes running at the same time out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("corvance-noassets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_THROW(api::build_app({.frontend_dist = dir}), std::runtime_error);
  std::filesystem::remove_all(dir);
}

class FrontEnd : public ::testing::Test {
 protected:
  // Runs once for the whole suite, which is why the folders and the app are static. secret.txt
  // lies beside dist, not in it, so a path can reach it only by climbing out with "..".
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("corvance-fe-" + std::to_string(::getpid()));
    dist_ = root_ / "dist";
    std::filesystem::create_directories(dist_ / "assets");
    write(dist_ / "index.html", "<html>index</html>");
    write(dist_ / "favicon.ico", "icon");
    write(dist_ / "assets" / "app.js", "js()");
    write(root_ / "secret.txt", "outside");
    // The files must be on disk first, because build_app throws for a dist folder without assets.
    app_ = new api::App(api::build_app({.frontend_dist = dist_}));
  }
  static void TearDownTestSuite() {
    // The app goes before the folder it serves from.
    delete app_;
    std::filesystem::remove_all(root_);
  }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  static inline std::filesystem::path root_, dist_;
  // A pointer, so that the app can be built in SetUpTestSuite once the files exist, not at program
  // start.
  static inline api::App* app_ = nullptr;
};

TEST_F(FrontEnd, ServesFilesAndFallsBackToIndex) {
  TestClient c(*app_);
  // A null type leaves the Content-Type unchecked. Paths that try to leave dist get the index page
  // like any unknown path, so the body comparison proves that the outside file isn't sent.
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/favicon.ico", "icon", "image/x-icon"},
      {"/assets/app.js", "js()", "text/javascript; charset=utf-8"},
      {"/assets", "<html>index</html>", nullptr},
      {"/reports/today", "<html>index</html>", nullptr},
      {"/API/x", "<html>index</html>", nullptr},
      {"/../secret.txt", "<html>index</html>", nullptr},
      {"/a/../../secret.txt", "<html>index</html>", nullptr},
      {"//etc/passwd", "<html>index</html>", nullptr},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.path);
    EXPECT_EQ(r.status, 200) << k.path;
    EXPECT_EQ(r.body, k.body) << k.path;
    if (k.type) {
      EXPECT_EQ(r.header("Content-Type"), k.type) << k.path;
    }
  }
  // Below /assets/ there is no fallback to the index: a missing script gives 404, not a page of
  // HTML under a script's name.
  EXPECT_EQ(c.get("/assets/../../secret.txt").status, 404);
  EXPECT_EQ(c.get("/assets/nope.js").status, 404);
  // With a front end the path exists for GET, so POST gets 405; without one the same request gets
  // 404.
  EXPECT_EQ(c.post("/somewhere").status, 405);
}

// ---------------------------------------------------------------- with DB

class AppDb : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the sign-in
    // below would go on without a database.
    if (IsSkipped()) return;
    who_ = testing::make_signed_in(db::EmployeeRole::associate);
    client_.with_token(who_.token);
  }
  testing::SignedIn who_;
  // GoogleTest makes a new fixture object for each test, so the token set on this client doesn't
  // carry over to another test.
  TestClient client_{shared_app()};
};

TEST_F(AppDb, HealthAnswersWithoutSignIn) {
  // A client without a token, unlike client_. Only the exact path is open: the gate's table
  // expects 401 for "/api/health/".
  TestClient c(shared_app());
  auto r = c.get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","service":"corvance"})");
}

TEST_F(AppDb, SignedInRequestsReachRoutingAnswers) {
  // The same path answers 401 without a token, so unsigned callers can't tell which routes exist;
  // the 404 appears only after sign-in.
  auto r = client_.get("/api/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "Not Found");

  auto wrong = client_.del("/api/t/items");
  EXPECT_EQ(wrong.status, 405);
  // Allow lists what the path itself was registered for. A GET route brings HEAD with it, hence
  // "GET, HEAD" for the path with an id.
  EXPECT_EQ(wrong.header("Allow"), "POST");
  auto head = client_.head("/api/t/items/5");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(client_.put("/api/t/items/5").header("Allow"), "GET, HEAD");
}

TEST_F(AppDb, ErrorsMapToTheirAnswers) {
  // Each route throws one kind of error. Those meant for the user keep their text, while an
  // unexpected exception gives the fixed 500 text.
  struct Case {
    const char* path;
    int status;
    const char* detail;
  } cases[] = {
      {"/api/t/domain", 400, "That is not allowed."},
      {"/api/t/missing", 404, "Item not found"},
      {"/api/t/conflict", 409, "Already done."},
      {"/api/t/drawer", 400, "No cash drawer is open. Open a register/drawer before recording transactions."},
      {"/api/t/teapot", 418, "Short and stout"},
      {"/api/t/boom", 500, "Internal Server Error"},
      {"/api/t/split-header", 500, "Internal Server Error"},
  };
  for (const auto& k : cases) {
    auto r = client_.get(k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.detail(), k.detail) << k.path;
  }
  // The answer under construction is dropped whole, so neither the refused header nor a part of
  // its value gets out, yet the security headers are still put on the 500.
  const auto split = client_.get("/api/t/split-header");
  EXPECT_FALSE(split.has_header("X-Evil"));
  EXPECT_FALSE(split.has_header("X-Name"));
  EXPECT_EQ(split.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(client_.get("/api/t/drawer").header("X-Frame-Options"), "DENY");
  // The exception's own text, "secret internals", must not reach the client.
  EXPECT_EQ(client_.get("/api/t/boom").body.find("secret"), std::string::npos);
}

TEST_F(AppDb, ValidationAnswersListEveryProblem) {
  auto r = client_.get("/api/t/items/abc");
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["loc"], Json::array({"path", "item_id"}));
  EXPECT_EQ(r.json()["detail"][0]["type"], "int_parsing");

  // One request with three faults: name is absent, qty isn't a number and paid isn't a yes or no.
  // They must come back together, not one per try.
  auto bad = client_.post("/api/t/model", Json{{"qty", "x"}, {"paid", "maybe"}});
  ASSERT_EQ(bad.status, 422);
  auto d = bad.json()["detail"];
  // ASSERT, because the lines below index into the list and make no sense if it is shorter.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["type"], "missing");
  EXPECT_EQ(d[0]["loc"], Json::array({"body", "name"}));
  EXPECT_EQ(d[1]["type"], "int_parsing");
  EXPECT_EQ(d[2]["type"], "bool_parsing");

  // Texts are converted where they fit the type: "3" becomes 3 and "yes" becomes true.
  auto good = client_.post("/api/t/model", Json{{"name", "ring"}, {"qty", "3"}, {"paid", "yes"}});
  EXPECT_EQ(good.body, R"({"name":"ring","qty":3,"paid":true})");

  auto broken = client_.send_raw("POST", "/api/t/model", "{bad", {{"Content-Type", "application/json"}});
  ASSERT_EQ(broken.status, 422);
  EXPECT_EQ(broken.json()["detail"][0]["type"], "json_invalid");
  // Without any body the location is just "body", with no field name, since there is no object to
  // look into.
  EXPECT_EQ(client_.post("/api/t/model").json()["detail"][0]["loc"], Json::array({"body"}));
}

TEST_F(AppDb, SecurityHeadersKeepARouteOwnValue) {
  // The security headers only fill gaps: DENY is the default, and a route's own value wins.
  EXPECT_EQ(client_.put("/api/t/own-headers").header("X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(AppDb, RegisterBindingLastsOneRequest) {
  // Spaces around the number and a plus sign are accepted, and 0 and -1 are bound as they are.
  // Text that isn't a whole decimal number binds nothing, and the request still runs.
  struct Case {
    const char* header;
    Json expected;
  } cases[] = {{"7", 7}, {" +7 ", 7}, {"0", 0}, {"-1", -1}, {"abc", nullptr},
               {"7.5", nullptr}, {"0x7", nullptr}, {"", nullptr}};
  for (const auto& k : cases)
    EXPECT_EQ(client_.get("/api/t/register", {{"X-Register-Id", k.header}}).json()["register"], k.expected)
        << k.header;
  // The same client without the header, after requests that did bind a register: null shows that
  // nothing was left over.
  EXPECT_EQ(client_.get("/api/t/register").json()["register"], nullptr);
  EXPECT_EQ(client_.get("/api/t/register-boom", {{"X-Register-Id", "4"}}).status, 500);
  // Read after a handler that threw, so the binding must be undone on the error path too, not only
  // on a normal return.
  EXPECT_EQ(register_context::get_current_register(), std::nullopt);
}

TEST_F(AppDb, DeactivatedEmployeeTokenIsRefused) {
  EXPECT_EQ(client_.get("/api/t/items/1").status, 200);
  employee_repo::deactivate_employee(who_.employee.id);
  // The token is unchanged and was accepted a moment ago; only the employee's row differs. So the
  // gate looks at the row on each request and doesn't rely on the token alone.
  auto r = client_.get("/api/t/items/1");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.detail(), "Session expired");
  // A refusal by the gate carries the security headers too.
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace corvance

namespace corvance {
namespace {

// A unit of work that PostgreSQL picked as a deadlock or serialization
// victim has been rolled back: the request runs once more, and a second
// collision answers 409, never 500. Other database errors are not retried.
TEST(AppCollisions, RetriedOnceThen409) {
  struct Case {
    const char* sqlstate;
    int fails;  // how many runs collide
    int status;
    int runs;
  };
  // With 1 collision the second run succeeds: 200 after 2 runs. With 5, the answer is 409 after 2
  // runs, which shows that the retry isn't repeated. 23505, a unique violation, would fail the
  // same way again, so it gives 500 after 1 run.
  const Case cases[] = {{"40P01", 1, 200, 2}, {"40001", 1, 200, 2}, {"40P01", 5, 409, 2},
                        {"40001", 5, 409, 2}, {"23505", 1, 500, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sqlstate) + " x" + std::to_string(c.fails));
    int runs = 0;
    // An app made directly, without build_app, so the route answers without a token and the test
    // needs no database.
    api::App app("t", "1");
    app.add_route("POST", "/work", [&](api::Request&) {
      // Counted before the throw, so `runs` includes the runs that collided.
      if (++runs <= c.fails) throw db::DbError("collided", c.sqlstate);
      return api::json_response(api::Json{{"ok", true}});
    });
    auto r = testing::TestClient(app).post("/work", api::Json::object());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(runs, c.runs);
    if (c.status == 409) {
      EXPECT_NE(r.detail().find("try again"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvance
