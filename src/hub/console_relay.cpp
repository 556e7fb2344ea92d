#include "hub/console_relay.h"

#include <chrono>
#include <thread>

#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
#include "hub/audit.h"
#include "hub/auth.h"
#include "hub/keys.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "hub/serve.h"

namespace corvance::hub_console_relay {

namespace {

std::optional<std::string> peer(const api::Request& req) {
  if (req.remote_addr.empty()) return std::nullopt;
  return req.remote_addr;
}

api::Response relay_status(api::Request& req) {
  db::Session db;
  hub_auth::current_user(req, db);
  return api::json_response(remote_access_status());
}

struct RelayMode {
  static constexpr std::string_view model_name = "RelayMode";
  std::string mode;
  static constexpr auto fields() { return std::tuple{api::field("mode", &RelayMode::mode, api::required)}; }
  static constexpr api::ModelRules rules{.extra = api::Extra::forbid};
};

api::Response relay_set(api::Request& req) {
  std::string mode;
  hub::HubUser user;
  {
    db::Session db;
    user = hub_auth::require_owner(hub_auth::current_user(req, db));
  }
  api::Input in(req);
  mode = api::parse_model<RelayMode>(in).mode;
  in.finish();
  try {
    hub_relay::set_mode(mode);
  } catch (const DomainError& e) {
    throw HttpError(400, e.what());
  }
  {
    db::Session db;
    hub_audit::record(db, "hub.relay", user.username, "Remote access set to " + mode, peer(req));
    db.commit();
  }
  // Gives a fresh run a moment to show its first state before the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return api::json_response(remote_access_status());
}

api::Response relay_check_cloudflared(api::Request& req) {
  db::Session db;
  auto user = hub_auth::require_owner(hub_auth::current_user(req, db));
  hub_relay::check_cloudflared_now();
  hub_audit::record(db, "hub.cloudflared_check", user.username, std::nullopt, peer(req));
  db.commit();
  return api::json_response(api::Json{{"started", true}});
}

}  // namespace

api::Json remote_access_status() {
  const int trust_port = hub::port_env("HUB_TRUST_PORT", "9441");
  auto lan = hub_keys::lan_ip();
  api::Json out = hub_relay::status();
  api::Json urls = api::Json::array();
  for (const auto& u : hub_relay::link_urls()) urls.push_back(u);
  out["link_urls"] = urls;
  const bool tls = hub_relay::tls_enabled();
  out["tls"] = tls;
  out["ca_sha256"] = hub_keys::ca_sha256();
  out["trust_url"] = tls ? api::Json("http://" + lan.value_or("this-pc") + ":" + std::to_string(trust_port) + "/trust")
                         : api::Json(nullptr);
  return out;
}

api::Router router() {
  return api::Router{{"GET", "/relay", relay_status},
                     {"POST", "/relay", relay_set, {.body = api::body<RelayMode>()}},
                     {"POST", "/relay/check-cloudflared", relay_check_cloudflared}};
}

}  // namespace corvance::hub_console_relay
