#pragma once
// Device trust: what a phone, tablet or PC needs to come to trust the
// shop's CA. Served under /api/tls on HTTPS and, unchanged, by the
// plain-HTTP trust listener. Every call reads the certificate folder and the
// environment afresh; nothing is cached.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvance::tls {

// A finished answer, independent of the HTTP server that sends it.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file, sent from it (body stays empty).
  std::string file{};
};

// The CA certificate (PEM) as the attachment "Corvance-CA.crt"; 404
// {"detail": "No CA configured (HTTPS not enabled)."} without one.
Response download_ca();
// An iOS configuration profile carrying the CA, as the attachment
// "Corvance-CA.mobileconfig"; the same 404 without a CA.
Response download_mobileconfig();
// An SVG QR code of the trust page's plain-HTTP address; 404 "No LAN
// address / CA available." without a LAN address in the server
// certificate, 503 "QR generator unavailable." when encoding fails.
Response trust_qr();
// The onboarding page, a complete HTML document. It points at the browser
// app only while this server hands one out; otherwise at the API.
std::string render_trust_page();
// Whether the server hands out the browser app (a built front end), as the
// application decided when it was assembled; false until then.
void set_app_served(bool served);
// TLS facts for the app's settings screen.
struct TrustInfo {
  bool tls_enabled = false;
  bool ca_available = false;
  std::string ca_sha256 = {};  // empty without a CA
  int https_port = 443;
  int http_port = 80;
  std::optional<std::string> lan_ip = std::nullopt;
  std::vector<std::string> hostnames = {};  // the server certificate's names
  std::vector<std::string> ips = {};        // and addresses
  std::optional<std::string> app_url = std::nullopt;
  std::optional<std::string> trust_url = std::nullopt;
};
TrustInfo trust_info();

// The first LAN IPv4 address among the server certificate's addresses.
std::optional<std::string> trust_lan_ip();
// "http://<lan ip>[:HTTP_PORT]/trust", or nullopt without a LAN address.
std::optional<std::string> trust_url();

// An SVG drawing of the QR code of `text`; nullopt when it can't be encoded.
std::optional<std::string> qr_svg(const std::string& text);

}  // namespace corvance::tls
