#include "hub/console_relay.h"

#include <chrono>
#include <thread>

#include "api/answer_values.h"
#include "api/model.h"
#include "api/validation.h"
#include "hub/audit.h"
#include "hub/auth.h"
#include "hub/keys.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "hub/serve.h"

namespace corvance::hub_console_relay {

namespace {

struct RemoteAccessOut {
  static constexpr std::string_view model_name = "HubRemoteAccess";
  std::string mode{}, url{};
  bool running = false, connected = false;
  std::string preparing{}, last_error{};
  api::Json cloudflared = api::Json::object();
  std::optional<std::string> started_at{};
  std::vector<std::string> link_urls{};
  bool tls = false;
  std::string ca_sha256{};
  std::optional<std::string> trust_url{};
  static constexpr auto fields() {
    using M = RemoteAccessOut;
    return std::tuple{
        api::field("mode", &M::mode, {.description = "off, quick or managed"}),
        api::field("url", &M::url, {.description = "the relay's public address; empty while none"}),
        api::field("running", &M::running),
        api::field("connected", &M::connected),
        api::field("preparing", &M::preparing, {.description = "what is being prepared, or empty"}),
        api::field("last_error", &M::last_error, {.description = "empty when none"}),
        api::field(
            "cloudflared", &M::cloudflared,
            {.description = "the tunnel client: available, managed, installed, version, latest, "
                            "checked_at, installed_at, last_error, warning"}),
        api::field("started_at", &M::started_at),
        api::field("link_urls", &M::link_urls, {.description = "the addresses stores link to"}),
        api::field("tls", &M::tls),
        api::field("ca_sha256", &M::ca_sha256,
                   {.description = "the Hub certificate authority's fingerprint"}),
        api::field("trust_url", &M::trust_url, {.description = "the trust page, with TLS on"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct CheckStartedOut {
  static constexpr std::string_view model_name = "HubCloudflaredCheck";
  bool started = true;
  static constexpr auto fields() {
    return std::tuple{api::field("started", &CheckStartedOut::started)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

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
  hub_relay::set_mode(mode);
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
  return api::json_response(api::to_json(CheckStartedOut{.started = true}));
}

}  // namespace

api::Json remote_access_status() {
  const int trust_port = hub::port_env("HUB_TRUST_PORT", "9441");
  auto lan = hub_keys::lan_ip();
  hub_relay::Status relay = hub_relay::status();
  const bool tls = hub_relay::tls_enabled();
  return api::to_json(RemoteAccessOut{
      .mode = relay.mode,
      .url = relay.url,
      .running = relay.running,
      .connected = relay.connected,
      .preparing = relay.preparing,
      .last_error = relay.last_error,
      .cloudflared = std::move(relay.cloudflared),
      .started_at = api::iso_or_null(relay.started_at),
      .link_urls = hub_relay::link_urls(),
      .tls = tls,
      .ca_sha256 = hub_keys::ca_sha256(),
      .trust_url = tls ? std::optional<std::string>("http://" + lan.value_or("this-pc") + ":" +
                                                    std::to_string(trust_port) + "/trust")
                       : std::nullopt});
}

api::Router router() {
  const api::AnswerDoc status = api::answer<RemoteAccessOut>();
  return api::Router{
      {"GET", "/relay", relay_status, {.answer = status},
       "Show the remote-access status and addresses"},
      {"POST", "/relay", relay_set, {.body = api::body<RelayMode>(), .answer = status},
       "Set the remote-access mode", {403}},
      {"POST",
       "/relay/check-cloudflared",
       relay_check_cloudflared,
       {.answer = api::answer<CheckStartedOut>()}, "Start a check for a newer tunnel client at once", {403}}};
}

}  // namespace corvance::hub_console_relay
