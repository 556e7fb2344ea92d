/*
 * Serves a small plain-HTTP listener on a detached thread: four fixed paths are answered from the
 * tls module, and the remaining GET and HEAD requests are redirected to HTTPS. The redirect's host
 * comes from the Host header if it passes a strict check, else from the address the connection
 * came in on. Binding happens on the caller's thread, so the port is known, or the failure logged,
 * before the function returns.
 */
#include "server/trust_listener.h"

#include <cctype>
#include <memory>
#include <thread>

#include "api/transport.h"
#include "core/log.h"
#include "core/text.h"
#include "integrations/tls/tls.h"

namespace corvance::server {

namespace {

// The throw for a file that can't be opened is caught in the listener's handler, which turns it
// into a plain 500.
api::Response send(const tls::Response& r) {
  api::Response res;
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.headers.set(k, v);
  res.set_content(r.body, r.content_type);
  if (!r.file.empty()) {
    res.file = api::FileBody::open(r.file);
    if (!res.file) throw std::runtime_error("cannot read " + r.file);
  }
  return res;
}

// name or name:port, name of ASCII letters, digits, dots and hyphens.
std::string host_from_header(const std::string& header) {
  std::string name = header;
  // The first colon splits the header, so a bracketed IPv6 address such as [::1]:80 fails the
  // digit check and the caller falls back to the local address.
  std::size_t colon = header.find(':');
  if (colon != std::string::npos) {
    std::string port = header.substr(colon + 1);
    if (port.empty()) return "";
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return "";
    name = header.substr(0, colon);
  }
  if (name.empty()) return "";
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // isalnum depends on the locale; the bound of 128 keeps the name to ASCII under any of them.
    if (!(std::isalnum(u) || c == '.' || c == '-') || u >= 128) return "";
    c = static_cast<char>(std::tolower(u));
  }
  return name;
}

std::string encode_location(const std::string& s) {
  return text::percent_encode(s, ":/%#?=@[]!$&'()*+,;");
}

}  // namespace

std::string redirect_location(const std::string& host_header, const std::string& local_addr,
                              int https_port, const std::string& path, const std::string& target) {
  std::string host = host_from_header(host_header);
  if (host.empty()) host = local_addr;
  if (host.empty()) host = "localhost";
  std::string url = "https://" + host + (https_port == 443 ? "" : ":" + std::to_string(https_port)) + path;
  std::size_t q = target.find('?');
  // The query is taken from the raw target, since `path` doesn't hold it. A lone "?" at the end is
  // dropped.
  if (q != std::string::npos && q + 1 < target.size()) url += "?" + target.substr(q + 1);
  return encode_location(url);
}

void make_http_listener_app(api::HttpServer& svr, int https_port) {
  svr.set_handler([https_port](api::Request& req) -> api::Response {
    // Tested before the paths, so a POST to /trust is refused as well.
    if (req.method != "GET" && req.method != "HEAD") {
      api::Response res = api::Response::text(405, "Method Not Allowed");
      res.headers.set("Allow", "GET, HEAD");
      return res;
    }
    try {
      if (req.path == "/api/tls/ca.crt") return send(tls::download_ca());
      if (req.path == "/api/tls/ca.mobileconfig") return send(tls::download_mobileconfig());
      if (req.path == "/api/tls/qr.svg") return send(tls::trust_qr());
      if (req.path == "/trust") return api::Response::text(200, tls::render_trust_page(), "text/html; charset=utf-8");
      api::Response res;
      res.status = 308;
      res.headers.set("Location",
                      redirect_location(req.headers.get("Host"), req.local_addr, https_port, req.path, req.target));
      return res;
    } catch (const std::exception&) {
      // The client gets a fixed text; the exception's own message is not sent.
      return api::Response::text(500, "Internal Server Error");
    }
  });
}

int start_http_listener(int https_port, int http_port) {
  // A listener of its own: its clients never hold up the HTTPS server's.
  auto svr = std::make_shared<api::HttpServer>(api::TransportOptions{.max_body_bytes = 64 * 1024, .threads = 2});
  make_http_listener_app(*svr, https_port);
  try {
    svr->bind("0.0.0.0", http_port);
  } catch (const std::exception& e) {
    log_line("http", "redirect listener failed on :" + std::to_string(http_port) + ": " + e.what());
    return http_port;
  }
  // Read after the bind, so that port 0 yields the number the system picked.
  const int bound = svr->port();
  // The thread's copy of the shared pointer keeps the server alive after this function returns, as
  // nothing joins the detached thread.
  std::thread([svr, bound] {
    try {
      svr->run();
    } catch (const std::exception& e) {
      log_line("http", "redirect listener failed on :" + std::to_string(bound) + ": " + e.what());
    }
  }).detach();
  return bound;
}

}  // namespace corvance::server
