#pragma once
// For the transport's own sources only: the connection. It owns one
// accepted socket from the first byte to the close: reading each request
// (head, gate, body) within its limits and the body's floor on its rate
// (the body itself and its place in the bodies budget are a BodyArrival's,
// transport_body.h), handing it to the handler through the scheduler's
// slots, and writing the answer (whole, from a file, or as written). The
// server hands it the socket and what every connection of the server
// shares.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/app.h"
#include "api/http.h"
#include "api/request_budget_pools.h"
#include "api/transport.h"
#include "api/transport_scheduler.h"

namespace corvance::api::transport_internal {

// What request bodies hold at once, over every connection of a server,
// within the process's budget (request_budget::process_budget()), which all
// of its servers share: the Hub's listeners take from one bound, as the
// shop's do.
using request_budget::BodyBudget;
using request_budget::process_budget;

// What every connection of one server shares.
struct Shared {
  TransportOptions options;
  Handler handler;
  Gate gate;
  bool https = false;
  Hardening hardening;
  std::unique_ptr<BodyBudget> budget;
  Workers* workers = nullptr;
  std::atomic<bool> draining{false};
};

// Starts serving `socket` (already on `loop`'s context) on that loop; over
// TLS when `tls` is given.
void start_connection(std::shared_ptr<const Shared> shared, Loop& loop, boost::asio::ip::tcp::socket socket,
                      boost::asio::ssl::context* tls);

}  // namespace corvance::api::transport_internal
