/*
 * Checks the plain HTTP listener, which hands out the CA certificate and the trust page and sends
 * other GET and HEAD requests on to HTTPS. The redirect target is first tested as a plain
 * function, then the whole application is run on a loopback socket with a fresh TLS folder for
 * each test. The folder starts empty, so a test that needs a certificate makes one while the
 * listener is already running.
 */
#include "server/trust_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/transport.h"
#include "integrations/tls/tls_cert.h"
#include "support/framing_cases.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;

namespace {

TEST(RedirectLocation, BuildsTheHttpsTarget) {
  struct Case {
    const char* host;
    int https_port;
    const char* path;
    const char* target;
    const char* want;
  };
  // The host comes from the Host header, in lower case and without its port; the HTTPS port is
  // added unless it is 443. A host that is empty or not a plain name with an optional port gives
  // way to the second argument, 10.1.1.1. The path is encoded afresh from its decoded form, as
  // /x"<y> shows, while the query is copied from the raw target: %20x stays %20x, and a lone "?"
  // is dropped.
  const std::vector<Case> cases = {
      {"192.168.1.20", 443, "/", "/", "https://192.168.1.20/"},
      {"192.168.1.20:80", 8443, "/customers/12", "/customers/12?tab=loans",
       "https://192.168.1.20:8443/customers/12?tab=loans"},
      {"POS-1", 443, "/", "/", "https://pos-1/"},
      {"", 443, "/x", "/x", "https://10.1.1.1/x"},                 // no Host header
      {"[::1]:80", 443, "/x", "/x", "https://10.1.1.1/x"},         // not a plain name
      {"bad_host", 443, "/x", "/x", "https://10.1.1.1/x"},
      {"shop:", 443, "/x", "/x", "https://10.1.1.1/x"},
      {"shop.local", 443, "/report", "/report?", "https://shop.local/report"},
      {"shop.local", 443, "/a b", "/a%20b", "https://shop.local/a%20b"},
      {"shop.local", 443, "/caf\xC3\xA9", "/caf%C3%A9?q=%20x", "https://shop.local/caf%C3%A9?q=%20x"},
      {"shop.local", 443, "/x\"<y>", "/x", "https://shop.local/x%22%3Cy%3E"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::redirect_location(c.host, "10.1.1.1", c.https_port, c.path, c.target), c.want) << c.host << c.target;
  // With neither a Host header nor a local address, localhost is the last resort.
  EXPECT_EQ(server::redirect_location("", "", 443, "/", "/"), "https://localhost/");
}

// The listener's application on a real socket.
class TrustListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("listener").string();
    ::setenv("TLS_DIR", dir.c_str(), 1);
    server::make_http_listener_app(listener, 8443);
    // Port 0 lets the system pick a free one; bind returns it, and client() needs it to connect.
    port = listener.bind("127.0.0.1", 0);
    listener.start();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // Stopped before the variable and the folder go, as changing the environment while other
    // threads may read it isn't thread-safe.
    listener.stop();
    ::unsetenv("TLS_DIR");
    fs::remove_all(dir);
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", port); }

  std::string dir;
  api::HttpServer listener;
  int port = 0;
};

TEST_F(TrustListenerTest, ServesTheCaWithoutRedirect) {
  auto cli = client();
  auto missing = cli.Get("/api/tls/ca.crt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body)["detail"], "No CA configured (HTTPS not enabled).");

  // Made while the listener runs: the same path that just gave 404 must now give the certificate,
  // so its absence may not be remembered from the first request.
  tls_cert::ensure_server_cert(dir, {"localhost"}, {"127.0.0.1"});
  auto ca = cli.Get("/api/tls/ca.crt");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->status, 200);
  EXPECT_EQ(ca->get_header_value("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(ca->get_header_value("Content-Disposition"), "attachment; filename=\"Corvance-CA.crt\"");
  EXPECT_EQ(ca->body, *tls_cert::ca_pem(dir));

  auto mc = cli.Get("/api/tls/ca.mobileconfig");
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->status, 200);
  auto qr = cli.Get("/api/tls/qr.svg");  // only loopback in the certificate
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->status, 404);
  EXPECT_EQ(nlohmann::json::parse(qr->body)["detail"], "No LAN address / CA available.");

  auto page = cli.Get("/trust");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<!DOCTYPE html>"), std::string::npos);
}

TEST_F(TrustListenerTest, RedirectsEverythingElseAndRefusesOtherMethods) {
  auto cli = client();
  struct Case {
    const char* path;
    const char* host;
    const char* location;
  };
  // Only the exact paths are served here. "/trust/" with its final slash and the other /api/tls
  // addresses are redirected like the rest. The port sent in Host, 80, is replaced by 8443.
  for (const Case& c : std::vector<Case>{
           {"/", "192.168.1.20", "https://192.168.1.20:8443/"},
           {"/customers/12?tab=loans", "192.168.1.20:80", "https://192.168.1.20:8443/customers/12?tab=loans"},
           {"/trust/", "shop.local", "https://shop.local:8443/trust/"},
           {"/api/tls/trust", "shop.local", "https://shop.local:8443/api/tls/trust"},
           {"/api/tls/info", "shop.local", "https://shop.local:8443/api/tls/info"}}) {
    // httplib doesn't follow redirects unless told to, so the 308 itself arrives.
    auto r = cli.Get(c.path, {{"Host", c.host}});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 308) << c.path;
    EXPECT_EQ(r->get_header_value("Location"), c.location);
    EXPECT_EQ(r->body, "");
  }

  auto head = cli.Head("/", {{"Host", "192.168.1.20"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 308);
  EXPECT_EQ(head->get_header_value("Location"), "https://192.168.1.20:8443/");

  // The method is judged before the path: a POST gets 405 even where a GET would be served, and no
  // Location, so the client isn't led to send its body again elsewhere.
  for (const char* path : {"/", "/api/tls/ca.crt", "/trust"}) {
    auto r = cli.Post(path, "x", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405) << path;
    EXPECT_EQ(r->body, "Method Not Allowed");
    EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
    EXPECT_FALSE(r->has_header("Location"));
  }
  auto del = cli.Delete("/x");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  // Refused at the head like on every listener, before the 405.
  corvance::testing::expect_framing_refused(
      [this] { return std::make_unique<corvance::testing::RawConnection>(port); }, "/trust");
}

}  // namespace
