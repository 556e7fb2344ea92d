#include "server/serve.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "api/app.h"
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
#include "db/repository/employee_cache.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/scheduler.h"
#include "integrations/tls/tls_cert.h"
#include "server/background_tasks.h"
#include "server/data_folder.h"
#include "server/db_command.h"
#include "server/mdns.h"
#include "server/startup_migration.h"
#include "server/trust_listener.h"

namespace corvance::server {

namespace {

constexpr const char* kNoHub = "The Hub role is not available in this build.";

constexpr const char* kUsage =
    "Usage: corvance              serve the shop (settings from the environment and ENV_FILE)\n"
    "       corvance --hub        serve the Hub (HUB_DATABASE_URL, HUB_ENV_FILE)\n"
    "       corvance --hub-init   prepare the Hub's keys and certificates\n"
    "       corvance db COMMAND   work on the database's schema revisions (add --hub for the Hub's):\n"
    "         db upgrade [REVISION]            apply the pending revisions (default: up to head)\n"
    "         db upgrade --sql [[FROM:]TO]     print the upgrade as an SQL script; touches no database\n"
    "         db downgrade REVISION            undo revisions down to REVISION (\"base\": all of them)\n"
    "         db current                       show the revision the database is at\n"
    "         db history                       list the revisions this build knows\n"
    "       corvance db --help    more on the database commands\n";

bool has_arg(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// A port that can't be opened: it stops the start, whatever the scheme.
struct PortRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Binds `port` for `purpose` ("HTTPS"), or throws PortRefused naming the
// port, what holds it and `setting`.
void open_port(api::HttpServer& svr, int port, const std::string& purpose, const std::string& setting,
               const ServeOptions& o) {
  try {
    svr.bind(o.host, port);
  } catch (const std::exception& e) {
    throw PortRefused(port_holder::refusal(purpose, o.host, port, setting, e.what()));
  }
  folder_guard::tell_address("serving " + purpose + " on " + o.host + ":" + std::to_string(svr.port()));
}

// Runs one bound server in the foreground until it stops.
void serve(api::HttpServer& svr, bool https, const ServeOptions& o) {
  if (o.mount_app) o.mount_app(svr, https);
  if (o.startup_hooks) o.startup_hooks();
  if (o.on_listening) o.on_listening(svr);
  svr.run();
}

}  // namespace

int dispatch(const std::vector<std::string>& args, const Roles& roles) {
  if (has_arg(args, "--help") && (args.empty() || args[0] != "db")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    if (!args.empty() && args[0] == "db") {
      if (!roles.db) throw std::runtime_error("The database commands are not available in this build.");
      return roles.db(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (has_arg(args, "--hub-init")) return roles.hub_init();
    if (has_arg(args, "--hub")) {
      roles.hub_main();
      return 0;
    }
    roles.shop_main();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "corvance: " << e.what() << std::endl;
    return 1;
  }
}

void load_env_file_from_env() {
  std::string path = text::trim(env::get("ENV_FILE").value_or(""));
  if (path.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  env::load_env_file(path);
}

int run(int argc, char** argv) {
  load_env_file_from_env();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // A device that drops its connection mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Roles roles;
  roles.hub_init = []() -> int { throw std::runtime_error(kNoHub); };
  roles.hub_main = [] { throw std::runtime_error(kNoHub); };
  roles.shop_main = [] {
    api::handle_stop_signals([] { stop_background_work(); });
    shop_main();
    api::wait_for_stop();
  };
  roles.db = [](const std::vector<std::string>& rest) { return db_command(rest); };
  return dispatch(args, roles);
}

ServeOptions default_serve_options() {
  ServeOptions o;
  o.assemble_app = [] { api::app(); };
  o.mount_app = [](api::HttpServer& svr, bool) { api::attach(svr, api::app()); };
  // The application's own hooks, then the background work; both are once
  // per process, so they run once even when HTTPS falls back to HTTP.
  // The employee cache's listener starts with them: the schema is current
  // by then, so its trigger has a table to go on.
  o.startup_hooks = [] {
    api::app().run_startup_hooks();
    run_startup_hooks();
    employee_cache::start_listener();
  };
  o.run_migrations = [] { run_migrations(); };
  o.detect_lan_ip = [] { return tls_cert::detect_lan_ip(); };
  o.start_mdns = [](const std::vector<std::string>& h, const std::optional<std::string>& ip) { start_mdns(h, ip); };
  o.start_http_listener = [](int https_port, int http_port) { return start_http_listener(https_port, http_port); };
  return o;
}

void stop_background_work() {
  stop_point::request();
  stop_background_tasks();
  employee_cache::stop_listener();
  // The automatic backup and the sync cycle, when one is running.
  stop_point::wait_idle(api::kBackgroundGrace);
}

void shop_main() {
  // Before anything reads a place or a key: the data folder decides them.
  prepare_data_folder();
  // The exports' temporary files, emptied of what a crash left.
  api::spool::use_dir((std::filesystem::path(env::data_dir()) / "spool").string());
  shop_main(default_serve_options());
}

void shop_main(const ServeOptions& o) {
  // However serving ends, the listener's thread ends with it.
  struct StopListener {
    ~StopListener() { employee_cache::stop_listener(); }
  } stop_listener;
  scheduler::check_environment();  // a mistyped backup setting stops start-up, not the first backup
  if (o.assemble_app) o.assemble_app();
  // What a killed backup or restore left half-written goes before the
  // pre-update backup writes beside it.
  backup_engine::remove_abandoned_files();
  o.run_migrations();  // no port is opened before the schema is current

  if (env::tls_enabled()) {
    try {
      std::string cert_dir = tls_cert::cert_dir_from_env();
      env::Sans sans = env::collect_sans(o.detect_lan_ip);
      tls_cert::CertPaths paths = tls_cert::resolve_server_cert(cert_dir, sans.hostnames, sans.ips);
      // What the trust page asks devices to compare with the shop PC.
      const std::string ca_digest = tls_cert::ca_sha256(cert_dir);
      int https_port = env::env_int("HTTPS_PORT", "443");
      int http_port = env::env_int("HTTP_PORT", "80");
      ::setenv("HTTPS_PORT", std::to_string(https_port).c_str(), 1);
      api::HttpServer svr(api::transport_options_from_env());
      svr.use_tls(paths.cert_path, paths.key_path);
      // Bound before anything else starts. A port that can't be opened
      // (another server on it, most often a second start of this one)
      // stops the start: falling back would serve the shop's records,
      // PINs and tokens in clear, from a process nobody meant to run.
      open_port(svr, https_port, "HTTPS", "HTTPS_PORT", o);
      // Port 0 takes any free port: from here on the variables hold the
      // ports in use, for the redirects, mDNS and the addresses handed out.
      https_port = svr.port();
      ::setenv("HTTPS_PORT", std::to_string(https_port).c_str(), 1);
      http_port = o.start_http_listener(https_port, http_port);
      ::setenv("HTTP_PORT", std::to_string(http_port).c_str(), 1);
      std::vector<std::string> names = sans.hostnames;
      names.insert(names.end(), sans.ips.begin(), sans.ips.end());
      log_line("tls", "serving HTTPS on :" + std::to_string(https_port) + " (SANs: " + env::quoted_list(names) +
                          "); http :" + std::to_string(http_port) + " redirects + serves the CA");
      log_line("tls", tls_cert::ca_digest_note(ca_digest) + " (devices compare it on the trust page)");
      o.start_mdns(sans.hostnames, o.detect_lan_ip());
      serve(svr, true, o);
      return;
    } catch (const PortRefused&) {
      throw;
    } catch (const std::exception& e) {
      log_line("tls", std::string("HTTPS setup failed (") + e.what() + "); falling back to plain HTTP");
    }
  }

  int port = env::env_int("PORT", "8000");
  api::HttpServer svr(api::transport_options_from_env());
  open_port(svr, port, "plain HTTP", "PORT", o);
  log_line("server", "serving plain HTTP on :" + std::to_string(svr.port()));
  serve(svr, false, o);
}

}  // namespace corvance::server
