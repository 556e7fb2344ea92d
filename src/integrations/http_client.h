#pragma once
// Outbound HTTP for every client of an outside service: one libcurl
// exchange per call, always with time-outs. Expected failures (no
// connection, time-out, TLS) come back in the result, never as exceptions.
#include <string>
#include <utility>
#include <vector>

namespace corvance::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the connection attempt and the whole exchange, in seconds.
  double timeout_seconds = 30;
  // HTTP basic authentication, sent only when `basic_user` is not empty.
  std::string basic_user;
  std::string basic_password;
  bool follow_redirects = false;
  // AWS Signature V4 ("aws:amz:<region>:<service>"), when not empty: the
  // request is signed with `basic_user` as the access key id and
  // `basic_password` as the secret key, instead of basic authentication.
  std::string aws_sigv4;
};

struct Response {
  bool ok = false;     // an HTTP reply came back (any status)
  int status = 0;      // 0 when no reply came
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;   // the transport's description when ok is false
};

Response send(const Request& req);

}  // namespace corvance::http
