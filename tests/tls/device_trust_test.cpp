/*
 * Checks how a device on the shop network comes to trust the server's own CA: the CA and profile
 * downloads, the QR code, the trust page and the JSON facts about them. The fixture points TLS_DIR
 * at an empty directory, and a test fills it with tls_cert::ensure_server_cert before calling the
 * tls functions or going through the HTTP client. Directory and ports reach the code through
 * environment variables, which are shared by the whole process, so they are set before the call
 * they should affect and cleared again afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/app.h"
#include "integrations/tls/tls.h"
#include "integrations/tls/tls_cert.h"
#include "support/answer_check.h"
#include "support/scratch_dir.h"
#include "support/test_client.h"

namespace fs = std::filesystem;
using namespace corvance;

namespace {

// Gives each test its own certificate directory with no CA in it. The two port variables start
// unset, so a test that needs a port in an address sets it itself.
class DeviceTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("trust").string();
    ::setenv("TLS_DIR", dir.c_str(), 1);
    ::unsetenv("HTTP_PORT");
    ::unsetenv("HTTPS_PORT");
  }
  // Clears the ports as well, because a value set in one test would otherwise still be there for
  // the next suite in the same process.
  void TearDown() override {
    fs::remove_all(dir);
    ::unsetenv("TLS_DIR");
    ::unsetenv("HTTP_PORT");
    ::unsetenv("HTTPS_PORT");
  }
  std::string dir;
};

// Throws when the body is not JSON or has no "detail" key, which fails the calling test.
std::string detail(const tls::Response& r) { return nlohmann::json::parse(r.body).at("detail"); }

// Compares names exactly, letter case included, and returns the first match. An absent header
// gives an empty string, so it looks the same as an empty one.
std::string header(const tls::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST_F(DeviceTrustTest, WithoutACaEveryResourceSaysSo) {
  // Both downloads share one refusal; the QR code has its own wording because it needs a LAN
  // address as well as a CA.
  for (const auto& r : {tls::download_ca(), tls::download_mobileconfig()}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(detail(r), "No CA configured (HTTPS not enabled).");
  }
  auto qr = tls::trust_qr();
  EXPECT_EQ(qr.status, 404);
  EXPECT_EQ(detail(qr), "No LAN address / CA available.");
  // The page still renders, with the download links.
  EXPECT_NE(tls::render_trust_page().find("/api/tls/ca.crt"), std::string::npos);
}

TEST_F(DeviceTrustTest, HandsOutTheCaAndTheProfile) {
  // One call creates the CA and the server certificate in the empty directory.
  tls_cert::ensure_server_cert(dir, {"localhost"}, {"127.0.0.1"});
  auto ca = tls::download_ca();
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.content_type, "application/x-x509-ca-cert");
  EXPECT_EQ(header(ca, "Content-Disposition"), "attachment; filename=\"Corvance-CA.crt\"");
  // Sent from the CA's own file.
  EXPECT_EQ(ca.file, tls_cert::ca_cert_path(dir));
  // The answer names a file instead of carrying the bytes, so an empty body is correct here.
  EXPECT_TRUE(ca.body.empty());

  auto a = tls::download_mobileconfig();
  auto b = tls::download_mobileconfig();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/x-apple-aspen-config");
  EXPECT_EQ(header(a, "Content-Disposition"), "attachment; filename=\"Corvance-CA.mobileconfig\"");
  EXPECT_NE(a.body.find("<string>com.apple.security.root</string>"), std::string::npos);
  // The embedded certificate is the CA's DER form, base64: its PEM body.
  std::string pem = *tls_cert::ca_pem(dir);
  // Joins the PEM lines between the BEGIN and END markers into one unbroken base64 string, the
  // form the profile has to contain.
  std::string b64;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0) b64 += line;
  EXPECT_NE(a.body.find("<data>" + b64 + "</data>"), std::string::npos);
  // Two fresh identifiers per download.
  const auto payload_ids = [](const std::string& profile) {
    const std::string key = "<key>PayloadUUID</key>", open = "<string>";
    std::vector<std::string> ids;
    // Restarts one character past the last hit, so the search moves on even when a key is skipped
    // by the continue below.
    for (std::size_t at = profile.find(key); at != std::string::npos; at = profile.find(key, at + 1)) {
      std::size_t v = profile.find_first_not_of(" \t\r\n", at + key.size());
      if (v == std::string::npos || profile.compare(v, open.size(), open) != 0) continue;
      v += open.size();
      const std::string id = profile.substr(v, 36);
      // A UUID in text form is 36 characters, hyphens included. The size test comes first because
      // compare throws when its start lies past the end of the text, which a truncated profile
      // could cause.
      if (id.size() == 36 && id.find_first_not_of("0123456789ABCDEF-") == std::string::npos &&
          profile.compare(v + 36, 9, "</string>") == 0)
        ids.push_back(id);
    }
    return ids;
  };
  const std::vector<std::string> ids_a = payload_ids(a.body), ids_b = payload_ids(b.body);
  // ASSERT, since the comparisons below index into both lists.
  ASSERT_EQ(ids_a.size(), 2u);
  ASSERT_EQ(ids_b.size(), 2u);
  // The identifiers must differ within one profile and also between two downloads of the same CA.
  EXPECT_NE(ids_a[0], ids_a[1]);
  EXPECT_NE(ids_a[0], ids_b[0]);
}

TEST_F(DeviceTrustTest, QrAndPagePointAtTheCertificatesLanAddress) {
  // Only loopback in the certificate: no LAN address to point at.
  tls_cert::ensure_server_cert(dir, {"localhost"}, {"127.0.0.1"});
  EXPECT_EQ(tls::trust_qr().status, 404);
  EXPECT_FALSE(tls::trust_url());

  // The added address makes the existing certificate out of date, so this second call issues a new
  // one that names it.
  tls_cert::ensure_server_cert(dir, {"localhost"}, {"127.0.0.1", "192.168.1.20"});
  EXPECT_EQ(tls::trust_url(), "http://192.168.1.20/trust");
  ::setenv("HTTP_PORT", "8080", 1);
  ::setenv("HTTPS_PORT", "8443", 1);
  // Same certificate as above, yet the address gains ":8080": the port is read from the
  // environment on each call.
  EXPECT_EQ(tls::trust_url(), "http://192.168.1.20:8080/trust");
  auto qr = tls::trust_qr();
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.content_type, "image/svg+xml");
  EXPECT_NE(qr.body.find("<svg"), std::string::npos);
  EXPECT_NE(qr.body.find("<path"), std::string::npos);

  std::string page = tls::render_trust_page();
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("/api/tls/ca.mobileconfig"), std::string::npos);
  // The fingerprint to compare, in upper-case pairs, and where the shop PC
  // shows it.
  std::string fp = tls_cert::ca_sha256(dir);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fingerprint starting "3fa2" has to appear on the page as "3F A2".
  EXPECT_NE(page.find(fp.substr(0, 2) + " " + fp.substr(2, 2)), std::string::npos);
  EXPECT_NE(page.find("<code>[tls] CA sha256 \xE2\x80\xA6</code>"), std::string::npos);
}

// The page sends a device to the browser app only when the server hands
// one out; without it, to the API, never to an address that answers 404.
TEST_F(DeviceTrustTest, ThePagePointsAtTheAppOnlyWhenItIsThere) {
  tls_cert::ensure_server_cert(dir, {"localhost"}, {"127.0.0.1", "192.168.1.20"});
  ::setenv("HTTPS_PORT", "8443", 1);
  corvance::testing::TestClient anyone;
  ASSERT_EQ(anyone.get("/api/tls/info").status, 200);  // the application is assembled by now
  const fs::path dist = fs::path(dir) / "dist";
  fs::create_directories(dist / "assets");
  std::ofstream(dist / "index.html") << "<html></html>";
  // Runs without the app first and then with it, using one client throughout. The second pass
  // shows that assembling the application again replaces the earlier choice.
  for (bool served : {false, true}) {
    SCOPED_TRACE(served);
    // Assembling the application decides it, as at start-up.
    api::build_app({.frontend_dist = served ? dist : fs::path("/nonexistent")});
    auto r = anyone.get("/api/tls/trust");
    ASSERT_EQ(r.status, 200);
    const bool link = r.body.find("<a href=\"https://192.168.1.20:8443/\">") != std::string::npos;
    const bool api = r.body.find("<code>https://192.168.1.20:8443/api</code>") != std::string::npos;
    // Link and API address exclude each other, so each pass checks that one is present and the
    // other absent.
    EXPECT_EQ(link, served);
    EXPECT_EQ(r.body.find("Open the app") != std::string::npos, served);
    EXPECT_EQ(api, !served);
  }
}

// The settings screen's facts, as described: before there is a CA and with
// one whose certificate names a LAN address.
TEST_F(DeviceTrustTest, InfoAnswersAsDescribed) {
  corvance::testing::TestClient anyone;
  // Collects answers as the test goes along; they are compared with their descriptions in
  // expect_all_match at the end.
  corvance::testing::AnswerCheck check(anyone);
  auto none = anyone.get("/api/tls/info");
  EXPECT_EQ(none.json()["ca_available"], false);
  EXPECT_EQ(none.json()["lan_ip"], nullptr);
  check.add("GET", "/api/tls/info", none);

  tls_cert::ensure_server_cert(dir, {"localhost", "shop.lan"}, {"127.0.0.1", "192.168.1.20"});
  ::setenv("HTTP_PORT", "8080", 1);
  auto some = anyone.get("/api/tls/info");
  EXPECT_EQ(some.json()["ca_sha256"], tls_cert::ca_sha256(dir));
  EXPECT_EQ(some.json()["http_port"], 8080);
  EXPECT_EQ(some.json()["trust_url"], "http://192.168.1.20:8080/trust");
  // Two plain strings in braces make a JSON array here; nlohmann builds an object only when every
  // element is itself a pair that starts with a string.
  EXPECT_EQ(some.json()["hostnames"], (nlohmann::json{"localhost", "shop.lan"}));
  check.add("GET", "/api/tls/info", some);
  check.expect_all_match();
}

TEST(QrSvg, DrawsADifferentCodeForDifferentText) {
  auto a = tls::qr_svg("http://192.168.1.20/trust");
  auto b = tls::qr_svg("http://10.0.0.5/trust");
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->find("viewBox=\"0 0 "), std::string::npos);
}

}  // namespace
