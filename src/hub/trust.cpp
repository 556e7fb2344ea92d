#include "hub/trust.h"

#include <atomic>
#include <cctype>

#include "core/env.h"
#include "core/whole_number.h"
#include "core/text.h"
#include "hub/keys.h"
#include "hub/serve.h"
#include "integrations/tls/tls_cert.h"

namespace corvance::hub_trust {

namespace {

bool host_char(unsigned char c) { return c < 128 && (std::isalnum(c) || c == '.' || c == '-'); }

// A host name or IPv4 address, optionally with ":port"; "" for anything
// else (a forged header must not steer the redirect elsewhere in odd ways).
std::string plain_host(const std::string& header) {
  std::string name = header;
  std::size_t colon = header.find(':');
  if (colon != std::string::npos) {
    std::string port = header.substr(colon + 1);
    if (port.empty() || port.size() > 5) return "";
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return "";
    name = header.substr(0, colon);
  }
  if (name.empty() || name.size() > 253) return "";
  for (char& c : name) {
    if (!host_char(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

// Start-up has refused a HUB_PORT that isn't a whole number.
int https_port() {
  if (auto bound = hub::bound_port("HUB_PORT")) return *bound;
  return static_cast<int>(whole_number(env::get_or("HUB_PORT", "9443")).value_or(9443));
}

constexpr const char* kPageHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Trust this Hub</title>
<style>
  :root { --bg: #0F0F0F; --card: #1E1E1E; --border: #2E2E2E; --text: #E8E6E1; --muted: #8A8780; --accent: #C9A84C; }
  @media (prefers-color-scheme: light) {
    :root { --bg: #F6F4EF; --card: #FFF; --border: #DDD8CC; --text: #1F1D1A; --muted: #6E6A62; --accent: #9A7A22; }
  }
  body { margin: 0; background: var(--bg); color: var(--text); font-family: system-ui, -apple-system, "Segoe UI", sans-serif; line-height: 1.55; }
  main { max-width: 560px; margin: 0 auto; padding: 32px 20px; }
  h1 { font-size: 20px; color: var(--accent); }
  h2 { font-size: 15px; margin: 0 0 8px; }
  .muted { color: var(--muted); font-size: 13px; }
  .card { background: var(--card); border: 1px solid var(--border); border-radius: 10px; padding: 16px 18px; margin: 16px 0; }
  .btn { display: inline-block; background: var(--accent); color: #1A1A1A; font-weight: 600; border-radius: 8px; padding: 10px 18px; text-decoration: none; }
  .fp { font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 13px; word-break: break-all; }
  a.console { color: var(--accent); }
</style>
</head>
<body>
<main>
<h1>Open the Corvance Hub on this computer</h1>
<p class="muted">Do this once per computer. Afterwards the console opens securely, with no warnings.</p>
<p><a class="btn" href="/ca.crt">Download the Hub certificate</a></p>
<div class="card">
<h2>1. Check it's really your Hub</h2>
)";

constexpr const char* kCompareInConsole = R"(<p class="muted">On the Hub PC, open the console → Stores → Remote access and compare this fingerprint. If it doesn't match exactly, don't install it.</p>
)";

// Without the console's pages there is no console to open: what the Hub
// PC shows by itself is its start-up line and the remote-access status.
constexpr const char* kCompareOnHubPc = R"(<p class="muted">On the Hub PC, compare this fingerprint with the Hub's own: its start-up line “[hub] serving HTTPS on … (CA sha256 …)” shows the first 16 characters, and <code>ca_sha256</code> of <code>GET /api/hub/relay</code> all of it. If it doesn't match exactly, don't install it.</p>
)";

constexpr const char* kFingerprintOpen = R"(<div class="fp">)";

constexpr const char* kPageMiddle = R"(</div>
</div>
<div class="card">
<h2>2. Install it</h2>
<p><b>Windows</b></p>
<ol>
<li>Open the downloaded file → <b>Install Certificate…</b></li>
<li>Choose <b>Local Machine</b> (or Current User) → <b>Place all certificates in the following store</b> → Browse → <b>Trusted Root Certification Authorities</b> → Finish.</li>
</ol>
<p><b>Mac</b></p>
<ol>
<li>Open the file; it goes into Keychain Access.</li>
<li>Double-click “Corvance Hub” → Trust → <b>Always Trust</b>.</li>
</ol>
<p class="muted">Firefox keeps its own list: Settings → Privacy &amp; Security → Certificates → View Certificates → Authorities → Import.</p>
</div>
<div class="card">
)";

constexpr const char* kOpenConsole = R"(<h2>3. Open the console</h2>
<p><a class="console" href=")";

constexpr const char* kOpenConsoleTail = R"(</a></p>
<p class="muted">Restart the browser if it still warns.</p>
)";

constexpr const char* kReachApi = R"(<h2>3. Reach the Hub</h2>
<p>This Hub serves no console pages. Once the certificate is trusted, curl or another client reaches its API at <code>)";

constexpr const char* kReachApiTail = R"(/api</code>.</p>
)";

constexpr const char* kPageTail = R"(</div>
</main>
</body>
</html>
)";

std::atomic<bool> console_served{false};

std::string host_header(const api::Request& req) { return req.headers.get("Host"); }

constexpr const char* kCaDisposition = "attachment; filename=\"Corvance-Hub-CA.crt\"";

}  // namespace

std::string _https_url(const std::string& header) {
  std::string host = plain_host(header);
  // A header that is no plain host never reaches the address: the Hub's own
  // LAN address stands in for it.
  if (host.empty() && !header.empty()) host = hub_keys::lan_ip().value_or("");
  if (host.empty()) host = "localhost";
  return "https://" + host + ":" + std::to_string(https_port());
}

std::string _fingerprint_pairs() {
  std::string hex = hub_keys::ca_sha256(), out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    if (i + 1 < hex.size()) out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

void set_console_served(bool served) { console_served = served; }

std::string _page(const std::string& header) {
  const bool console = console_served;
  std::string url = text::html_escape(_https_url(header));
  std::string page = std::string(kPageHead) + (console ? kCompareInConsole : kCompareOnHubPc) + kFingerprintOpen +
                     text::html_escape(_fingerprint_pairs()) + kPageMiddle;
  if (console)
    page += kOpenConsole + url + "\">" + url + kOpenConsoleTail;
  else
    page += kReachApi + url + kReachApiTail;
  return page + kPageTail;
}

api::App build_trust_app() {
  api::App app("Corvance Hub trust", "", {.shop = false, .security_headers = false, .hsts = false, .docs = false});
  app.add_route("GET", "/trust", [](api::Request& req) {
    return api::Response::text(200, _page(host_header(req)), "text/html; charset=utf-8");
  });
  app.add_route("GET", "/ca.crt", [](api::Request&) {
    auto pem = api::FileBody::open(tls_cert::ca_cert_path(hub_keys::cert_dir()));
    if (!pem || pem->size() == 0) {
      // No declared media type: an empty Content-Type header is left out.
      api::Response missing;
      missing.status = 404;
      missing.body = "No certificate yet.";
      return missing;
    }
    api::Response r = api::Response::send_file(std::move(pem), "application/x-x509-ca-cert");
    r.headers.set("Content-Disposition", kCaDisposition);
    return r;
  });
  app.add_route("GET", "/{full_path:path}", [](api::Request& req) {
    api::Response r;
    r.status = 308;
    r.headers.set("Location", _https_url(host_header(req)) + text::percent_encode(req.path, "/!$&'()*+,;=:@%"));
    return r;
  });
  return app;
}

const api::App& trust_app() {
  static const api::App app = build_trust_app();
  return app;
}

}  // namespace corvance::hub_trust
