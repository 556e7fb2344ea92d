// The server: its listener and the accepting thread, TLS, the options read
// from the environment, starting and stopping (drain included) and
// attaching an application. Each accepted socket goes to a loop of the
// scheduler (transport_scheduler.h) as a connection (transport_connection.h).
#include "api/transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "api/transport_connection.h"
#include "api/transport_scheduler.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"

namespace corvance::api {

using namespace transport_internal;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What current browsers, phones and curl offer for TLS 1.2.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::uint64_t max_body_bytes_from_env() {
  const std::string name = "MAX_BODY_BYTES";
  std::string value = text::trim(env::get(name).value_or(""));
  if (value.empty()) return kDefaultMaxBodyBytes;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
      throw std::invalid_argument(name + " is not a whole number of bytes: '" + value + "'");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

TransportOptions transport_options_from_env() {
  TransportOptions o;
  o.max_body_bytes = max_body_bytes_from_env();
  o.max_bodies_in_flight = std::max(o.max_bodies_in_flight, o.max_body_bytes);
  return o;
}

void parse_target(std::string_view target, Request& req) {
  auto q = target.find('?');
  req.path = text::percent_decode(target.substr(0, q));
  req.query.clear();
  if (q == std::string_view::npos) return;
  req.query = text::url_encoded_pairs(target.substr(q + 1));
}

namespace {
// Set when a draining server stopped with requests still in flight.
std::atomic<bool>& cut_at_bound() {
  static std::atomic<bool> cut{false};
  return cut;
}
}  // namespace

struct HttpServer::Impl {
  explicit Impl(TransportOptions o) : options(std::move(o)) {
    const int n = std::max(1, options.threads);
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    workers = std::make_unique<Workers>(loops, options.handlers);
  }

  TransportOptions options;
  Handler handler;
  Gate gate;
  Hardening hardening;
  std::optional<ssl::context> tls;
  std::shared_ptr<Shared> shared;
  // Declared before the acceptor's context: a socket just accepted, still
  // waiting in that context, belongs to a loop that must outlive it.
  std::vector<std::unique_ptr<Loop>> loops;
  // After the loops: the requests waiting for a slot hold connections of
  // theirs.
  std::unique_ptr<Workers> workers;
  std::atomic<std::size_t> next_loop{0};
  Clock::time_point drain_until;
  std::atomic<bool> drain_asked{false};
  // Accepting has a thread of its own, so that a loop busy in a handler
  // never holds up new connections.
  asio::io_context accept_ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  // Set once the stop has done all it does: a stop asked for on another
  // thread may still be at work when run() returns, and the server is not
  // destroyed under it.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_done = false;
  int port = 0;

  // The loop for a new connection: one not inside a handler, with the
  // fewest connections; ties go round, from where the last choice left off.
  Loop& pick_loop() {
    const std::size_t n = loops.size();
    const std::size_t first = next_loop.fetch_add(1, std::memory_order_relaxed) % n;
    Loop* best = nullptr;
    long best_load = std::numeric_limits<long>::max();
    for (std::size_t i = 0; i < n; ++i) {
      Loop& l = *loops[(first + i) % n];
      long load = l.open.load(std::memory_order_relaxed);
      if (l.busy.load(std::memory_order_relaxed)) load += 1L << 20;
      if (load < best_load) {
        best = &l;
        best_load = load;
      }
    }
    return *best;
  }

  void accept() {
    acceptor->async_accept([this](error_code ec, tcp::socket accepted) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        // Out of descriptors or the like: wait a little rather than spin.
        retry.emplace(accept_ioc, std::chrono::milliseconds(50));
        retry->async_wait([this](error_code e) {
          if (!e) accept();
        });
        return;
      }
      try {
        // The loop is chosen now, when the connection is here, and the
        // socket moves to it.
        Loop& loop = pick_loop();
        const auto protocol = accepted.local_endpoint().protocol();
        const auto fd = accepted.release();
        tcp::socket socket(loop.ioc);
        error_code assigned;
        socket.assign(protocol, fd, assigned);
        if (assigned) {
          ::close(fd);
          throw std::runtime_error(assigned.message());
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // small answers on kept-alive connections
        start_connection(shared, loop, std::move(socket), tls ? &*tls : nullptr);
      } catch (const std::exception& e) {
        log_line("http", std::string("connection not started: ") + e.what());
      }
      accept();
    });
  }

  void prepare() {
    auto s = std::make_shared<Shared>();
    s->options = options;
    s->handler = handler;
    s->gate = gate;
    s->https = options.https || tls.has_value();
    s->hardening = hardening;
    process_budget().raise_to(options.max_bodies_in_flight);
    s->budget = std::make_unique<BodyBudget>(options.max_bodies_in_flight, &process_budget());
    s->workers = workers.get();
    shared = std::move(s);
  }

  // The accepting thread's loop.
  static void serve(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log_line("http", std::string("connection dropped: ") + e.what());
      } catch (...) {
        log_line("http", "connection dropped");
      }
    }
  }

  void start_loops(HttpServer& server) {
    workers->start([this, &server] {
      if (!shared->draining.load()) return false;
      int left = 0;
      for (const auto& l : loops) left += l->in_flight.load(std::memory_order_relaxed);
      if (left == 0) {
        server.stop();
      } else if (Clock::now() >= drain_until) {
        log_line("http", std::to_string(left) + " request(s) still in flight when the stop's time was up");
        cut_at_bound().store(true);
        server.stop();
      }
      return true;
    });
  }
};

namespace {
// The servers of the process that serve (between run() or start() and
// stop()), for a stop asked for by a signal.
std::mutex registry_mutex;
std::condition_variable registry_cv;
std::set<HttpServer*>& serving() {
  static auto* s = new std::set<HttpServer*>;
  return *s;
}
void enlist(HttpServer* s) {
  std::lock_guard lock(registry_mutex);
  serving().insert(s);
}
void delist(HttpServer* s) {
  {
    std::lock_guard lock(registry_mutex);
    serving().erase(s);
  }
  registry_cv.notify_all();
}
}  // namespace

HttpServer::HttpServer(TransportOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  {
    std::unique_lock lock(impl_->stop_mutex);
    impl_->stop_cv.wait(lock, [this] { return impl_->stop_done; });
  }
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->workers->join();
}

void HttpServer::set_handler(Handler handler) { impl_->handler = std::move(handler); }
void HttpServer::set_gate(Gate gate) { impl_->gate = std::move(gate); }

void HttpServer::set_hardening(Hardening hardening) { impl_->hardening = hardening; }

void HttpServer::use_tls(const std::string& cert_path, const std::string& key_path) {
  try {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // TLS 1.2 with forward secrecy and AEAD only, our order first; TLS 1.3
    // keeps OpenSSL's suites, which are all of that kind.
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), kTls12Ciphers) != 1)
      throw std::runtime_error("no usable TLS 1.2 cipher");
    ctx.use_certificate_chain_file(cert_path);
    ctx.use_private_key_file(key_path, ssl::context::pem);
    impl_->tls.emplace(std::move(ctx));
  } catch (const std::exception&) {
    throw std::runtime_error("could not load " + cert_path + " and " + key_path);
  }
}

int HttpServer::bind(const std::string& host, int port) {
  try {
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
    tcp::acceptor a(impl_->accept_ioc);
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
    impl_->port = a.local_endpoint().port();
    impl_->acceptor.emplace(std::move(a));
  } catch (const std::exception&) {
    throw std::runtime_error("could not listen on " + host + ":" + std::to_string(port));
  }
  return impl_->port;
}

void HttpServer::run() {
  if (!impl_->acceptor) throw std::runtime_error("the server is not bound to a port");
  impl_->prepare();
  enlist(this);
  asio::post(impl_->accept_ioc, [this] { impl_->accept(); });
  impl_->start_loops(*this);
  if (!impl_->stopped) Impl::serve(impl_->accept_ioc);
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->workers->join();
}

void HttpServer::start() {
  if (!impl_->acceptor) throw std::runtime_error("the server is not bound to a port");
  impl_->prepare();
  enlist(this);
  asio::post(impl_->accept_ioc, [this] { impl_->accept(); });
  impl_->start_loops(*this);
  impl_->threads.emplace_back([this] { Impl::serve(impl_->accept_ioc); });
}

void HttpServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->accept_ioc.stop();
  for (auto& l : impl_->loops) l->ioc.stop();
  impl_->workers->stop();
  delist(this);
  // Told while the lock is held: the waiter can't go on (and destroy the
  // server) before this thread has let go of everything of it.
  std::lock_guard lock(impl_->stop_mutex);
  impl_->stop_done = true;
  impl_->stop_cv.notify_all();
}

void HttpServer::drain(std::chrono::milliseconds grace) {
  if (impl_->stopped || !impl_->shared || impl_->drain_asked.exchange(true)) return;
  impl_->drain_until = Clock::now() + grace;  // read by the watcher once it sees `draining`
  impl_->shared->draining.store(true);
  // New connections are refused from now on; those already open get a 503
  // for their next request.
  asio::post(impl_->accept_ioc, [impl = impl_.get()] {
    error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
  });
  impl_->workers->wake_watcher();
}

bool HttpServer::drain_all(std::chrono::milliseconds grace) {
  std::lock_guard lock(registry_mutex);
  for (HttpServer* s : serving()) s->drain(grace);
  return !serving().empty();
}

bool HttpServer::wait_all_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(registry_mutex);
  return registry_cv.wait_for(lock, limit, [] { return serving().empty(); }) && !cut_at_bound().load();
}

int HttpServer::port() const { return impl_->port; }
bool HttpServer::https() const { return impl_->options.https || impl_->tls.has_value(); }
const TransportOptions& HttpServer::options() const { return impl_->options; }

void attach(HttpServer& server, const App& app) {
  server.set_handler([&app](Request& req) { return app.handle(req); });
  server.set_gate([&app](const Request& head) { return app.admit(head); });
  server.set_hardening(app.hardening());
}

}  // namespace corvance::api
