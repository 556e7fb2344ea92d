#pragma once
// Outbound HTTP for every client of an outside service: one libcurl
// exchange per call, always with time-outs. Expected failures (no
// connection, time-out, TLS) come back in the result, never as exceptions.
#include <cstddef>
#include <functional>
#include <string_view>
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
  // TLS trust: the system's roots with host-name matching (default), no
  // verification at all, or only the PEM certificates in `ca_pem` without
  // host-name matching (a private CA whose certificates need not name the
  // address used).
  enum class Tls { standard, none, pinned_ca };
  Tls tls = Tls::standard;
  std::string ca_pem;
  // When above zero, the connection attempt gets its own bound and
  // `timeout_seconds` bounds each wait for data instead of the whole
  // exchange (a stall, not a slow large transfer, ends it).
  double connect_timeout_seconds = 0;
  // When above zero, bounds the whole exchange as well, however steadily
  // the bytes trickle in (a per-wait bound alone lets a peer sending a byte
  // now and then hold the caller indefinitely).
  double deadline_seconds = 0;
  // When above zero, a reply body larger than this ends the exchange.
  std::size_t max_response_bytes = 0;
  // When set, the body of a final reply with a 2xx status goes here piece by
  // piece instead of into Response::body (other replies' bodies are
  // dropped); returning false ends the exchange.
  std::function<bool(std::string_view)> body_sink;
  // When set, and a KeepAlive lives, the exchange may go over a connection
  // an earlier keep-alive exchange to the same address left open (and
  // leaves its own open for the next): no new TCP connection and TLS
  // handshake per call to a peer called again and again.
  bool keep_alive = false;
};

// While one lives (in any thread), keep-alive exchanges keep their
// connections open for the next; when the last one ends, the connections
// are closed. For a run of calls to one peer, such as a sync cycle.
class KeepAlive {
 public:
  KeepAlive();
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
};

struct Response {
  bool ok = false;     // an HTTP reply came back (any status)
  int status = 0;      // 0 when no reply came
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;   // the transport's description when ok is false
  // A short name of the failure's kind when ok is false: "connect failure",
  // "connect timeout", "read timeout", "TLS failure", "name resolution
  // failure", "unsupported scheme", "reply too large", "broken reply".
  std::string error_kind;
};

Response send(const Request& req);

}  // namespace corvance::http
