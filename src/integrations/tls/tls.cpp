#include "integrations/tls/tls.h"

#include <arpa/inet.h>
#include <qrencode.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/encoding.h"
#include "core/env.h"
#include "core/env_readers.h"
#include "core/text.h"
#include "core/uuid.h"
#include "integrations/tls/tls_cert.h"

namespace corvance::tls {

namespace {

constexpr const char* kNoCa = "No CA configured (HTTPS not enabled).";

std::atomic<bool> app_served{false};

Response json_error(int status, const std::string& detail) {
  nlohmann::ordered_json body = {{"detail", detail}};
  return {status, "application/json", body.dump(), {}};
}

// The ports devices are sent to; a value that isn't a number counts as the
// default here, since these pages only describe the addresses.
int port_or(const char* name, int fallback) {
  try {
    return env::env_int(name, std::to_string(fallback));
  } catch (const std::exception&) {
    return fallback;
  }
}

bool is_lan_ipv4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return ip.rfind("127.", 0) != 0 && ip != "0.0.0.0";
}

std::string upper_uuid() {
  std::string u = uuid4();
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string grouped_fingerprint(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    if (i + 1 < hex.size()) out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

std::optional<std::string> app_url() {
  auto ip = trust_lan_ip();
  if (!ip) return std::nullopt;
  int port = port_or("HTTPS_PORT", 443);
  return "https://" + *ip + (port == 443 ? "" : ":" + std::to_string(port)) + "/";
}

}  // namespace

void set_app_served(bool served) { app_served = served; }

Response download_ca() {
  const std::string path = tls_cert::ca_cert_path(tls_cert::cert_dir_from_env());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return json_error(404, kNoCa);
  return {200, "application/x-x509-ca-cert", "",
          {{"Content-Disposition", "attachment; filename=\"Corvance-CA.crt\""}}, path};
}

Response download_mobileconfig() {
  auto der = tls_cert::ca_der(tls_cert::cert_dir_from_env());
  if (!der) return json_error(404, kNoCa);
  std::string payload_uuid = upper_uuid();
  std::string profile_uuid = upper_uuid();
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>PayloadContent</key>\n  <array>\n    <dict>\n"
      "      <key>PayloadCertificateFileName</key>\n      <string>Corvance-CA.crt</string>\n"
      "      <key>PayloadContent</key>\n      <data>" + security::base64_encode(*der) + "</data>\n"
      "      <key>PayloadDescription</key>\n      <string>Adds the Corvance shop CA so this device trusts the shop server.</string>\n"
      "      <key>PayloadDisplayName</key>\n      <string>Corvance Local CA</string>\n"
      "      <key>PayloadIdentifier</key>\n      <string>com.corvance.ca." + payload_uuid + "</string>\n"
      "      <key>PayloadType</key>\n      <string>com.apple.security.root</string>\n"
      "      <key>PayloadUUID</key>\n      <string>" + payload_uuid + "</string>\n"
      "      <key>PayloadVersion</key>\n      <integer>1</integer>\n"
      "    </dict>\n  </array>\n"
      "  <key>PayloadDescription</key>\n  <string>Lets this device open the Corvance app over HTTPS.</string>\n"
      "  <key>PayloadDisplayName</key>\n  <string>Corvance CA</string>\n"
      "  <key>PayloadIdentifier</key>\n  <string>com.corvance.profile." + profile_uuid + "</string>\n"
      "  <key>PayloadRemovalDisallowed</key>\n  <false/>\n"
      "  <key>PayloadType</key>\n  <string>Configuration</string>\n"
      "  <key>PayloadUUID</key>\n  <string>" + profile_uuid + "</string>\n"
      "  <key>PayloadVersion</key>\n  <integer>1</integer>\n"
      "</dict>\n</plist>\n";
  return {200, "application/x-apple-aspen-config", body,
          {{"Content-Disposition", "attachment; filename=\"Corvance-CA.mobileconfig\""}}};
}

std::optional<std::string> trust_lan_ip() {
  auto names = tls_cert::certificate_names(tls_cert::server_cert_path(tls_cert::cert_dir_from_env()));
  for (const auto& ip : names.ips)
    if (is_lan_ipv4(ip)) return ip;
  return std::nullopt;
}

std::optional<std::string> trust_url() {
  auto ip = trust_lan_ip();
  if (!ip) return std::nullopt;
  int port = port_or("HTTP_PORT", 80);
  return "http://" + *ip + (port == 80 ? "" : ":" + std::to_string(port)) + "/trust";
}

std::optional<std::string> qr_svg(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!qr) return std::nullopt;
  const int quiet = 4;
  const int size = qr->width + 2 * quiet;
  std::string path;
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      if (qr->data[y * qr->width + x] & 1)
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  std::string dim = std::to_string(size);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + dim + " " + dim +
         "\" width=\"" + std::to_string(size * 8) + "\" height=\"" + std::to_string(size * 8) +
         "\" shape-rendering=\"crispEdges\">"
         "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
         "<path fill=\"#000\" d=\"" + path + "\"/></svg>\n";
}

Response trust_qr() {
  auto url = trust_url();
  if (!url) return json_error(404, "No LAN address / CA available.");
  auto svg = qr_svg(*url);
  if (!svg) return json_error(503, "QR generator unavailable.");
  return {200, "image/svg+xml", *svg, {}};
}

std::string render_trust_page() {
  std::string dir = tls_cert::cert_dir_from_env();
  std::string fingerprint;
  try {
    fingerprint = tls_cert::ca_sha256(dir);
  } catch (const std::exception&) {
    fingerprint.clear();
  }
  auto app = app_url();
  auto url = trust_url();
  std::optional<std::string> qr = url ? qr_svg(*url) : std::nullopt;

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Trust this shop server - Corvance</title>\n<style>\n"
      "body{font-family:system-ui,-apple-system,Segoe UI,Roboto,sans-serif;max-width:40rem;"
      "margin:2rem auto;padding:0 1rem;color:#1d2733;line-height:1.5}\n"
      "h1{font-size:1.5rem}h2{font-size:1.1rem;margin-top:1.5rem}\n"
      "a.button{display:inline-block;margin:.25rem .5rem .25rem 0;padding:.6rem 1rem;"
      "background:#1f5fbf;color:#fff;border-radius:.4rem;text-decoration:none}\n"
      "code{background:#eef1f5;padding:.1rem .3rem;border-radius:.2rem;word-break:break-all}\n"
      ".qr svg{width:12rem;height:12rem}\n</style>\n</head>\n<body>\n"
      "<h1>Trust this shop server</h1>\n"
      "<p>Install the shop's certificate once on this device so the Corvance app opens over a "
      "secure connection without warnings.</p>\n"
      "<p><a class=\"button\" href=\"/api/tls/ca.crt\">Download certificate (Windows, Mac, Android)</a>"
      "<a class=\"button\" href=\"/api/tls/ca.mobileconfig\">Download profile (iPhone, iPad)</a></p>\n"
      "<h2>iPhone and iPad</h2>\n<ol><li>Open this page in Safari and tap <b>Download profile</b>.</li>"
      "<li>Open Settings, tap <b>Profile Downloaded</b>, then <b>Install</b>.</li>"
      "<li>Go to Settings &gt; General &gt; About &gt; Certificate Trust Settings and switch on full "
      "trust for <b>Corvance Local CA</b>.</li></ol>\n"
      "<h2>Android</h2>\n<ol><li>Tap <b>Download certificate</b>.</li><li>Open Settings &gt; Security "
      "&gt; Encryption &amp; credentials &gt; Install a certificate &gt; CA certificate, and pick "
      "<b>Corvance-CA.crt</b>.</li></ol>\n"
      "<h2>Windows</h2>\n<ol><li>Download the certificate and open it.</li><li>Choose <b>Install "
      "Certificate</b>, <b>Local Machine</b>, and place it in <b>Trusted Root Certification "
      "Authorities</b>.</li></ol>\n"
      "<h2>Mac</h2>\n<ol><li>Download the certificate and open it in Keychain Access.</li><li>Open "
      "<b>Corvance Local CA</b>, expand Trust, and choose <b>Always Trust</b>.</li></ol>\n";
  if (!fingerprint.empty())
    html += "<h2>Check the certificate</h2>\n<p>Before trusting it, compare this SHA-256 fingerprint "
            "with the one shown on the shop PC (the server's start-up line <code>[tls] CA sha256 \xE2\x80\xA6</code> "
            "gives its first 16 characters):</p>\n<p><code>" +
            text::html_escape(grouped_fingerprint(fingerprint)) + "</code></p>\n";
  // Without a built front end the address itself answers 404: only the
  // API is there to reach.
  if (app && app_served)
    html += "<h2>Open the app</h2>\n<p>Once the certificate is trusted, open <a href=\"" +
            text::html_escape(*app) + "\">" + text::html_escape(*app) + "</a>.</p>\n";
  else if (app)
    html += "<h2>Reach the server</h2>\n<p>Once the certificate is trusted, an app on this device, or curl, "
            "reaches the shop's server securely at <code>" +
            text::html_escape(*app + "api") + "</code>. The server has no pages to open in a browser.</p>\n";
  if (qr && url)
    html += "<h2>Another device</h2>\n<p>Scan this code to open this page on a phone or tablet ("
            "<code>" + text::html_escape(*url) + "</code>).</p>\n<div class=\"qr\">" +
            qr->substr(qr->find("<svg")) + "</div>\n";
  html += "</body>\n</html>\n";
  return html;
}

TrustInfo trust_info() {
  const std::string dir = tls_cert::cert_dir_from_env();
  TrustInfo out{.tls_enabled = env::tls_enabled(), .ca_available = tls_cert::ca_pem(dir).has_value()};
  try {
    out.ca_sha256 = tls_cert::ca_sha256(dir);
  } catch (const std::exception&) {
  }
  auto names = tls_cert::certificate_names(tls_cert::server_cert_path(dir));
  out.lan_ip = trust_lan_ip();
  out.trust_url = trust_url();
  out.app_url = app_url();
  out.https_port = port_or("HTTPS_PORT", 443);
  out.http_port = port_or("HTTP_PORT", 80);
  out.hostnames = std::move(names.dns);
  out.ips = std::move(names.ips);
  return out;
}

}  // namespace corvance::tls
