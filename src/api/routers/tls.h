#pragma once
// Device trust over HTTPS: the CA certificate, the iOS profile, TLS facts,
// the QR code and the trust page. Open without sign-in.
#include "api/router.h"

namespace corvance::api::routers::tls {

const Router& router();

}  // namespace corvance::api::routers::tls
