#pragma once
// Outbound HTTP for every client of an outside service: one libcurl
// exchange per call, always bounded in size and time. Expected failures (no
// connection, time-out, TLS, a reply too large) come back in the result,
// never as exceptions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace corvance::http {

// How much and how long one exchange with a peer may take. Every request
// carries one, so no client can leave a peer unbounded; the presets below
// are the one table of what each kind of job needs.
struct Limits {
  // A reply body (or its announced length) beyond this ends the exchange.
  std::size_t max_reply_bytes = 8u << 20;  // kMostApiReply
  // The connection attempt, TLS handshake included.
  double connect_seconds = 10;
  // Fewer than `min_bytes_per_second` moving either way for this long ends
  // the exchange: a peer that stops, or that trickles to keep a wait alive.
  double stall_seconds = 30;
  long min_bytes_per_second = 1;
  // The whole exchange, however steadily the bytes move.
  double deadline_seconds = 30;
  // When above zero, once the request is all sent the reply must begin
  // within this (a peer may take an upload and never answer it).
  double reply_wait_seconds = 0;
  // When set, what reading this reply and parsing it whole hold at most
  // (reply_holds of the cap) is reserved before the exchange, through the
  // thread's HoldReplies: api_call() sets it; a client that reserves for its
  // reply itself, or streams it, leaves it unset.
  bool hold_reply = false;
};

// What an exchange's reply, read whole against `max_reply_bytes` and parsed
// whole, holds at most: the text as it grows (a block doubled up to the cap,
// the old one beside it while it is copied), its parse (a JSON document or
// XML tree, at the most a parsed text holds: 40 times it) and the copies of
// it a client keeps (an answer that echoes what the peer sent): 44 times the
// cap.
std::uint64_t reply_holds(std::size_t max_reply_bytes);

// While one lives on a thread, every exchange sent from that thread with
// `hold_reply` first gives `hold` what its reply holds (reply_holds of its
// cap) beyond the most an earlier exchange in the same scope was given: the
// exchanges of one thread come one after another, each reply dropped before
// the next. What `hold` throws (the request's budget refusing) comes out of
// send() before anything is sent. The api layer sets one around each
// request's handling, so a reply is reserved against the request's share.
class HoldReplies {
 public:
  explicit HoldReplies(std::function<void(std::uint64_t)> hold);
  ~HoldReplies();
  HoldReplies(const HoldReplies&) = delete;
  HoldReplies& operator=(const HoldReplies&) = delete;

 private:
  HoldReplies* outer_;
  std::function<void(std::uint64_t)> hold_;
  std::uint64_t held_ = 0;
  friend void hold_for_reply(std::size_t);
};
// Gives the thread's HoldReplies (if one lives) what a reply of at most
// `max_reply_bytes` holds, as send() does for an exchange with `hold_reply`.
void hold_for_reply(std::size_t max_reply_bytes);

// An API call answered with a JSON or XML record of at most
// `max_reply_bytes` (8 MB unless the client knows its answer is smaller),
// read and parsed whole, and reserved as such (`hold_reply`): the time-out
// bounds each wait and the whole exchange, and the connection attempt too
// (10 s at most).
inline constexpr std::size_t kMostApiReply = 8u << 20;
Limits api_call(double timeout_seconds = 30, std::size_t max_reply_bytes = kMostApiReply);
// A small record (a release listing, a provisioning answer): 1 MB, 30 s.
Limits small_record();
// Sending a body of `body_bytes`: as long as it keeps moving at a modest
// rate, then a short wait for the answer.
Limits upload(std::size_t body_bytes);
// A file fetched whole: up to `max_bytes`, at a minimum rate, in a bounded
// time.
Limits download(std::size_t max_bytes);

// For tests: every exchange's connect, stall and reply-wait bounds at most
// `stall_seconds`, its deadline at most `deadline_seconds` (zero: as they
// are). Reply caps are never changed.
void bound_times_for_tests(double stall_seconds, double deadline_seconds);

// Bytes read in order, a piece at a time: each call replaces `out` with the
// next piece (an empty one at the end) and answers false when the bytes
// can't all be read (gone, or changed on the way).
using NextPiece = std::function<bool(std::string& out)>;

// Bytes of a length known ahead, read from their start by a reader `open`
// gives, as often as asked: a stored photo, a scan, a request body written
// as it is sent.
struct PieceSource {
  std::uint64_t bytes = 0;
  std::function<NextPiece()> open;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When `open` is set, the body is written from here as it is sent, in
  // place of `body`, with its length as Content-Length: what the exchange
  // holds of it is one piece. A source that fails, or comes to another
  // length, ends the exchange ("body unavailable"), the peer never having
  // had the whole request; an exception its reader throws ends it too and
  // is thrown again from send().
  PieceSource body_source;
  Limits limits = api_call();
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
  // When set, the body of a final reply with a 2xx status goes here piece by
  // piece instead of into Response::body (other replies' bodies are
  // dropped); returning false ends the exchange. The reply cap still holds.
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
  // "connect timeout", "read timeout", "no answer", "TLS failure", "name
  // resolution failure", "unsupported scheme", "reply too large", "cut
  // short", "closed", "write failure", "read failure", "broken reply",
  // "body unavailable".
  std::string error_kind;
};

Response send(const Request& req);

// A failed exchange (ok false) as one sentence naming the peer, for the
// client's own result, without a closing full stop so that a client may go
// on with it: "eBay didn't answer in time", "The gold price service sent a
// reply too large to read".
std::string failure_sentence(std::string_view service, const Response& res);

}  // namespace corvance::http
