#include "server/trust_listener.h"

#include <httplib.h>

#include <cctype>
#include <memory>
#include <thread>

#include "core/log.h"
#include "integrations/tls/tls.h"

namespace corvance::server {

namespace {

void send(httplib::Response& res, const tls::Response& r) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_content(r.body, r.content_type);
}

// name or name:port, name of ASCII letters, digits, dots and hyphens.
std::string host_from_header(const std::string& header) {
  std::string name = header;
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
    if (!(std::isalnum(u) || c == '.' || c == '-') || u >= 128) return "";
    c = static_cast<char>(std::tolower(u));
  }
  return name;
}

bool keep_in_location(unsigned char c) {
  if (std::isalnum(c) && c < 128) return true;
  static const std::string safe = "_.-~:/%#?=@[]!$&'()*+,;";
  return safe.find(static_cast<char>(c)) != std::string::npos;
}

std::string encode_location(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep_in_location(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string redirect_location(const std::string& host_header, const std::string& local_addr,
                              int https_port, const std::string& path, const std::string& target) {
  std::string host = host_from_header(host_header);
  if (host.empty()) host = local_addr;
  if (host.empty()) host = "localhost";
  std::string url = "https://" + host + (https_port == 443 ? "" : ":" + std::to_string(https_port)) + path;
  std::size_t q = target.find('?');
  if (q != std::string::npos && q + 1 < target.size()) url += "?" + target.substr(q + 1);
  return encode_location(url);
}

void make_http_listener_app(httplib::Server& svr, int https_port) {
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Method Not Allowed", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
  svr.Get("/api/tls/ca\\.crt", [](const httplib::Request&, httplib::Response& res) { send(res, tls::download_ca()); });
  svr.Get("/api/tls/ca\\.mobileconfig",
          [](const httplib::Request&, httplib::Response& res) { send(res, tls::download_mobileconfig()); });
  svr.Get("/api/tls/qr\\.svg", [](const httplib::Request&, httplib::Response& res) { send(res, tls::trust_qr()); });
  svr.Get("/trust", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(tls::render_trust_page(), "text/html; charset=utf-8");
  });
  svr.Get(".*", [https_port](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.has_header("Host") ? req.get_header_value("Host") : "";
    res.status = 308;
    res.set_header("Location", redirect_location(host, req.local_addr, https_port, req.path, req.target));
  });
}

void start_http_listener(int https_port, int http_port) {
  auto svr = std::make_shared<httplib::Server>();
  make_http_listener_app(*svr, https_port);
  std::thread([svr, http_port] {
    try {
      if (!svr->listen("0.0.0.0", http_port))
        throw std::runtime_error("could not listen on 0.0.0.0:" + std::to_string(http_port));
    } catch (const std::exception& e) {
      log_line("http", "redirect listener failed on :" + std::to_string(http_port) + ": " + e.what());
    }
  }).detach();
}

}  // namespace corvance::server
