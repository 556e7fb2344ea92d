/*
 * Serves the shop's CA certificate, its iOS profile, the trust QR code, the trust page and a JSON
 * summary of the TLS state, by turning what the TLS integration hands back into API responses. The
 * downloads and the QR code pass through one converter, the summary is copied member by member
 * into an answer model, and the page goes out as HTML text. The handlers take nothing from the
 * request, so their answers depend on the shop's own state alone.
 */
#include "api/routers/tls.h"

#include "api/json.h"
#include "api/model.h"
#include "integrations/tls/tls.h"

namespace corvance::api::routers::tls {

namespace {

Response to_api(const ::corvance::tls::Response& r) {
  Response out;
  out.status = r.status;
  for (const auto& [k, v] : r.headers) out.headers.set(k, v);
  out.set_content(r.body, r.content_type);
  // A response that names a file gets that file as its body. One that cannot be opened throws, so
  // a download's status and headers do not go out with nothing behind them.
  if (!r.file.empty()) {
    out.file = FileBody::open(r.file);
    if (!out.file) throw std::runtime_error("cannot read " + r.file);
  }
  return out;
}

// What the settings screen shows of HTTPS and device trust.
struct TrustInfo {
  static constexpr std::string_view model_name = "TrustInfo";
  bool tls_enabled = false, ca_available = false;
  std::string ca_sha256{};
  int https_port = 443, http_port = 80;
  std::optional<std::string> lan_ip{};
  std::vector<std::string> hostnames{}, ips{};
  std::optional<std::string> app_url{}, trust_url{};
  static constexpr auto fields() {
    using M = TrustInfo;
    return std::tuple{field("tls_enabled", &M::tls_enabled), field("ca_available", &M::ca_available),
                      field("ca_sha256", &M::ca_sha256, {.description = "hex; empty without a CA"}),
                      field("https_port", &M::https_port), field("http_port", &M::http_port),
                      field("lan_ip", &M::lan_ip, {.description = "the first LAN address of the server certificate"}),
                      field("hostnames", &M::hostnames), field("ips", &M::ips), field("app_url", &M::app_url),
                      field("trust_url", &M::trust_url, {.description = "the plain-HTTP trust page"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

Response info(Request&) {
  const auto i = ::corvance::tls::trust_info();
  // Designated initialisers have to follow the order in which TrustInfo declares its members, so a
  // member moved there must be moved here too.
  return json_response(to_json(TrustInfo{.tls_enabled = i.tls_enabled,
                                         .ca_available = i.ca_available,
                                         .ca_sha256 = i.ca_sha256,
                                         .https_port = i.https_port,
                                         .http_port = i.http_port,
                                         .lan_ip = i.lan_ip,
                                         .hostnames = i.hostnames,
                                         .ips = i.ips,
                                         .app_url = i.app_url,
                                         .trust_url = i.trust_url}));
}

Router build() {
  namespace trust = ::corvance::tls;
  Router r;
  r.get("/ca.crt", [](Request&) { return to_api(trust::download_ca()); },
        {.answer = file_answer("application/x-x509-ca-cert")},
        "Download the shop's CA certificate");
  r.get("/ca.mobileconfig", [](Request&) { return to_api(trust::download_mobileconfig()); },
        {.answer = file_answer("application/x-apple-aspen-config")},
        "Download the iOS profile that installs the CA");
  r.get("/info", info, {.answer = answer<TrustInfo>()},
        "Show the shop's certificate and trust addresses");
  r.get("/qr.svg", [](Request&) { return to_api(trust::trust_qr()); },
        {.answer = file_answer("image/svg+xml")}, "Get the QR code of the trust page");
  // The page comes back as plain text rather than as a TLS response, so its content type and
  // charset are set here instead of through to_api.
  r.get("/trust", [](Request&) {
    Response out;
    out.set_content(trust::render_trust_page(), "text/html; charset=utf-8");
    return out;
  }, {.answer = file_answer("text/html")}, "The page that walks a device through trusting the CA");
  return r;
}

}  // namespace

const Router& router() {
  // Built on the first call. C++ runs this initialisation once even when threads arrive together,
  // and the reference stays valid until the process exits.
  static const Router r = build();
  return r;
}

}  // namespace corvance::api::routers::tls
