#include "api/routers/tls.h"

#include "integrations/tls/tls.h"

namespace corvance::api::routers::tls {

namespace {

Response to_api(const ::corvance::tls::Response& r) {
  Response out;
  out.status = r.status;
  for (const auto& [k, v] : r.headers) out.headers.set(k, v);
  out.set_content(r.body, r.content_type);
  return out;
}

Router build() {
  namespace trust = ::corvance::tls;
  Router r;
  r.get("/ca.crt", [](Request&) { return to_api(trust::download_ca()); });
  r.get("/ca.mobileconfig", [](Request&) { return to_api(trust::download_mobileconfig()); });
  r.get("/info", [](Request&) {
    Response out;
    out.set_content(trust::info_json(), "application/json");
    return out;
  });
  r.get("/qr.svg", [](Request&) { return to_api(trust::trust_qr()); });
  r.get("/trust", [](Request&) {
    Response out;
    out.set_content(trust::render_trust_page(), "text/html; charset=utf-8");
    return out;
  });
  return r;
}

}  // namespace

const Router& router() {
  static const Router r = build();
  return r;
}

}  // namespace corvance::api::routers::tls
