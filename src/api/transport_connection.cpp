// The connection: one accepted socket from its first byte to its close.
// It reads each request (the head, the gate's answer, the body within its
// cap and the body budget: a BodyArrival, transport_body.h), runs its
// handler in a slot the scheduler gives, and writes the answer (an
// AnswerWriter, transport_answer.h); then the next request, or the close.
#include "api/transport_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/transport_answer.h"
#include "api/transport_body.h"
#include "core/log.h"
#include "core/text.h"

namespace corvance::api::transport_internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;


// Request heads larger than this are refused (431): bearer tokens and
// cookies fit many times over.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr const char* kFieldsTooLarge = "The request headers are too large.";

// After refusing a request whose body is still arriving, the rest is read
// and dropped for at most this long, so the client sees the answer instead
// of a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(5);

// How long a request waits for room in the bodies budget once its body is
// under way (reading paused) or whole (before its handler runs), asking
// again every kRoomRetry, before it is answered 503.
constexpr auto kRoomWait = std::chrono::seconds(5);
constexpr auto kRoomRetry = std::chrono::milliseconds(25);
using RequestMessage = http::request<ArrivingBody>;

// On a listener that takes only a tunnel client's connections, the visitor
// the tunnel's edge saw: the last X-Forwarded-For entry (the one the edge
// appended; those before it are the visitor's own words), when it is an
// address.
std::optional<std::string> forwarded_visitor(const RequestMessage& head) {
  std::string_view last;
  bool any = false;
  for (const auto& f : head) {
    if (!beast::iequals(f.name_string(), "x-forwarded-for")) continue;
    std::string_view v(f.value().data(), f.value().size());
    const auto comma = v.rfind(',');
    last = comma == std::string_view::npos ? v : v.substr(comma + 1);
    any = true;
  }
  if (!any) return std::nullopt;
  const std::string entry = text::trim(std::string(last));
  error_code ec;
  const auto address = asio::ip::make_address(entry, ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

Response run_handler(const Shared& shared, Request& req) {
  try {
    if (!shared.handler) return Response::error(404, "Not Found");
    return shared.handler(req);
  } catch (const std::exception& e) {
    log_line("http", std::string("handler failed: ") + e.what());
  } catch (...) {
    log_line("http", "handler failed");
  }
  return Response::error(500, "Internal Server Error");
}

// Whether the client of socket `fd` has hung up: the kernel has seen its
// FIN or its reset (so under TLS too), a look that reads nothing and never
// blocks. A pipelined request waiting to be read is no hang-up.
bool client_hung_up(int fd) {
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>>, private AnswerHost {
 public:
  template <class... Args>
  Connection(std::shared_ptr<const Shared> shared, Loop& loop, tcp::socket socket, Args&&... args)
      : shared_(std::move(shared)),
        loop_(loop),
        timer_(socket.get_executor()),
        wait_timer_(socket.get_executor()),
        stream_(std::move(socket), std::forward<Args>(args)...),
        body_(*shared_->budget),
        answer_(*this, stream_, *shared_, loop_) {
    error_code ec;
    auto remote = socket_().remote_endpoint(ec);
    if (!ec) remote_addr_ = remote.address().to_string();
    auto local = socket_().local_endpoint(ec);
    if (!ec) local_addr_ = local.address().to_string();
    loop_.open.fetch_add(1, std::memory_order_relaxed);
  }

  ~Connection() {
    body_.release();
    land();
    loop_.open.fetch_sub(1, std::memory_order_relaxed);
  }

  void start() {
    if constexpr (kTls) {
      arm(shared_->options.header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) { self->on_handshake(ec); });
    } else {
      read_head();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  tcp::socket& socket_() { return beast::get_lowest_layer(stream_); }

  // One deadline per step: when it passes, the pending operation is
  // cancelled (the socket stays open so that a 408 can still go out).
  // The timer is not set again at every step: its wait runs on and, when
  // it ends, waits again for the deadline then current. Setting or
  // cancelling it at each step would reprogram the loop's timer and queue
  // a completion for it several times a request.
  void arm(std::chrono::milliseconds after) override {
    timed_out_ = false;
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + after;
    if (!waiting_ || deadline_ < timer_.expiry()) wait_for_deadline();
  }
  void disarm() override { armed_ = false; }
  void wait_for_deadline() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = this->shared_from_this(), gen = ++wait_](error_code ec) {
      if (gen != self->wait_) return;  // replaced by a wait for an earlier deadline
      self->waiting_ = false;
      if (ec || !self->armed_) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->wait_for_deadline();
      self->timed_out_ = true;
      error_code ignored;
      self->socket_().cancel(ignored);
    });
  }

  void on_handshake(error_code ec) {
    disarm();
    if (ec) return close_now();
    read_head();
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's cap is set once the head is known (on_head), so that the
    // application's answer to the head comes before any size refusal.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->get().body().into = &body_;
    body_.clear(shared_->options.max_body_bytes);
    room_wait_ = false;
    head_bytes_ = 0;
    head_fields_ = 0;
    arm(served_ == 0 ? shared_->options.header_timeout : shared_->options.idle_timeout);
    pump();
  }

  // Feeds what is buffered to the parser and reads more while it needs
  // more, until the head (before admission) or the whole request is in.
  // Every byte parsed passes here, so each is counted, and whatever the
  // parser throws ends this request only.
  void pump() {
    if (admitted_ && !parser_->is_done() && !room_for_buffered()) return;
    error_code ec;
    try {
      while (buffer_.size() > 0 && !step_done()) {
        const bool had_head = parser_->is_header_done();
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!had_head && parser_->is_header_done()) head_bytes_ = used;
        if (ec) break;
      }
    } catch (const std::length_error&) {
      return refuse(431, kFieldsTooLarge, true);
    } catch (const std::exception&) {
      return refuse(400, "Malformed request.", true);
    }
    if (ec == http::error::need_more) ec = {};
    if (ec) {
      disarm();
      if (body_.write_failed()) return refuse_disk_failed();
      return refuse_after_read_error(ec);
    }
    if (!admitted_) {
      if (parser_->is_header_done()) {
        disarm();
        return on_head();
      }
      return read_more();
    }
    if (parser_->is_done()) {
      if (buffer_.capacity() > kHeadBuffer && buffer_.size() <= kHeadBuffer) buffer_.shrink_to_fit();
      // Trailer fields are framing: they count with the head against its
      // cap and with the body against the budget, and never reach the
      // handler (the gate did not see them).
      const std::uint64_t trailer = trailer_bytes();
      if (head_bytes_ + trailer > kHeaderLimit) return refuse(431, kFieldsTooLarge, true);
      return handler_room(trailer);
    }
    // What the parser left unconsumed is a chunk line or the trailer still
    // arriving; it is held to what is left of the head's cap.
    if (parser_->chunked() && head_bytes_ + buffer_.size() > kHeaderLimit)
      return refuse(431, kFieldsTooLarge, true);
    read_more();
  }

  bool step_done() const { return admitted_ ? parser_->is_done() : parser_->is_header_done(); }

  // One read from the socket; a body's read has the body timeout, a head's
  // the deadline armed for the whole head.
  void read_more() {
    if (admitted_) {
      // Left at the size the head needed, the buffer would take a large
      // body a few hundred bytes a read; a small body needs no more than
      // itself.
      const std::size_t piece = body_.piece();
      if (buffer_.capacity() < piece) {
        if (const auto room = body_.room_for_buffer(buffer_.capacity(), piece); room != BodyArrival::Outcome::go)
          return at_no_room(room);
        buffer_.reserve(piece);
        body_.settle(buffer_.capacity());
      }
      arm(body_wait());
    }
    const std::size_t spare = buffer_.capacity() - buffer_.size();
    const std::size_t n = std::clamp<std::size_t>(spare, 512, kBodyPiece);
    stream_.async_read_some(buffer_.prepare(n), [self = this->shared_from_this()](error_code ec, std::size_t got) {
      self->buffer_.commit(got);
      if (ec) {
        self->disarm();
        return self->refuse_after_read_error(ec);
      }
      if (self->admitted_) {
        self->body_read_ += got;
        self->disarm();
      }
      self->pump();
    });
  }

  // How long the body's next read may wait: its pause, and no later than
  // the body's total time or the moment it falls below the floor on its
  // rate (what it has sent, at the floor, past the grace).
  std::chrono::steady_clock::time_point body_due() const {
    const TransportOptions& o = shared_->options;
    auto due = body_started_ + o.body_total_time;
    if (o.body_min_rate > 0) {
      const std::uint64_t rate = o.body_min_rate;
      const auto earned = std::chrono::milliseconds(
          static_cast<long long>(std::min<std::uint64_t>(body_read_ / rate, 1ull << 40) * 1000 +
                                 body_read_ % rate * 1000 / rate));
      due = std::min(due, body_started_ + o.body_grace + earned);
    }
    return due;
  }
  std::chrono::milliseconds body_wait() {
    const auto now = std::chrono::steady_clock::now();
    const auto due = body_due();
    body_due_first_ = due < now + shared_->options.body_timeout;
    const auto wait = std::min(due, now + shared_->options.body_timeout) - now;
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(wait));
  }

  std::uint64_t trailer_bytes() const {
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (const auto& f : parser_->get())
      if (i++ >= head_fields_) n += f.name_string().size() + f.value().size() + 4;
    return n;
  }

  void on_head() {
    for (auto it = parser_->get().begin(); it != parser_->get().end(); ++it) ++head_fields_;
    visitor_addr_ = remote_addr_;
    if (shared_->options.visitor_from_tunnel)
      if (auto visitor = forwarded_visitor(parser_->get())) visitor_addr_ = std::move(*visitor);
    if (!in_flight_) {
      in_flight_ = true;
      loop_.in_flight.fetch_add(1, std::memory_order_relaxed);
    }
    if (auto fault = framing_fault(parser_->get())) return refuse(std::move(*fault), true);
    if (shared_->draining.load(std::memory_order_relaxed)) return refuse_stopping();
    if (!shared_->gate) return admitted(Admission{});
    // The connection reads nothing more until the gate has answered. The
    // gate may read the database: it runs as a handler does.
    with_slot([self = this->shared_from_this()] {
      auto head = std::make_shared<Request>();
      self->fill_head(self->parser_->get(), *head);
      auto a = std::make_shared<Admission>();
      self->blocking(
          [self, head, a] {
            try {
              *a = self->shared_->gate(*head);
            } catch (const std::exception& e) {
              log_line("http", std::string("head check failed: ") + e.what());
            } catch (...) {
              log_line("http", "head check failed");
            }
          },
          [self, a] { self->admitted(std::move(*a)); });
    });
  }

  // RFC 9112 6.3: a request's body length is known from a final chunked
  // coding or from Content-Length, never from both and never otherwise;
  // anything else might be framed differently by a proxy in front, so it is
  // refused and the connection closed.
  static std::optional<Response> framing_fault(const RequestMessage& head) {
    std::vector<std::string> codings;
    bool any = false;
    for (const auto& f : head) {
      if (f.name() != http::field::transfer_encoding) continue;
      any = true;
      std::string_view v(f.value().data(), f.value().size());
      while (!v.empty()) {
        const auto comma = v.find(',');
        std::string item = text::trim(std::string(v.substr(0, comma)));
        if (!item.empty()) codings.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (!any) return std::nullopt;
    const auto bad = [](const char* why) { return Response::error(400, why); };
    if (head.version() < 11) return bad("Transfer-Encoding is not taken in an HTTP/1.0 request.");
    if (head.count(http::field::content_length) > 0)
      return bad("A request may not carry both Transfer-Encoding and Content-Length.");
    if (codings.empty() || !beast::iequals(codings.back(), "chunked"))
      return bad("A request's Transfer-Encoding must end in chunked.");
    if (codings.size() > 1) {
      for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (beast::iequals(codings[i], "chunked")) return bad("A request may be chunked only once.");
      return Response::error(501, "The only transfer coding this server takes is chunked.");
    }
    return std::nullopt;
  }

  // `step` runs on this loop once a handler slot is this request's: at
  // once, or after waiting for another handler to end; past the queue's
  // deadline the request is answered 503 instead.
  template <class Step>
  void with_slot(Step step) {
    if (!shared_->workers->queued() && shared_->workers->try_take()) return step();
    auto ticket = std::make_shared<SlotTicket>();
    auto self = this->shared_from_this();
    ticket->grant = [self, step]() mutable {
      asio::post(self->loop_.ioc, [self, step = std::move(step)]() mutable {
        self->wait_timer_.cancel();
        step();
      });
    };
    wait_timer_.expires_after(shared_->options.handler_queue_timeout);
    wait_timer_.async_wait([self, ticket](error_code ec) {
      if (ec) return;
      int expected = SlotTicket::kWaiting;
      if (!ticket->state.compare_exchange_strong(expected, SlotTicket::kExpired)) return;
      ticket->grant = nullptr;  // it holds this connection
      self->refuse_no_worker();
    });
    shared_->workers->enqueue(std::move(ticket));
  }

  // Runs `work` (a handler or the gate, holding the slot with_slot took) on
  // this thread, then `then`: here, or posted to the loop when the loop
  // went on on another thread while `work` ran. Nothing of the connection
  // is touched by `work`.
  template <class Work, class Then>
  void blocking(Work work, Then then) {
    Workers& w = *shared_->workers;
    w.enter_handler(loop_);
    work();
    const bool here = w.leave_handler(loop_);
    w.release();
    if (here) return then();
    asio::post(loop_.ioc, std::move(then));
  }

  void admitted(Admission a) {
    const auto& head = parser_->get();
    if (a.refusal) {
      // A request without a body is over: the connection goes on to the
      // next one (pipelined requests behind it are kept).
      if (parser_->is_done()) {
        auto msg = parser_->release();
        parser_.reset();
        release_budget();
        const bool keep_alive = msg.keep_alive();
        return write(std::move(*a.refusal), msg.version() == 10 ? 10 : 11, keep_alive,
                     msg.method() == http::verb::head, false);
      }
      return refuse(std::move(*a.refusal), true);
    }
    admitted_ = true;
    // A sender the head does not make known is told apart by its address.
    const bool known = !a.sender.person.empty();
    if (!known && a.sender.address.empty()) a.sender.address = request_budget::address_key(visitor_addr_);
    body_started_ = std::chrono::steady_clock::now();
    body_read_ = buffer_.size();
    const auto declared = parser_->content_length();
    const auto fits = body_.begin(a, known, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
    if (fits != BodyArrival::Outcome::go) return refuse_for(fits);
    parser_->body_limit(body_.limit());
    // Nothing has come yet: a head that finds no room for its first read
    // is answered at once, and asks again at no cost.
    if (!parser_->is_done()) {
      const std::size_t piece = body_.piece();
      if (body_.room_for_buffer(buffer_.capacity(), piece) != BodyArrival::Outcome::go) return refuse_busy();
      if (buffer_.capacity() < piece) buffer_.reserve(piece);
      body_.settle(buffer_.capacity());
    }
    if (!parser_->is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
      arm(shared_->options.write_timeout);
      http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](error_code ec, std::size_t) {
        self->disarm();
        if (ec) return self->close_now();
        self->pump();
      });
      return;
    }
    pump();
  }

  void release_budget() { body_.release(); }

  // Room for what is buffered, taken before the parser writes it into the
  // body; false when the connection waits for room (or was answered).
  bool room_for_buffered() {
    const auto room = body_.room_for(buffer_.size(), buffer_.capacity());
    if (room == BodyArrival::Outcome::go) return true;
    at_no_room(room);
    return false;
  }

  // A body under way that finds no room: a sender at its part of the room
  // is answered 503 at once, giving back what it held (only its own
  // requests hold that part, and they may be waiting the same way); a full
  // room (other senders' requests, on their way to their handlers) is
  // waited for with reading paused; one that could never fit, 413.
  void at_no_room(BodyArrival::Outcome room) {
    if (room == BodyArrival::Outcome::room_full) return wait_for_room(false);
    refuse_for(room);
  }

  // The body is whole: what its handler builds beside it is taken before
  // the handler runs (`extra`: its trailer's fields).
  void handler_room(std::uint64_t extra) {
    const auto room = body_.room_to_handle(extra);
    if (room == BodyArrival::Outcome::room_full) return wait_for_room(true);
    if (room != BodyArrival::Outcome::go) return refuse_for(room);
    room_wait_ = false;
    dispatch_request();
  }

  // Reading paused (or the handler held back) until the budget has room,
  // asked again every kRoomRetry, for kRoomWait at most; then 503. The
  // pause is the server's: the body's floor and total time leave it out.
  void wait_for_room(bool whole) {
    const auto now = std::chrono::steady_clock::now();
    if (!room_wait_) {
      room_wait_ = true;
      room_wait_since_ = now;
    }
    if (now - room_wait_since_ >= kRoomWait) {
      room_wait_ = false;
      return refuse_busy();
    }
    disarm();
    wait_timer_.expires_after(kRoomRetry);
    wait_timer_.async_wait([self = this->shared_from_this(), whole, paused = now](error_code ec) {
      if (ec || !self->admitted_ || !self->parser_) return;
      self->body_started_ += std::chrono::steady_clock::now() - paused;
      if (whole) return self->handler_room(self->trailer_bytes());
      self->pump();
    });
  }

  // Only the head's fields: a trailer may not add headers the gate never saw.
  void fill_head(const RequestMessage& msg, Request& req) const {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    parse_target(req.target, req);
    std::size_t i = 0;
    for (const auto& f : msg) {
      if (admitted_ && i++ >= head_fields_) break;
      req.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    req.remote_addr = visitor_addr_;
    req.local_addr = local_addr_;
    req.scheme = shared_->https ? "https" : "http";
  }

  void refuse_too_large() {
    refuse(413, "The request body is larger than the server accepts (" + std::to_string(body_.limit()) + " bytes).",
           true);
  }
  // A body that could never be held, however long it waited: past what
  // one request of its sender may hold.
  void refuse_past_share() {
    refuse(413, "The request body is larger than one request may hold here (" + std::to_string(body_.most()) +
                    " bytes with what its handling holds).",
           true);
  }
  // A body that could never fit, or finds no room it may wait for.
  void refuse_for(BodyArrival::Outcome room) {
    using Outcome = BodyArrival::Outcome;
    switch (room) {
      case Outcome::past_cap: return refuse_too_large();
      case Outcome::past_share: return refuse_past_share();
      case Outcome::past_disk:
        return refuse(413,
                      "The request body is larger than one person's uploads may take on disk here (" +
                          std::to_string(body_.disk_most()) + " bytes).",
                      true);
      case Outcome::disk_share_taken: return refuse_disk_busy(spool::BODY_SHARE_BUSY);
      case Outcome::disk_full: return refuse_disk_busy(spool::BODY_BUSY);
      case Outcome::disk_failed: return refuse_disk_failed();
      default: return refuse_busy();
    }
  }
  void refuse_disk_busy(const char* why) {
    Response res = Response::error(503, why);
    res.headers.set("Retry-After", std::to_string(spool::RETRY_AFTER_SECONDS));
    refuse(std::move(res), true);
  }
  // The body's file could not be made or written: a full disk is told as
  // such, anything else as a server too busy for it.
  void refuse_disk_failed() {
    if (!body_.disk_was_full()) return refuse_busy();
    refuse(507, "The server's disk is full, so a file could not be written. Free some space on it, then try again.",
           true);
  }
  void refuse_no_worker() {
    Response res = Response::error(503, "The server is busy with other requests. Try again in a moment.");
    res.headers.set("Retry-After", "5");
    refuse(std::move(res), true);
  }
  void refuse_stopping() {
    Response res = Response::error(503, "The server is stopping. Try again in a moment.");
    res.headers.set("Retry-After", "10");
    refuse(std::move(res), true);
  }
  void refuse_busy() {
    release_budget();
    Response res = Response::error(503, "The server is receiving too much at once. Try again in a moment.");
    res.headers.set("Retry-After", "5");
    refuse(std::move(res), true);
  }

  void refuse_after_read_error(error_code ec) {
    bool started = parser_ && (parser_->got_some() || buffer_.size() > 0);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
      return close_now();
    if (ec == asio::error::operation_aborted) {
      if (!timed_out_ || !started) return close_now();
      // Cut for its rate or its total time: its place goes back at once.
      if (admitted_ && body_due_first_)
        return refuse(408, "The request body arrived too slowly.", false);
      return refuse(408, "The request did not arrive in time.", false);
    }
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec == http::error::header_limit) return refuse(431, kFieldsTooLarge, true);
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) return refuse(400, "Malformed request.", true);
    close_now();  // the socket failed
  }

  // An answer of the transport's own; the connection closes after it.
  void refuse(int status, const std::string& detail, bool drain) { refuse(Response::error(status, detail), drain); }
  void refuse(Response res, bool drain) {
    admitted_ = false;
    // Whatever part of the body was read is dropped now, not at the close.
    body_.drop();
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    if (version != 10) version = 11;
    add_hardening_headers(res.headers, shared_->https, shared_->hardening);
    write(std::move(res), version, false, false, drain);
  }

  // What a handler needs and gives back, kept apart from the connection
  // while the handler may run on a thread that has left the loop.
  struct Job {
    Request req;
    Response res;
    bool keep_alive = false;
    bool head = false;
    unsigned version = 11;
  };

  void dispatch_request() {
    auto msg = parser_->release();
    parser_.reset();
    auto job = std::make_shared<Job>();
    job->keep_alive = msg.keep_alive();
    job->version = msg.version() == 10 ? 10 : 11;
    job->head = msg.method() == http::verb::head;
    fill_head(msg, job->req);
    admitted_ = false;
    if (!body_.hand_over(job->req)) return refuse(500, "Internal Server Error", false);
    // The handler runs while this connection waits for it, and nothing
    // else touches the reservation meanwhile.
    job->req.reserve_more = [this](std::uint64_t n) { return body_.reserve(n); };
    // The socket stays open while its handler runs (nothing reads or
    // writes it meanwhile).
    job->req.client_gone = [fd = socket_().native_handle()] { return client_hung_up(fd); };
    with_slot([self = this->shared_from_this(), job] {
      self->blocking([self, job] { job->res = run_handler(*self->shared_, job->req); },
                     [self, job] { self->answer(*job); });
    });
  }

  void answer(Job& job) {
    const auto delay = job.req.answer_after;
    job.req = Request{};  // the body may be large
    // What the request held was counted until the handler was done with it
    // and its body was let go.
    release_budget();
    if (delay.count() <= 0) return write(std::move(job.res), job.version, job.keep_alive, job.head, false);
    // Held back on a timer: the thread is free for other requests.
    wait_timer_.expires_after(delay);
    wait_timer_.async_wait([self = this->shared_from_this(), job = std::move(job)](error_code) mutable {
      self->write(std::move(job.res), job.version, job.keep_alive, job.head, false);
    });
  }

  // Every answer goes out here, the transport's own and the handlers'.
  void write(Response res, unsigned version, bool keep_alive, bool head, bool drain) {
    // A server that is stopping closes each connection after its answer.
    if (shared_->draining.load(std::memory_order_relaxed)) keep_alive = false;
    answer_.write(std::move(res), version, keep_alive, head, drain);
  }

  // An answer that ends before its end (its writer failed, its client was
  // too slow or stopped, the socket failed): a reset, never an orderly
  // close, and so no last chunk either. Over HTTP/1.0, or where the close
  // marks the end, an orderly close would make what the client got look
  // whole; over TLS a reset is no close_notify.
  void cut() override {
    error_code ignored;
    socket_().set_option(asio::socket_base::linger(true, 0), ignored);
    close_now();
  }

  // The answer has gone out whole.
  void sent(bool keep_alive, bool drain) override {
    land();
    ++served_;
    if (keep_alive) return read_head();
    if (drain) return linger();
    close_gracefully();
  }
  std::shared_ptr<void> keep() override { return this->shared_from_this(); }
  const std::string& peer() const override { return remote_addr_; }

  // Half-closes and drops what the client still sends, within a bound.
  void linger() {
    if constexpr (!kTls) {
      error_code ignored;
      socket_().shutdown(tcp::socket::shutdown_send, ignored);
    }
    linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
    drain_more();
  }
  void drain_more() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_until_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return close_now();
    arm(left);
    stream_.async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->disarm();
      if (ec) return self->close_now();
      self->drain_more();
    });
  }

  void close_gracefully() {
    if constexpr (kTls) {
      arm(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {
        self->disarm();
        self->close_now();
      });
    } else {
      error_code ignored;
      socket_().shutdown(tcp::socket::shutdown_send, ignored);
      close_now();
    }
  }

  // The request in flight is over (answered, or its connection gone).
  void land() {
    if (!in_flight_) return;
    in_flight_ = false;
    loop_.in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

  void close_now() {
    // What the answer held (its place, its file, a database snapshot) goes
    // now, not when the last completion lets the connection go.
    answer_.reset();
    body_.let_go();
    land();
    disarm();
    timer_.cancel();  // its wait holds the connection
    error_code ignored;
    socket_().close(ignored);
  }

  std::shared_ptr<const Shared> shared_;
  Loop& loop_;
  asio::steady_timer timer_;
  // A wait for a handler slot, or an answer held back.
  asio::steady_timer wait_timer_;
  Stream stream_;
  // The current request's body as it arrives, and its place in the bodies
  // budget until its handler is done.
  BodyArrival body_;
  // The current answer as it goes out.
  AnswerWriter<Stream> answer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<ArrivingBody>> parser_;
  // The socket's peer; the current request's visitor (the peer, or on a
  // tunnel's listener the address its edge forwarded).
  std::string remote_addr_, local_addr_, visitor_addr_;
  // Since when the current request has waited for room in the budget.
  bool room_wait_ = false;
  std::chrono::steady_clock::time_point room_wait_since_;
  bool timed_out_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false, waiting_ = false;
  std::uint64_t wait_ = 0;
  std::size_t served_ = 0;
  // Set once the gate has let the current request's body in; when, and
  // how much of it has come since.
  bool admitted_ = false;
  std::chrono::steady_clock::time_point body_started_;
  std::uint64_t body_read_ = 0;
  // Whether the body's read was armed for its rate or total time rather
  // than for its pause.
  bool body_due_first_ = false;
  bool in_flight_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t head_fields_ = 0;
  std::chrono::steady_clock::time_point linger_until_;
  std::array<char, 16 * 1024> scratch_{};
};

}  // namespace

void start_connection(std::shared_ptr<const Shared> shared, Loop& loop, tcp::socket socket, ssl::context* tls) {
  if (tls) {
    auto c = std::make_shared<Connection<ssl::stream<tcp::socket>>>(std::move(shared), loop, std::move(socket), *tls);
    asio::post(loop.ioc, [c] { c->start(); });
  } else {
    auto c = std::make_shared<Connection<tcp::socket>>(std::move(shared), loop, std::move(socket));
    asio::post(loop.ioc, [c] { c->start(); });
  }
}

}  // namespace corvance::api::transport_internal
