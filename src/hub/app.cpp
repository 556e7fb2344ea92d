#include "hub/app.h"

#include "api/json.h"
#include "api/model.h"
#include "core/env.h"
#include "hub/auth.h"
#include "hub/console.h"
#include "hub/console_relay.h"
#include "hub/linkapi.h"
#include "hub/relay_supervisor.h"
#include "hub/serve.h"
#include "integrations/sync/signing.h"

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

api::Response health(api::Request&) {
  return api::json_response(api::to_json(HealthOut{.version = hub::HUB_VERSION}));
}

api::Response link_health(api::Request&) {
  return api::json_response(api::Json{{"status", "ok"}, {"service", "corvance-hub-relay"}});
}

// The Hub's head check. Signed store calls must carry their signature
// headers; console calls other than set-up and sign-in need a well-signed,
// unexpired console token; every other request (sign-in, pages, health)
// has a small body. Each route's own cap bounds the rest (the signed calls
// and pairing name theirs). The full checks (nonce, node, user) run with
// the body, in the routes.
api::Admission hub_admission(const api::Request& head) {
  const std::string& p = head.path;
  if (p == "/api/link/push" || p == "/api/link/rollups" || p == "/api/link/changes") {
    for (const char* h : {"x-qx-node", "x-qx-timestamp", "x-qx-nonce", "x-qx-signature"})
      if (head.headers.get(h).empty()) return {api::Response::error(401, hub_auth::UNSIGNED)};
    return {};
  }
  if (p == "/api/link/pair") return {};
  if (p.rfind("/api/hub/", 0) == 0 && p != "/api/hub/status" && p != "/api/hub/setup" && p != "/api/hub/login") {
    if (!hub_auth::token_subject(head.headers.get("authorization"), sync::signing::unix_now()))
      return {api::Response::error(401, hub_auth::NOT_SIGNED_IN)};
    return {};
  }
  return {std::nullopt, api::kUnsignedBodyBytes};
}

}  // namespace

api::App build_app(const Parts& parts) {
  api::App a("Corvance Hub", hub::HUB_VERSION, {.shop = false, .security_headers = true, .hsts = false});
  a.set_gate(hub_admission);
  a.include("/api/link", "link", parts.link);
  a.include("/api/hub", "hub", parts.admin);
  a.include("/api/hub", "hub", parts.relay_admin);
  if (parts.start_relay) a.on_startup("_start_relay", parts.start_relay);
  a.add_route("GET", "/api/health", health, "health",
              {.answer = api::answer<HealthOut>(), .summary = "Tell whether the Hub is up"});
  a.describe_tag("link", "The store API: pairing, and the signed and sealed calls of linked stores.");
  a.describe_tag("hub", "The owner's console: set-up, sign-in, stores, company-wide searches and "
                        "reports, activity, audit and remote access.");
  a.describe_tag("health", "Whether the Hub is up.");
  // The console's routes take the owner's bearer token, but for the three
  // that come before there is one; the link API signs its own requests.
  a.set_signin_rule([](const std::string& path, const std::string&) {
    return path.rfind("/api/hub/", 0) == 0 && path != "/api/hub/status" && path != "/api/hub/setup" &&
           path != "/api/hub/login";
  });
  fs::path dist = parts.frontend_dist ? *parts.frontend_dist
                                      : fs::path(env::program_dir()) / "hub" / "frontend" / "dist";
  std::error_code ec;
  if (fs::exists(dist, ec)) api::mount_frontend(a, dist);
  return a;
}

api::App build_link_app(const Parts& parts) {
  api::App a("Corvance Hub (relay origin)", hub::HUB_VERSION,
             {.shop = false, .security_headers = false, .hsts = false, .docs = false});
  a.set_gate(hub_admission);
  a.include("/api/link", "", parts.link);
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
