#pragma once
// For the transport's own sources only: the connection. It owns one
// accepted socket from the first byte to the close: reading each request
// (head, gate, body) within its limits and the body budget, handing it to
// the handler through the scheduler's slots, and writing the answer
// (whole, from a file, or as written). The server hands it the socket and
// what every connection of the server shares.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "api/app.h"
#include "api/http.h"
#include "api/transport.h"
#include "api/transport_scheduler.h"

namespace corvance::api::transport_internal {

// What request bodies hold at once, over every connection of a server, and
// within the whole process's budget (`whole`), which all of its servers
// share: the Hub's listeners take from one bound, as the shop's do.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t cap, BodyBudget* whole = nullptr) : cap_(cap), whole_(whole) {}
  // `n` more, leaving `keep` of the cap untaken.
  bool take(std::uint64_t n, std::uint64_t keep = 0) {
    const std::uint64_t own = cap_.load(std::memory_order_relaxed);
    const std::uint64_t cap = own > keep ? own - keep : 0;
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap || used > cap - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    if (whole_ && !whole_->take(n, keep)) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void give(std::uint64_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (whole_) whole_->give(n);
  }
  // The most one request may take: the smaller cap of this one and the
  // whole's.
  std::uint64_t most() const {
    const std::uint64_t own = cap_.load(std::memory_order_relaxed);
    return whole_ ? std::min(own, whole_->most()) : own;
  }
  // The cap becomes `cap` when that is larger.
  void raise_to(std::uint64_t cap) {
    std::uint64_t now = cap_.load(std::memory_order_relaxed);
    while (now < cap && !cap_.compare_exchange_weak(now, cap, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::uint64_t> cap_;
  BodyBudget* const whole_;
  std::atomic<std::uint64_t> used_{0};
};

// The process's budget: the largest of its servers' (each raises it to its
// own as it starts serving).
BodyBudget& process_budget();

// What every connection of one server shares.
struct Shared {
  TransportOptions options;
  Handler handler;
  Gate gate;
  bool https = false;
  std::unique_ptr<BodyBudget> budget;
  Workers* workers = nullptr;
  std::atomic<bool> draining{false};
};

// Starts serving `socket` (already on `loop`'s context) on that loop; over
// TLS when `tls` is given.
void start_connection(std::shared_ptr<const Shared> shared, Loop& loop, boost::asio::ip::tcp::socket socket,
                      boost::asio::ssl::context* tls);

}  // namespace corvance::api::transport_internal
