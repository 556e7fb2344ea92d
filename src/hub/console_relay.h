#pragma once
// The console's remote-access panel, mounted under /api/hub:
//   GET  /relay                    any signed-in console user: the status
//   POST /relay {"mode"}           owner: switch mode, then the status
//   POST /relay/check-cloudflared  owner: start a tunnel-client update check
#include "api/json.h"
#include "api/router.h"
#include "hub/db.h"

namespace corvance::hub_console_relay {

api::Router router();

// The relay's status followed by link_urls, tls, ca_sha256 and trust_url.
api::Json remote_access_status();

}  // namespace corvance::hub_console_relay
