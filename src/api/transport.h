#pragma once
// The HTTP/1.1 transport: an event-driven server (Boost.Beast, kept inside
// the transport's sources: transport.cpp the server, transport_connection
// a connection, transport_body a request body as it arrives,
// transport_answer an answer as it goes out, transport_scheduler the loops
// and handler slots). Each of its loops (an io_context) is run by one
// thread at a time, and a new connection is given to the loop with the
// fewest connections that is not inside a handler; the loop reads the
// connection's requests, runs each handler where the request was read and
// writes the answer, so a quick request crosses no thread on its way. A
// handler that is still running after a couple of milliseconds (it waits on
// the database, decodes a photo, builds a report) keeps its thread, and the
// loop goes on at once on a spare thread: the handler holds up only its own
// request. Slow or idle connections wait asynchronously and hold no thread.
//
// Handlers (and head checks) run at most `handlers` at once; a request
// past that waits for one to end, up to `handler_queue_timeout`, and is
// then answered 503 with Retry-After.
//
// Answers go out whole, from an open file a piece at a time (length
// known), or as written (Response::stream): chunked, each piece written
// only once the one before has gone out, so a slow client holds one piece.
//
// Every request reaches the handler as it came: raw body bytes
// (multipart included, chunked bodies de-chunked; a form's body past 1 MiB
// in the file it was written to as it arrived, Request::body_file), the
// percent-decoded path and the query parameters in arrival order.
//
// The shop server, the trust listener and the test client all serve through
// this one piece of code.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/app.h"
#include "api/http.h"

namespace corvance::api {

// 256 MiB: room for the largest backup or import the shop uploads, small
// enough that an anonymous client cannot exhaust memory.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 256ull << 20;
// 256 MiB: the most that request bodies and their copies hold at once, by
// default; never less than the body cap. The largest bodies (a backup to
// restore) take a room of their own beside it, one at a time.
inline constexpr std::uint64_t kDefaultBodiesInFlight = 256ull << 20;

// A body's floor on its rate, its grace and its total time, by default
// (TransportOptions): a tablet on the shop's Wi-Fi, or a store's uplink,
// sends many times faster; a trickle holding a place is cut within seconds.
inline constexpr std::uint64_t kBodyMinRate = 16 * 1024;  // bytes a second
inline constexpr std::chrono::seconds kBodyGrace{10};
inline constexpr std::chrono::minutes kBodyTotalTime{5};

struct TransportOptions {
  // The scheme told to the handler when the server has no TLS of its own.
  bool https = false;
  // A larger body is refused with 413 before it is buffered.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // The whole request head of a new connection must arrive within this.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A kept-alive connection may wait this long for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  // The longest pause while a body arrives.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // Once body_grace has passed since its head was let in, a body must have
  // come at body_min_rate bytes a second on average (bytes sent, at that
  // rate, past the grace), and it must be in within body_total_time; past
  // either it is answered 408 and closed, and its place in the bodies
  // budget goes back. 0: no floor.
  std::uint64_t body_min_rate = kBodyMinRate;
  std::chrono::milliseconds body_grace{kBodyGrace};
  std::chrono::milliseconds body_total_time{kBodyTotalTime};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // What request bodies hold at once while they are received and handled,
  // over every connection: each body counts for what has arrived while it
  // arrives (one written to disk, for its read buffer alone: its disk is
  // counted on the spool's bounds, api/spool.h), and for what its handling
  // holds (Admission::body_cost) once it is whole. The process's servers
  // share the largest of theirs as well. Each is split in rooms for
  // strangers and for known senders' small and large requests, with a part
  // per person and a cap per stranger's address, beside a room of its own
  // for one request at a time (api/request_budget_pools.h). A request that
  // could never fit is refused with 413 from its head; one that finds no
  // room, with 503 and Retry-After (at once, or after a short wait:
  // transport_connection).
  std::uint64_t max_bodies_in_flight = kDefaultBodiesInFlight;
  // The loops that read requests and run their handlers; accepting has one
  // more thread, and a watcher that hands a loop held by a slow handler to
  // a spare thread another.
  int threads = 32;
  // Handlers and head checks running at once, whether they work or wait;
  // as many spare threads are started, when needed, to take over loops.
  int handlers = 48;
  // How long a request waits for a handler to end once `handlers` run,
  // before it is answered 503.
  std::chrono::milliseconds handler_queue_timeout{std::chrono::seconds(5)};
  // The listener takes only a tunnel client's connections (the Hub's relay
  // origin, on the loopback address): a request's visitor, its
  // Request::remote_addr and the address strangers are capped by, is the
  // last X-Forwarded-For entry, the one the tunnel's edge appended, when
  // that is an address. Nowhere else is the header believed by the
  // transport (auth::client_ip reads it under TRUSTED_PROXY).
  bool visitor_from_tunnel = false;
};

// MAX_BODY_BYTES, a whole number of bytes (default kDefaultMaxBodyBytes);
// throws std::invalid_argument naming the variable for any other text.
std::uint64_t max_body_bytes_from_env();
// The defaults with the body limit from the environment (and the bodies
// budget raised to it when it is larger).
TransportOptions transport_options_from_env();

// Splits a request target into the decoded path and the decoded query
// parameters ('+' is a space in the query only), keeping repeats in order.
void parse_target(std::string_view target, Request& req);

class HttpServer {
 public:
  explicit HttpServer(TransportOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Set before serving. A handler that throws answers 500.
  void set_handler(Handler handler);
  // Set before serving: run on each request's head (no body yet) on the
  // connection's loop. Its refusal is answered without reading the body; its body cap
  // lowers the server's for that request.
  void set_gate(Gate gate);
  // Set before serving: which hardening headers the transport's own
  // refusals carry (by default all, HSTS on HTTPS).
  void set_hardening(Hardening hardening);
  // Serves HTTPS with the certificate chain and key (PEM files); throws
  // std::runtime_error when they cannot be loaded.
  void use_tls(const std::string& cert_path, const std::string& key_path);
  // Binds and listens; port 0 picks a free port. Returns the bound port;
  // throws std::runtime_error when the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(), accepting connections on the calling thread.
  void run();
  // Serves on threads of its own; returns at once.
  void start();
  // Stops serving (from any thread); run() returns. Idempotent. The
  // destructor waits for a stop under way on another thread to finish.
  void stop();
  // Stops gracefully (from any thread, at once): no connection is accepted
  // any more, a request that arrives on an open connection is answered 503
  // with Connection: close, the requests in flight are answered (and their
  // connections closed after), and once none is left, or `grace` has
  // passed, the server stops as by stop().
  void drain(std::chrono::milliseconds grace);
  // drain() on every server of the process; true when there was one.
  static bool drain_all(std::chrono::milliseconds grace);
  // Until every server of the process has stopped, or `limit` has passed;
  // true when they have, none with a request still in flight.
  static bool wait_all_stopped(std::chrono::milliseconds limit);

  int port() const;
  bool https() const;
  const TransportOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands every request of `server` to `app`, which must outlive it, and
// lets the app's head check run first.
void attach(HttpServer& server, const App& app);

}  // namespace corvance::api
