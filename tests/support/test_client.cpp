/*
 * Sends a test's requests to an application over a loopback socket or straight into its handler,
 * and returns the same kind of answer either way. JSON and form requests are turned into bytes and
 * then share one raw send, which picks the way and notes the outcome. The socket way starts one
 * server per application on first use and draws on a process-wide pool of idle connections. Raw
 * connections bypass that pool, for tests that write their own bytes. Servers are stopped after
 * the last test, while the pool and its I/O context stay allocated until the process ends.
 */
#include "support/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "api/auth.h"
#include "api/transport.h"
#include "support/answer_statuses.h"
#include "core/text.h"
#include "db/repository/employee_repo.h"

namespace corvance::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An application on a loopback port, started on first use and stopped once
// the last test has run (before the process's statics go: a request still
// answered then would give its turn or its connection back to them). Any
// application a client asks to reach over a socket has one.
std::mutex served_mutex;
// Callers hold served_mutex for as long as they use the map or a reference into it.
std::map<const api::App*, api::HttpServer*>& served() {
  static auto* servers = new std::map<const api::App*, api::HttpServer*>;
  return *servers;
}

api::HttpServer& served_app(const api::App& app = api::app()) {
  // Held through the whole start, so two threads asking first for the same application end up with
  // one server.
  std::lock_guard lock(served_mutex);
  // A new application gets a null entry here, filled in below. The key is its address, so the
  // application has to stay in place as long as its entry does.
  auto& s = served()[&app];
  if (!s) {
    s = new api::HttpServer(api::transport_options_from_env());
    api::attach(*s, app);
    // Port 0 lets the system pick a free port; callers learn it from port().
    s->bind("127.0.0.1", 0);
    s->start();
  }
  return *s;
}

class StopServedApps : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(served_mutex);
    for (auto& [app, server] : served()) delete server;  // stops it and waits for its threads
    // Drops the deleted pointers, so a later served_app call starts a new server instead of
    // returning one that is gone.
    served().clear();
  }
};
// Registered during static initialisation, since GoogleTest has to know an environment before the
// tests run. GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const stop_served_apps =
    ::testing::AddGlobalTestEnvironment(new StopServedApps);

// Left alive at exit, like the server: pooled sockets outlive every
// static destructor.
asio::io_context& client_io() {
  static auto* io = new asio::io_context;
  return *io;
}

struct Connection {
  tcp::socket socket{client_io()};
  // Bytes read past the end of one answer wait here for the next read, so the buffer has to travel
  // with its socket.
  beast::flat_buffer buffer;

  explicit Connection(int port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  // Binding before connecting fixes the source address the server sees, such as 127.0.0.2. A
  // socket must be open to be bound, hence the explicit open; port 0 leaves the source port to the
  // system.
  Connection(int port, const std::string& from) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
};

// Kept-alive connections between requests, shared by every client of the
// process (tests may send from several threads at once).
class ConnectionPool {
 public:
  // Hands over the connection given back last, or null when none is idle. It leaves the pool, so
  // no two threads share it. `reused` tells the caller that a failure may just mean the connection
  // went stale.
  std::unique_ptr<Connection> take(int port, bool& reused) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[port];
    reused = !idle.empty();
    if (!reused) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void give_back(int port, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    idle_[port].push_back(std::move(c));
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<std::unique_ptr<Connection>>> idle_;
};

ConnectionPool& pool() {
  static auto* p = new ConnectionPool;
  return *p;
}

// Bytes a request target may not carry as they are; '%' stays, since
// tests write encoded paths themselves.
std::string encode_target(const std::string& target) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : target) {
    // The loop variable is unsigned so that bytes from 0x80 up compare and index correctly. A
    // space (0x20) becomes %20, and the two bytes C3 A9 become %C3%A9; '?', '&' and '=' pass
    // through.
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}#").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool has(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (api::iequals(k, name)) return true;
  return false;
}

std::string request_head(const std::string& method, const std::string& target, const HeaderList& headers,
                         std::size_t body_size, int port) {
  std::string out = method + " " + encode_target(target) + " HTTP/1.1\r\n";
  // Host and the length are added only when the caller gave none, so a test can send its own
  // values, wrong ones included.
  if (!has(headers, "Host")) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  bool sized = has(headers, "Content-Length") || has(headers, "Transfer-Encoding");
  // A POST with an empty body still says Content-Length: 0, while a GET without a body says
  // nothing.
  if (!sized && (body_size > 0 || (method != "GET" && method != "HEAD" && method != "OPTIONS")))
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  out += "\r\n";
  return out;
}

// Reads one answer (a chunked body de-chunked); false when the connection
// ended before its head.
bool read_answer(Connection& c, bool head, TestResponse& out, bool& keep_alive) {
  http::response_parser<http::string_body> parser;
  // Not boost::none: this Beast compares a head's Content-Length against the
  // empty limit as if it were less, and refuses any body whose head arrives
  // on its own (as a file answer's does).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1 << 20);
  // An answer to HEAD may state a Content-Length with no body after it; without this the parser
  // would wait for those bytes.
  if (head) parser.skip(true);
  beast::error_code ec;
  http::read(c.socket, c.buffer, parser, ec);
  if (ec && !parser.is_header_done()) return false;
  // An error after the head still yields an answer, marked as cut short: for instance 40 bytes
  // where the head promised 100.
  out.cut_short = static_cast<bool>(ec);
  auto msg = parser.release();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) out.headers.add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(msg.body());
  keep_alive = !out.cut_short && msg.keep_alive();
  return true;
}

TestResponse exchange(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                      const std::string& body) {
  std::string head = request_head(method, target, headers, body.size(), port);
  // These buffers only point at `head` and `body`, which stay unchanged through both attempts.
  std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
  // A kept-alive connection the server has meanwhile closed fails before
  // any answer: the request then goes again on a new one.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::unique_ptr<Connection> c = attempt == 0 ? pool().take(port, reused) : nullptr;
    if (!c) c = std::make_unique<Connection>(port);
    beast::error_code ec;
    asio::write(c->socket, bytes, ec);
    TestResponse out;
    bool keep_alive = false;
    if (!ec && read_answer(*c, method == "HEAD", out, keep_alive)) {
      if (keep_alive) pool().give_back(port, std::move(c));
      return out;
    }
    // Only a pooled connection earns a second try. That one skips the pool and leaves `reused`
    // false, so it ends in an answer or in this throw: two attempts at most.
    if (!reused) throw std::runtime_error("no answer from the test server to " + method + " " + target);
  }
}

}  // namespace

nlohmann::ordered_json TestResponse::json() const { return nlohmann::ordered_json::parse(body); }

std::string TestResponse::detail() const {
  // Parsing without exceptions gives a discarded value for a body that isn't JSON. That is no
  // object, so the result is empty, as it is for a detail that isn't a string.
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("detail") && j["detail"].is_string()) return j["detail"];
  return {};
}

bool TestClient::over_socket() const {
  return (app_ == &api::app() || socket_) && remote_addr == "127.0.0.1" && scheme == "http";
}

TestResponse TestClient::send(const std::string& method, const std::string& path,
                              const std::optional<nlohmann::ordered_json>& body,
                              const HeaderList& headers) const {
  HeaderList h = headers;
  std::string raw;
  // A JSON null counts as no body: nothing is sent and no Content-Type is added.
  if (body && !body->is_null()) {
    raw = body->dump();
    if (!has(h, "Content-Type")) h.emplace_back("Content-Type", "application/json");
  }
  return send_raw(method, path, std::move(raw), h);
}

TestResponse TestClient::send_raw(const std::string& method, const std::string& path,
                                  std::string body, const HeaderList& headers) const {
  HeaderList h;
  // The token's header goes in front of the caller's headers and doesn't replace an Authorization
  // given among them.
  if (token_) h.emplace_back("Authorization", "Bearer " + *token_);
  h.insert(h.end(), headers.begin(), headers.end());
  if (over_socket()) {
    TestResponse out = exchange(served_app(*app_).port(), method, path, h, body);
    note_answer(*app_, method, path, out.status, out.status >= 400 ? out.detail() : "");
    return out;
  }

  api::Request req;
  req.method = method;
  req.target = path;
  api::parse_target(path, req);
  for (const auto& [k, v] : h) req.headers.add(k, v);
  req.body = std::move(body);
  req.remote_addr = remote_addr;
  req.scheme = scheme;
  api::Response res = app_->handle(req);
  if (res.file) {  // what the transport would send from the open file
    res.body.resize(res.file->size());
    std::size_t at = 0;
    // A read may return less than asked, so it repeats from `at` until the body is full, the file
    // ends or a read fails; the resize below then drops the unfilled tail.
    for (ssize_t n; at < res.body.size() &&
                    (n = ::pread(res.file->fd(), res.body.data() + at, res.body.size() - at, static_cast<off_t>(at))) > 0;)
      at += static_cast<std::size_t>(n);
    res.body.resize(at);
  }
  if (res.stream) {  // what the transport would send as it is written
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      // The call that returns false may still have written a last piece, so the piece is appended
      // before the loop ends.
      more = res.stream(piece);
      res.body += piece;
    }
  }
  TestResponse out{res.status, std::move(res.headers), std::move(res.body)};
  if (method == "HEAD") out.body.clear();  // the transport sends no body
  note_answer(*app_, method, path, out.status, out.status >= 400 ? out.detail() : "");
  return out;
}

FormPart form_field(std::string name, std::string value) { return FormPart::field(std::move(name), std::move(value)); }

FormPart form_file(std::string name, std::string filename, std::string type, std::string data) {
  FormPart p = FormPart::field(std::move(name), std::move(data));
  p.filename = std::move(filename);
  p.content_type = std::move(type);
  return p;
}

std::pair<std::string, std::string> multipart_body(const std::vector<FormPart>& parts) {
  static std::atomic<unsigned> counter{0};
  // The counter gives calls different seeds even if the random device repeats a value.
  std::mt19937_64 rng(std::random_device{}() + counter.fetch_add(1));
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
  std::string boundary = std::string("------------------------") + tag;
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // A filename that is set but empty is still written, as filename="", which differs from a
    // plain field. Names go in unescaped.
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

TestResponse TestClient::send_form(const std::string& method, const std::string& path,
                                   const std::vector<FormPart>& parts, const HeaderList& headers) const {
  auto [body, type] = multipart_body(parts);
  HeaderList h = headers;
  // The type carries the boundary used in the body, so the two have to be sent together.
  h.emplace_back("Content-Type", type);
  return send_raw(method, path, std::move(body), h);
}

int served_port() { return served_app().port(); }
int served_port(const api::App& app) { return served_app(app).port(); }

struct RawConnection::Impl {
  explicit Impl(int port) : c(port) {}
  Impl(int port, const std::string& from) : c(port, from) {}
  Connection c;
};

RawConnection::RawConnection(int port) : impl_(std::make_unique<Impl>(port)) {}
RawConnection::RawConnection(int port, const std::string& from) : impl_(std::make_unique<Impl>(port, from)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
RawConnection::~RawConnection() = default;

bool RawConnection::write(std::string_view bytes) {
  beast::error_code ec;
  asio::write(impl_->c.socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

TestResponse RawConnection::read_response(bool head_request) {
  TestResponse out;
  bool keep_alive = false;
  // Status 0 stands for a connection that ended before a whole head came.
  if (!read_answer(impl_->c, head_request, out, keep_alive)) out.status = 0;
  return out;
}

std::string RawConnection::read_to_close(bool& reset, std::size_t limit) {
  auto& c = impl_->c;
  // An earlier read_response may have buffered bytes beyond its answer; they come first and are
  // then consumed, so they aren't returned twice.
  std::string out(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
  c.buffer.consume(c.buffer.size());
  reset = false;
  char piece[16384];
  // The limit is checked between reads, so the result can exceed it by up to one piece less a
  // byte. Stopping at the limit leaves `reset` false and the connection open.
  while (out.size() < limit) {
    beast::error_code ec;
    const std::size_t n = c.socket.read_some(asio::buffer(piece), ec);
    out.append(piece, n);
    if (ec) {
      // An orderly close ends the loop too, but as end of file, which leaves `reset` false.
      reset = ec == asio::error::connection_reset;
      break;
    }
  }
  return out;
}

std::string chunked_post_with_trailer(const std::string& path, const std::string& trailer) {
  // One chunk of 2 bytes holds {}, and the 0 chunk ends the data. `trailer` must bring its own
  // line ends, as trailer_field does; the last empty line closes the request.
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
         "2\r\n{}\r\n0\r\n" + trailer + "\r\n";
}

// The field takes 7 bytes more than its value: 10 value bytes make 17, with the name, colon, space
// and line end.
std::string trailer_field(std::size_t value_bytes) { return "X-T: " + std::string(value_bytes, 't') + "\r\n"; }

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  // The second number in statm is the resident size in pages: 5000 pages of 4096 bytes give
  // 20480000. It stays 0 if the file can't be read.
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

SignedIn make_signed_in(db::EmployeeRole role, std::string first_name, std::string last_name) {
  // Distinct PINs per process, so sign-in by PIN finds exactly this one.
  static std::atomic<int> next{1000};
  // The first PIN is 1000 and the atomic counter keeps threads apart. The plain PIN is returned
  // with the employee so that a test can sign in with it.
  std::string pin = std::to_string(next.fetch_add(1));
  auto e = employee_repo::create_employee(
      {.first_name = std::move(first_name), .last_name = std::move(last_name), .pin = pin, .role = role});
  return SignedIn{e, pin, auth::make_token(e)};
}

}  // namespace corvance::testing
