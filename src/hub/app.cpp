#include "hub/app.h"

#include "api/json.h"
#include "api/model.h"
#include "core/env.h"
#include "db/session.h"
#include "hub/auth.h"
#include "hub/console.h"
#include "hub/console_relay.h"
#include "hub/linkapi.h"
#include "hub/relay_supervisor.h"
#include "hub/serve.h"
#include "hub/trust.h"
#include "integrations/sync/wire.h"

namespace corvance::hub_app {

namespace fs = std::filesystem;

namespace {

struct HealthOut {
  static constexpr std::string_view model_name = "HubHealth";
  std::string status = "ok", service = "corvance-hub", version{};
  static constexpr auto fields() {
    return std::tuple{api::field("status", &HealthOut::status),
                      api::field("service", &HealthOut::service),
                      api::field("version", &HealthOut::version)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// The Hub's database is part of being up (see the shop's health route).
api::Response health(api::Request&) {
  db::ping(api::kHealthWait);
  return api::json_response(api::to_json(HealthOut{.version = hub::HUB_VERSION}));
}

api::Response link_health(api::Request&) {
  return api::json_response(api::Json{{"status", "ok"}, {"service", "corvance-hub-relay"}});
}

const std::string kLinkApi(sync::wire::LINK_API);
const std::string kConsoleApi = "/api/hub";

// The Hub's head checks, before a body is read. The store API's routes name
// their own (signed calls, pairing); every other request (pages, health,
// the CA) has a small body. Each route's own cap bounds the rest.
void set_head_checks(api::App& a) { a.set_gate(hub_auth::OPEN_CALL.admit); }

// How a linked store signs its calls (SIGNED_CALL), for the description.
void describe_store_signature(api::App& a) {
  a.describe_header_scheme(
      std::string(hub_auth::SIGNED_CALL.security),
      {{"X-QX-Node", "The node id the Hub gave the store at pairing; it picks the key the signature is checked against."},
       {"X-QX-Timestamp", "The store's Unix time in whole seconds; within 300 seconds of the Hub's clock."},
       {"X-QX-Nonce", "16 random bytes, base64url without padding (22 characters), new for every request."},
       {"X-QX-Signature",
        "The Ed25519 signature, base64url without padding (86 characters), made with the store's key over "
        "the method, the path, the timestamp, the nonce and the SHA-256 (hex) of the body as sent, one "
        "per line."}});
}

}  // namespace

api::App build_app(const Parts& parts) {
  api::App a("Corvance Hub", hub::HUB_VERSION, {.shop = false, .security_headers = true, .hsts = false});
  set_head_checks(a);
  describe_store_signature(a);
  a.include(kLinkApi, "link", parts.link);
  a.include(kConsoleApi, "hub", parts.admin);
  a.include(kConsoleApi, "hub", parts.relay_admin);
  // Every console path needs a well-signed, unexpired console token, but
  // for the routes that come before there is one (status, set-up, sign-in),
  // which name their own check; paths no route serves are refused alike, so
  // a caller without a token learns nothing of them.
  a.admit_under(kConsoleApi, hub_auth::CONSOLE_CALL);
  if (parts.start_relay) a.on_startup("_start_relay", parts.start_relay);
  a.add_route("GET", "/api/health", health, "health",
              {.answer = api::answer<HealthOut>(), .summary = "Tell whether the Hub is up"});
  a.describe_tag("link", "The store API: pairing, and the signed and sealed calls of linked stores.");
  a.describe_tag("hub", "The owner's console: set-up, sign-in, stores, company-wide searches and "
                        "reports, activity, audit and remote access.");
  a.describe_tag("health", "Whether the Hub is up.");
  fs::path dist = parts.frontend_dist ? *parts.frontend_dist
                                      : fs::path(env::program_dir()) / "hub" / "frontend" / "dist";
  std::error_code ec;
  if (fs::exists(dist, ec)) api::mount_frontend(a, dist);
  // The trust page points at the console only when its pages are there.
  hub_trust::set_console_served(a.serves_frontend());
  return a;
}

api::App build_link_app(const Parts& parts) {
  api::App a("Corvance Hub (relay origin)", hub::HUB_VERSION,
             {.shop = false, .security_headers = false, .hsts = false, .docs = false});
  set_head_checks(a);
  describe_store_signature(a);
  a.include(kLinkApi, "", parts.link);
  a.add_route("GET", "/api/health", link_health);
  return a;
}

const api::App& app() {
  static const api::App instance = build_app({
      .link = hub_linkapi::router(),
      .admin = hub_console::router(),
      .relay_admin = hub_console_relay::router(),
      .start_relay = hub_relay::on_hub_start,
  });
  return instance;
}

const api::App& link_app() {
  static const api::App instance = build_link_app({.link = hub_linkapi::router()});
  return instance;
}

}  // namespace corvance::hub_app
