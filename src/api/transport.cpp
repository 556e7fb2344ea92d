#include "api/transport.h"

#include <httplib.h>

namespace corvance::api {

void attach(httplib::Server& server, const App& app, const AttachOptions& options) {
  auto handler = [&app, https = options.https](const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    for (const auto& [k, v] : in.params) req.query.emplace_back(k, v);
    for (const auto& [k, v] : in.headers) req.headers.add(k, v);
    req.body = in.body;
    req.remote_addr = in.remote_addr;
    req.scheme = https || in.ssl ? "https" : "http";

    Response res = app.handle(req);
    out.status = res.status;
    std::string type = res.headers.get("Content-Type");
    for (const auto& [k, v] : res.headers)
      if (!iequals(k, "Content-Type")) out.set_header(k, v);
    out.set_content(std::move(res.body), type);
  };
  // Small JSON answers on keep-alive connections: without this, Nagle and
  // delayed ACKs add ~40 ms to every request.
  server.set_tcp_nodelay(true);
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace corvance::api
