// The Hub's two applications: health, security headers, what the relay
// origin leaves out, and the console front end with its containment.
#include "hub/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/answer_check.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

// The console sends these on its answers; the relay is checked to send none of them.
const char* kSecurityHeaders[] = {"X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy"};

// The console's health asks the database.
class HubHealth : public DbTest {};

// Checks both applications side by side, because what the console must serve is largely what the
// relay must not.
TEST_F(HubHealth, HealthOnEachApplication) {
  // A folder that does not exist builds the console without its front end, which decides how
  // unknown paths are answered further down.
  api::App console = hub_app::build_app({.frontend_dist = "/nonexistent"});
  api::App relay = hub_app::build_link_app();
  auto c = TestClient(console).get("/api/health");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, R"({"status":"ok","service":"corvance-hub","version":"0.1.0"})");
  AnswerCheck check{TestClient(console)};
  check.add("GET", "/api/health", c);
  check.expect_all_match();
  EXPECT_EQ(c.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(c.header("Referrer-Policy"), "no-referrer");
  // Even a request marked as https gets no Strict-Transport-Security header from the console.
  TestClient https(console);
  https.scheme = "https";
  EXPECT_FALSE(https.get("/api/health").has_header("Strict-Transport-Security"));

  auto r = TestClient(relay).get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","service":"corvance-hub-relay"})");
  for (const char* h : kSecurityHeaders) EXPECT_FALSE(r.has_header(h)) << h;
  // The page, the API description and the console's own routes are all absent from the relay.
  for (const char* path : {"/", "/docs", "/openapi.json", "/redoc", "/api/hub/status"})
    EXPECT_EQ(TestClient(relay).get(path).status, 404) << path;
  EXPECT_EQ(TestClient(console).get("/openapi.json").status, 200);
  // No front end: unknown paths and methods are plain 404s.
  EXPECT_EQ(TestClient(console).get("/").status, 404);
  EXPECT_EQ(TestClient(console).post("/api/anything").status, 404);
}

// The default headers fill in what a route left unset and do not overwrite it. The two headers
// this route does not set still arrive.
TEST(HubApps, ARouteKeepsItsOwnHeader) {
  api::Router admin;
  admin.get("/framed", [](api::Request&) {
    api::Response r = api::Response::text(200, "ok");
    r.headers.set("X-Frame-Options", "SAMEORIGIN");
    return r;
  });
  // Routes of the admin router are reached under /api/hub, so /framed becomes /api/hub/framed.
  api::App console = hub_app::build_app({.admin = admin, .frontend_dist = "/nonexistent"});
  auto r = TestClient(console).get("/api/hub/framed");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
}

// Two servers share one application and each runs its startup hooks, yet the relay must not be
// started twice.
TEST(HubApps, StartupHookRunsOncePerProcess) {
  int runs = 0;
  api::App console = hub_app::build_app({.start_relay = [&] { ++runs; }, .frontend_dist = "/nonexistent"});
  console.run_startup_hooks();  // the main server
  console.run_startup_hooks();  // the local console
  EXPECT_EQ(runs, 1);
}

// Needs no database: the pages come from a scratch folder built anew for each test.
class HubFrontend : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_scratch_dir("hub-spa");
    dist_ = root_ / "dist";
    fs::create_directories(dist_ / "assets");
    std::ofstream(dist_ / "index.html") << "INDEX";
    std::ofstream(dist_ / "favicon.ico") << "ICON";
    std::ofstream(dist_ / "assets" / "app.js") << "JS";
    std::ofstream(root_ / "secret.txt") << "SECRET";
    // Lies beside dist and its name begins with the same letters, so a check that merely compared
    // the start of the path would take it for a file inside.
    std::ofstream(root_ / "distx") << "SIBLING";
    app_ = std::make_unique<api::App>(hub_app::build_app({.frontend_dist = dist_}));
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, dist_;
  std::unique_ptr<api::App> app_;
};

// A path that matches no file gets the index page, so the front end can handle addresses such as
// /stores/3 itself. Paths under /api and /assets are the exception and get a 404. /apix is not
// under /api, so it gets the page.
TEST_F(HubFrontend, PagesFilesAndApiPaths) {
  TestClient c(*app_);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "INDEX"},
      {"/stores/3", 200, "INDEX"},
      {"/favicon.ico", 200, "ICON"},
      {"/assets/app.js", 200, "JS"},
      {"/apix", 200, "INDEX"},
      {"/api", 404, R"({"detail":"No such endpoint: /api"})"},
      {"/api/hub/nothing", 404, R"({"detail":"No such endpoint: /api/hub/nothing"})"},
      {"/assets/missing.js", 404, R"({"detail":"Not Found"})"},
      // Paths that climb out of the folder get the page, never the file.
      {"/../secret.txt", 200, "INDEX"},
      {"/assets/../../secret.txt", 404, R"({"detail":"Not Found"})"},
      {"/../distx", 200, "INDEX"},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.body, k.body) << k.path;
  }
  // Files from the folder carry the security headers too, not just the API answers.
  EXPECT_EQ(c.get("/favicon.ico").header("X-Frame-Options"), "DENY");
  // With a front end present a wrong method is a 405, even under /api, where the console without
  // one answers 404.
  EXPECT_EQ(c.post("/anything").status, 405);
  EXPECT_EQ(c.post("/api/nothing").status, 405);
}

}  // namespace
}  // namespace corvance::testing
