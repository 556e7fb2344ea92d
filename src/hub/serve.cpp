#include "hub/serve.h"

#include <pthread.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "api/spool.h"
#include "api/stop_signals.h"
#include "api/transport.h"
#include "core/env.h"
#include "core/env_readers.h"
#include "core/folder_guard.h"
#include "core/log.h"
#include "core/port_holder.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "db/server_lock.h"
#include "hub/app.h"
#include "hub/backup.h"
#include "hub/db.h"
#include "hub/keys.h"
#include "hub/migrate.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "hub/trust.h"
#include "integrations/backup/engine.h"

namespace corvance::hub {

namespace fs = std::filesystem;

namespace {

// The ports the listeners got, by variable: with a port of 0 the system
// picks one, and what reads the variable later (the link addresses, the
// trust page, the relay's origin) must see the port in use.
std::mutex bound_mu;
std::map<std::string, int> bound_ports;

void note_bound(const std::string& setting, int port) {
  std::lock_guard lock(bound_mu);
  bound_ports[setting] = port;
}

// What a listener is for, in the refusal when its port can't be opened.
struct Listener {
  const char* purpose;  // "the relay origin"
  const char* setting;  // its port's variable
  bool local_console = false;  // the loopback-only console of this PC
};

// A server for `app`, bound to host:port; HTTPS when `tls` names the
// certificate chain and key. A port that can't be opened stops the start,
// for every listener: another program on the relay origin or the local
// console would be handed the stores' traffic or the owner's password, one
// on the trust port would hand out its own CA.
std::unique_ptr<api::HttpServer> bound_server(const api::App& app, const std::string& host, int port,
                                              const std::optional<tls_cert::CertPaths>& tls,
                                              api::TransportOptions options, const Listener& what) {
  options.https = tls.has_value();
  auto svr = std::make_unique<api::HttpServer>(options);
  if (tls) svr->use_tls(tls->cert_path, tls->key_path);
  if (what.local_console)
    attach_local_console(*svr, app);
  else
    api::attach(*svr, app);
  try {
    svr->bind(host, port);
  } catch (const std::exception& e) {
    throw std::runtime_error(port_holder::refusal(what.purpose, host, port, what.setting, e.what()));
  }
  note_bound(what.setting, svr->port());
  return svr;
}

// Serves until the server stops. Both listeners of the console application
// reach this; the hooks run once per process.
void run_server(const api::App& app, api::HttpServer& svr) {
  app.run_startup_hooks();
  svr.run();
}

// A side listener, bound here, serving on a daemon thread of its own; its
// line is printed once the thread has started.
void start_side_listener(const char* thread_name, const api::App& app, const std::string& host, int port,
                         const std::function<std::string(int bound)>& line, api::TransportOptions options,
                         const Listener& what) {
  std::shared_ptr<api::HttpServer> svr = bound_server(app, host, port, std::nullopt, options, what);
  const int bound = svr->port();
  std::thread([thread_name, &app, svr] {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), std::string(thread_name).substr(0, 15).c_str());
    try {
      run_server(app, *svr);
    } catch (const std::exception& e) {
      log_line("hub", std::string(thread_name) + " stopped: " + e.what());
    }
  }).detach();
  log_line("hub", line(bound));
}

}  // namespace

namespace {
// A handler runs its whole request on the thread that called it.
thread_local bool local_console_call = false;
}  // namespace

api::TransportOptions relay_origin_options() {
  api::TransportOptions o = api::transport_options_from_env();
  o.visitor_from_tunnel = true;
  return o;
}

void attach_local_console(api::HttpServer& server, const api::App& app) {
  api::attach(server, app);
  // Whoever reaches this listener sits at the Hub computer: one known
  // sender of its own, apart from the stores and the console's users
  // elsewhere, so nothing sent to the other listeners keeps the owner out.
  server.set_gate([&app](const api::Request& head) {
    api::Admission a = app.admit(head);
    a.sender = api::request_budget::known_sender("console");
    return a;
  });
  server.set_handler([&app](api::Request& req) {
    struct Scope {
      Scope() { local_console_call = true; }
      ~Scope() { local_console_call = false; }
    } scope;
    return app.handle(req);
  });
}

bool on_local_console() { return local_console_call; }

std::optional<int> bound_port(const char* name) {
  std::lock_guard lock(bound_mu);
  auto it = bound_ports.find(name);
  return it == bound_ports.end() ? std::nullopt : std::optional<int>(it->second);
}

int port_env(const char* name, const char* fallback) {
  if (auto bound = bound_port(name)) return *bound;
  return env::env_int(name, fallback);
}

void _prepare_env() {
  std::string dir = hub_db::data_dir();
  folder_guard::keep_out_of_git(dir);
  if (!env::get("BACKUP_DIR")) ::setenv("BACKUP_DIR", (fs::path(dir) / "backups").string().c_str(), 0);
}

void main() {
  _prepare_env();
  // The engine's settings apply to the Hub as to the shop: a retention it
  // can't read stops the start, not every backup after it.
  backup_engine::check_environment();
  // Before the migration: a second Hub on this data folder stops here.
  folder_guard::hold(hub_db::data_dir(), "Hub", "HUB_DATA_DIR");
  // And its database: a second Hub (or a shop server) on it stops here.
  db::server_lock::hold(hub_db::database_url(), hub_db::data_dir(), {.url_setting = "HUB_DATABASE_URL"});
  // The long answers' temporary files (a search or the feed past a
  // megabyte), emptied of what a crash left: once this Hub is the only one
  // on its folder and its database.
  api::spool::use_dir((fs::path(hub_db::data_dir()) / "spool").string());
  hub_migrate::upgrade_head();
  try {
    hub_migrate::install_lookup_indexes();
  } catch (const std::exception& e) {
    log_line("hub", std::string("look-up indexes not made: ") + e.what());
  }

  const api::App& app = hub_app::app();
  const api::App& link_app = hub_app::link_app();
  const int origin_port = port_env("HUB_RELAY_ORIGIN_PORT", "9444");
  hub_backup::interval_hours();  // a bad interval stops the start, schedule on or off
  const bool tls = hub_relay::tls_enabled();

  hub_keys::seal_private_key();

  start_side_listener(
      "qx-hub-relay-origin", link_app, "127.0.0.1", origin_port,
      [](int p) { return "relay origin (store API only) on 127.0.0.1:" + std::to_string(p); },
      relay_origin_options(), {"the relay origin", "HUB_RELAY_ORIGIN_PORT"});
  const int local_port = port_env("HUB_LOCAL_PORT", "9440");
  start_side_listener(
      "qx-hub-local-console", app, "127.0.0.1", local_port,
      [](int p) { return "console on this PC: http://localhost:" + std::to_string(p); },
      api::transport_options_from_env(), {"the local console", "HUB_LOCAL_PORT", true});

  hub_backup::start_daily();

  const int port = port_env("HUB_PORT", "9443");
  if (tls) {
    tls_cert::CertPaths paths = hub_keys::ensure_server_cert();
    const int trust_port = port_env("HUB_TRUST_PORT", "9441");
    start_side_listener(
        "qx-hub-trust", hub_trust::trust_app(), "0.0.0.0", trust_port,
        [](int p) { return "other PCs: http://<this-pc>:" + std::to_string(p) + "/trust to trust the Hub certificate"; },
        api::TransportOptions{.max_body_bytes = 64 * 1024, .threads = 2}, {"the trust listener", "HUB_TRUST_PORT"});
    auto svr = bound_server(app, "0.0.0.0", port, paths, api::transport_options_from_env(), {"HTTPS", "HUB_PORT"});
    folder_guard::tell_address("serving HTTPS on 0.0.0.0:" + std::to_string(svr->port()));
    log_line("hub", "serving HTTPS on :" + std::to_string(svr->port()) + " (" +
                        tls_cert::ca_digest_note(hub_keys::ca_sha256()) + ")");
    run_server(app, *svr);
  } else {
    auto svr = bound_server(app, "0.0.0.0", port, std::nullopt, api::transport_options_from_env(),
                            {"plain HTTP", "HUB_PORT"});
    folder_guard::tell_address("serving plain HTTP on 0.0.0.0:" + std::to_string(svr->port()));
    log_line("hub", "serving plain HTTP on :" + std::to_string(svr->port()) + " (HUB_TLS=0 -- dev only)");
    run_server(app, *svr);
  }
  // The stored mode stays: the relay comes back in it at the next start.
  hub_relay::stop();
}

void stop_background() {
  stop_point::request();
  hub_relay::stop();
  // A daily backup, when one is running.
  stop_point::wait_idle(api::kBackgroundGrace);
}

int init() {
  _prepare_env();
  hub_keys::seal_private_key();
  hub_keys::ensure_server_cert();
  std::cout << tls_cert::ca_cert_path(hub_keys::cert_dir()) << std::endl;
  return 0;
}

}  // namespace corvance::hub
