// The trust listener: the page, the CA download and the redirects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hub/app.h"
#include "hub/keys.h"
#include "hub/trust.h"
#include "hub_fixture.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

// Sends requests to the trust application inside the test process, without a socket. client_ is
// built on app_, so app_ must stay declared first. The answers depend on state outside the
// application: the certificate files, HUB_PORT, and a flag saying whether the console is served,
// which set_console_served() or build_app() changes. A test therefore sets what it relies on
// before it asks for a page.
class HubTrust : public HubTest {
 protected:
  api::App app_ = hub_trust::build_trust_app();
  TestClient client_{app_};
};

TEST_F(HubTrust, PageAndDownloadWithACa) {
  hub_keys::ensure_server_cert();
  hub_trust::set_console_served(true);
  // The leading zero is deliberate input: the port is read as a number, so the link must say 9443.
  // The 9441 in the Host header is the trust listener's own port and must not reach the link.
  ScopedEnv port("HUB_PORT", "09443");
  auto page = client_.get("/trust", {{"Host", "192.168.1.20:9441"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  std::string fp = hub_trust::_fingerprint_pairs();
  // 32 pairs of digits and the 31 spaces between them: 64 + 31 = 95.
  EXPECT_EQ(fp.size(), 95u);
  std::string squeezed;
  for (char c : fp)
    if (c != ' ') squeezed += static_cast<char>(std::tolower(c));
  // Without spaces and in lower case, the fingerprint on the page must be the CA's own hash.
  EXPECT_EQ(squeezed, hub_keys::ca_sha256());
  EXPECT_NE(page.body.find(fp), std::string::npos);
  EXPECT_NE(page.body.find("<a class=\"console\" href=\"https://192.168.1.20:9443\">https://192.168.1.20:9443</a>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<title>Trust this Hub</title>"), std::string::npos);

  auto ca = client_.get("/ca.crt");
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.body, *hub_keys::ca_pem());
  EXPECT_EQ(ca.header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(ca.header("Content-Disposition"), "attachment; filename=\"Corvance-Hub-CA.crt\"");
}

// The page sends a PC to the console only when the Hub hands out its
// pages; without them, to the API, and the fingerprint to compare is the
// one the Hub printed as it started.
TEST_F(HubTrust, ThePagePointsAtTheConsoleOnlyWhenItIsThere) {
  hub_keys::ensure_server_cert();
  ScopedEnv port("HUB_PORT", "9443");
  const fs::path dist = fs::path(hub_keys::cert_dir()).parent_path() / "console-dist";
  fs::create_directories(dist / "assets");
  std::ofstream(dist / "index.html") << "<html></html>";
  // The same client_ is asked both times, so the page has to look at the flag on each request, not
  // once when the trust application was built.
  for (bool served : {false, true}) {
    SCOPED_TRACE(served);
    // Assembling the console application decides it, as at start-up.
    hub_app::build_app({.frontend_dist = served ? dist : fs::path("/nonexistent")});
    auto page = client_.get("/trust", {{"Host", "192.168.1.20:9441"}});
    ASSERT_EQ(page.status, 200);
    const auto has = [&](const std::string& text) { return page.body.find(text) != std::string::npos; };
    EXPECT_EQ(has("<a class=\"console\" href=\"https://192.168.1.20:9443\">"), served);
    EXPECT_EQ(has("open the console"), served);
    EXPECT_EQ(has("<code>https://192.168.1.20:9443/api</code>"), !served);
    EXPECT_EQ(has("(CA sha256 \xE2\x80\xA6)"), !served);
    EXPECT_TRUE(has(hub_trust::_fingerprint_pairs()));
  }
  fs::remove_all(dist);
}

TEST_F(HubTrust, WithoutACa) {
  // Another test may have left certificates behind, so the folder is cleared first.
  fs::remove_all(hub_keys::cert_dir());
  auto ca = client_.get("/ca.crt");
  EXPECT_EQ(ca.status, 404);
  EXPECT_EQ(ca.body, "No certificate yet.");
  EXPECT_FALSE(ca.has_header("Content-Type"));
  auto page = client_.get("/trust");
  EXPECT_EQ(page.status, 200);
  // With no CA the page still answers, and its fingerprint box is empty.
  EXPECT_NE(page.body.find("<div class=\"fp\"></div>"), std::string::npos);
}

TEST_F(HubTrust, EverythingElseGoesToHttps) {
  ScopedEnv port("HUB_PORT", "443");
  // The table fixes how an address is rebuilt: the query goes, the host is put in lower case, and
  // the port is written out even when it is 443. "/trust/" with a final slash is not the trust
  // page and is redirected.
  struct Case {
    std::string host, path, location;
  } cases[] = {
      {"192.168.1.20:9441", "/stores?x=1", "https://192.168.1.20:443/stores"},
      {"Hub.Local", "/", "https://hub.local:443/"},
      {"hub", "/trust/", "https://hub:443/trust/"},
      {"hub", "/index.html", "https://hub:443/index.html"},
      {"hub", "/api/hub/status", "https://hub:443/api/hub/status"},
      {"", "/x", "https://localhost:443/x"},
  };
  for (const auto& c : cases) {
    HeaderList h;
    // An empty host stands for a request given no Host header, which falls back to localhost.
    if (!c.host.empty()) h.emplace_back("Host", c.host);
    auto r = client_.get(c.path, h);
    EXPECT_EQ(r.status, 308) << c.path;
    EXPECT_EQ(r.header("Location"), c.location) << c.path;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("Content-Type")) << c.path;
  }
  // A forged Host never lands in the address.
  auto forged = client_.get("/x", {{"Host", "evil.example/@other"}});
  EXPECT_EQ(forged.header("Location").find("evil"), std::string::npos);
  // Only reads are redirected. A 308 would have the client repeat the POST at the new address, so
  // it gets a 405 instead.
  EXPECT_EQ(client_.post("/x").status, 405);
  EXPECT_EQ(client_.post("/trust").status, 405);
}

}  // namespace
}  // namespace corvance::testing
