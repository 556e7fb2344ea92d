#pragma once
// The Hub role of the server executable: `--hub` migrates the Hub database
// and serves; `--hub-init` prepares the sealing key and certificates and
// ends. Start-up catches nothing: a failing step ends the process with its
// error.
//
// Listeners: the main server (console application on 0.0.0.0:HUB_PORT,
// HTTPS unless HUB_TLS is off), the relay origin (store API only, plain
// HTTP on 127.0.0.1:HUB_RELAY_ORIGIN_PORT), the local console (console
// application, plain HTTP on 127.0.0.1:HUB_LOCAL_PORT) and, with TLS on,
// the trust listener (plain HTTP on 0.0.0.0:HUB_TRUST_PORT). Each is bound
// before it is started, and a port that can't be opened stops the start
// with a sentence naming it; a side listener that fails later ends only its
// own thread. `--hub` holds the data folder (core/folder_guard.h): a second
// Hub on it stops before the migration.
#include <optional>
#include <string>

namespace corvance::api {
class App;
class HttpServer;
struct TransportOptions;
}  // namespace corvance::api

namespace corvance::hub {

inline constexpr const char* HUB_VERSION = "0.1.0";

// A port variable as a whole number; throws std::invalid_argument naming
// the variable otherwise. Once its listener is bound, the port it got (the
// system's pick for a port of 0).
int port_env(const char* name, const char* fallback);
// The port the listener of variable `name` was bound to, once it is.
std::optional<int> bound_port(const char* name);

// Initialises the Hub database module (HUB_ENV_FILE, HUB_DATABASE_URL) and,
// when the environment holds no BACKUP_DIR at all, points it at the data
// folder's "backups".
void _prepare_env();

// Hands `server`'s requests to `app` as the local console's (the
// loopback-only listener: nothing a request carries can claim it), and
// whether the request handled on this thread came that way.
void attach_local_console(api::HttpServer& server, const api::App& app);
// The relay origin's transport: the environment's options, and every
// connection the tunnel client's, so that a request's visitor is the
// address the tunnel's edge forwards (TransportOptions::visitor_from_tunnel).
api::TransportOptions relay_origin_options();
bool on_local_console();

// `--hub`: returns when the main server stops.
void main();
// What a graceful stop runs once the requests are answered: the relay's
// client process is stopped (its stored mode stays for the next start).
void stop_background();
// `--hub-init`: prints the CA certificate's path; returns 0.
int init();

}  // namespace corvance::hub
