#include "api/transport.h"

#include <httplib.h>

namespace corvance::api {

namespace {

// httplib takes a multipart body apart into `files` and leaves the body
// empty; the application reads forms from the body itself, so it is put
// back together here (same parts, a boundary none of them contains).
std::string rebuild_multipart(const httplib::Request& in, std::string& content_type) {
  std::string boundary = "corvance-form-boundary";
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto& [name, part] : in.files)
      if (part.content.find(boundary) != std::string::npos) clash = true;
    if (clash) boundary += "-x";
  }
  auto quoted = [](std::string v) {
    std::string out;
    for (char c : v) {
      if (c == '"') out += "%22";
      else if (c != '\r' && c != '\n') out += c;
    }
    return "\"" + out + "\"";
  };
  std::string body;
  for (const auto& [name, part] : in.files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
    if (!part.filename.empty()) body += "; filename=" + quoted(part.filename);
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  content_type = "multipart/form-data; boundary=" + boundary;
  return body + "--" + boundary + "--\r\n";
}

}  // namespace

void attach(httplib::Server& server, const App& app, const AttachOptions& options) {
  auto handler = [&app, https = options.https](const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    for (const auto& [k, v] : in.params) req.query.emplace_back(k, v);
    if (in.body.empty() && in.is_multipart_form_data()) {
      std::string type;
      req.body = rebuild_multipart(in, type);
      for (const auto& [k, v] : in.headers)
        if (!iequals(k, "Content-Type")) req.headers.add(k, v);
      req.headers.add("Content-Type", type);
    } else {
      for (const auto& [k, v] : in.headers) req.headers.add(k, v);
      req.body = in.body;
    }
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
