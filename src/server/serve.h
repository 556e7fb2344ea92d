#pragma once
// The server executable's entry: environment file, line-buffered output,
// the role from the command line, and the shop server's start-up and
// serving (HTTPS with the trust listener and mDNS, or plain HTTP).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvance::api {
class HttpServer;
}

namespace corvance::server {

struct Roles {
  std::function<int()> hub_init;   // its result is the exit status
  std::function<void()> hub_main;
  std::function<void()> shop_main;
  // `corvance db ...`, given the arguments after "db"; its result is the
  // exit status.
  std::function<int(const std::vector<std::string>&)> db;
};

// "--help" prints the usage; a first argument "db" runs the database
// command with the rest. Otherwise picks the role ("--hub-init" wins over
// "--hub", wherever they stand; other arguments are ignored) and runs it. Returns the exit status: the
// Hub preparation's result, 0 when a server returns, 1 after an error,
// whose description goes to standard error.
int dispatch(const std::vector<std::string>& args, const Roles& roles);

// Loads ENV_FILE when it names a regular file (never overriding), makes
// standard output and error line-buffered, then dispatches with the real
// roles.
int run(int argc, char** argv);
void load_env_file_from_env();

// What the shop server's serving uses, replaceable for tests.
struct ServeOptions {
  // Assembles the HTTP application (before the migrations run).
  std::function<void()> assemble_app;
  // Attaches the HTTP application to a server; `https` tells the scheme.
  std::function<void(api::HttpServer&, bool https)> mount_app;
  // The application's start-up hooks, run once a server has bound its
  // port, before it serves; must run its work once per process however
  // often it is called.
  std::function<void()> startup_hooks;
  std::function<void()> run_migrations;
  std::function<std::optional<std::string>()> detect_lan_ip;
  std::function<void(const std::vector<std::string>&, const std::optional<std::string>&)> start_mdns;
  std::function<int(int https_port, int http_port)> start_http_listener;
  std::string host = "0.0.0.0";
  // Told each server once its port is bound, before it serves (tests stop
  // it through this).
  std::function<void(api::HttpServer&)> on_listening;
};
ServeOptions default_serve_options();

// The shop server: migrations, then HTTPS (falling back to plain HTTP on
// an error of its set-up, the certificate's above all) or plain HTTP when
// TLS is off. A port that can't be opened stops the start, HTTPS's
// included: it never falls back. Returns when the foreground server stops;
// throws what escapes start-up.
void shop_main(const ServeOptions& options);
// The same with the default options, after the data folder is prepared
// and held (places, the at-rest key and the token-signing key; see
// data_folder.h).
void shop_main();
// What a graceful stop runs once the requests are answered: the background
// threads and the employee cache's listener stop.
void stop_background_work();

}  // namespace corvance::server
