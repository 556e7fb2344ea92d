#pragma once
// The plain-HTTP trust listener: hands devices the CA, the iOS profile, the
// QR code and the trust page without redirect or sign-in, and sends every
// other GET or HEAD to the same path and query on HTTPS (308). Other
// methods get 405.
#include <string>

namespace corvance::api {
class HttpServer;
}

namespace corvance::server {

// The redirect target for a request. `host_header` may be empty (absent);
// `local_addr` is the address the connection arrived on; `target` is the
// request target as received (path and query), `path` the decoded path.
std::string redirect_location(const std::string& host_header, const std::string& local_addr,
                              int https_port, const std::string& path, const std::string& target);

// Installs the listener's routes on `svr`.
void make_http_listener_app(api::HttpServer& svr, int https_port);

// Binds 0.0.0.0:http_port (0: any free port) here, then serves on a
// background thread of its own. Returns the bound port, or `http_port` when
// it couldn't be bound: that prints one line, and the shop serves on
// without it. A failed run prints one line and ends the thread.
int start_http_listener(int https_port, int http_port);

}  // namespace corvance::server
