// The HTTP transport on real sockets: requests reach the handler exactly as
// sent, the transport's own refusals are JSON, and slow or broken clients
// cost no worker.
#include "api/transport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/spool.h"
#include "integrations/tls/tls_cert.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"
#include "support/framing_cases.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using Json = nlohmann::ordered_json;
using testing::FormPart;
using testing::RawConnection;
using testing::TestClient;
using testing::TestResponse;

// Bytes that break naive form parsing: CR/LF, NUL, and lines that look
// like a boundary.
std::string awkward_bytes() {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b += std::string("\0\0\r\n", 4);
  b += "\r\n------------------------0123456789abcdef\r\n";
  b += "--\r\n\r\n";
  for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
  b += "\r\n--";
  return b;
}

// A gate that makes known the sender an X-Sender header names (any
// client may claim any: for these tests alone); without it, a stranger.
api::Admission sender_named(const api::Request& head) {
  api::Admission a;
  if (const std::string* who = head.headers.find("x-sender")) a.sender = api::request_budget::known_sender(*who);
  return a;
}

// A server of its own whose handler records the request it was given.
class EchoServer {
 public:
  explicit EchoServer(api::TransportOptions options = {}, api::Gate gate = nullptr) : server_(options) {
    if (gate) server_.set_gate(std::move(gate));
    server_.set_handler([this](api::Request& req) {
      {
        std::lock_guard lock(mutex_);
        last_ = req;
      }
      return api::Response::text(200, "seen " + std::to_string(req.body.size()));
    });
    port_ = server_.bind("127.0.0.1", 0);
    server_.start();
  }
  int port() const { return port_; }
  api::Request last() {
    std::lock_guard lock(mutex_);
    return last_.value_or(api::Request{});
  }

 private:
  api::HttpServer server_;
  int port_ = 0;
  std::mutex mutex_;
  std::optional<api::Request> last_;
};

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(Transport, HandsTheRequestOverAsSent) {
  EchoServer echo;
  struct Case {
    const char* name;
    std::string raw;
    std::string method, path;
    Query query;
    std::string body;
  };
  const std::string blob = awkward_bytes();
  const std::vector<Case> cases = {
      {"percent-encoded path", "GET /api/caf%C3%A9/a%20b%2Fc HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
       "/api/caf\xC3\xA9/a b/c", {}, ""},
      {"repeated query keys keep their order", "GET /q?b=2&a=1&b=3&flag&x=a+b%2B HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
       "/q", {{"b", "2"}, {"a", "1"}, {"b", "3"}, {"flag", ""}, {"x", "a b+"}}, ""},
      {"binary body byte for byte",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(blob.size()) + "\r\n\r\n" + blob,
       "POST", "/up", {}, blob},
      {"chunked body de-chunked",
       "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
       "PUT", "/c", {}, "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(echo.port());
    ASSERT_TRUE(conn.write(c.raw));
    TestResponse r = conn.read_response();
    ASSERT_EQ(r.status, 200) << r.body;
    api::Request seen = echo.last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.query, c.query);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.remote_addr, "127.0.0.1");
    EXPECT_EQ(seen.scheme, "http");
  }
}

TEST(Transport, MultipartBodyArrivesWhole) {
  EchoServer echo;
  auto [body, type] = testing::multipart_body(
      {testing::form_field("note", "x"),
       testing::form_file("file", "id.png", "image/png", awkward_bytes())});
  RawConnection conn(echo.port());
  ASSERT_TRUE(conn.write("POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_EQ(conn.read_response().status, 200);
  api::Request seen = echo.last();
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.headers.get("Content-Type"), type);
  api::Form form(seen);
  ASSERT_EQ(form.parts().size(), 2u);
  EXPECT_EQ(form.bytes(form.parts()[1]), awkward_bytes());
}

// The transport's own refusals: JSON detail, and the connection closes.
TEST(Transport, RefusalsAreJsonAndTheServerKeepsServing) {
  EchoServer echo({.max_body_bytes = 1024, .header_timeout = std::chrono::milliseconds(300)});
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"declared body over the limit",
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'), 413},
      {"chunked body over the limit",
       "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
           "\r\n400\r\n" + std::string(1024, 'x') + "\r\n0\r\n\r\n",
       413},
      {"over-size head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"head never finished", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(echo.port());
    conn.write(c.raw);
    TestResponse r = conn.read_response();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.detail().empty()) << r.body;
    EXPECT_EQ(conn.read_response().status, 0) << "closed after a refusal";

    RawConnection next(echo.port());
    ASSERT_TRUE(next.write("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(next.read_response().status, 200);
  }
}

// Connections that stall mid-request or sit idle hold no worker: with one
// worker, a request on a fresh connection is answered while they wait,
// and they are still served when they finish.
TEST(Transport, StalledConnectionsHoldNoWorker) {
  EchoServer echo({.header_timeout = std::chrono::minutes(5),
                   .idle_timeout = std::chrono::minutes(5),
                   .body_timeout = std::chrono::minutes(5),
                   .threads = 1});
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(echo.port()));
    stalled.back()->write(i % 2 ? "GET /slow HTTP/1.1\r\nHo" : "POST /slow HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
  }
  RawConnection idle(echo.port());
  ASSERT_TRUE(idle.write("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.read_response().status, 200);

  RawConnection fresh(echo.port());
  ASSERT_TRUE(fresh.write("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(fresh.read_response().status, 200);
  EXPECT_EQ(echo.last().path, "/fresh");

  for (std::size_t i = 0; i < stalled.size(); ++i) {
    stalled[i]->write(i % 2 ? "st: x\r\n\r\n" : "cd");
    EXPECT_EQ(stalled[i]->read_response().status, 200) << i;
  }
  ASSERT_TRUE(idle.write("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.read_response().status, 200);
}

// A handler that blocks (a long report, say) holds up no connection that
// arrives while it runs: new connections go to a loop not inside a handler.
TEST(Transport, ABlockedHandlerHoldsUpNoNewConnection) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  api::HttpServer server({.threads = 2});
  server.set_handler([&](api::Request& req) {
    if (req.path == "/block") {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return api::Response::text(200, "ok");
  });
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  struct Release {  // before the server stops, even when a check fails
    std::mutex& m;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      {
        std::lock_guard lock(m);
        released = true;
      }
      cv.notify_all();
    }
  } release{m, cv, released};

  RawConnection blocked(port);
  ASSERT_TRUE(blocked.write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  for (int i = 0; i < 4; ++i) {
    RawConnection other(port);
    ASSERT_TRUE(other.write("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(other.read_response().status, 200) << i;
  }
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(blocked.read_response().status, 200);
}

TEST(Transport, ExpectContinueGetsTheGoAheadOrTheRefusal) {
  EchoServer echo({.max_body_bytes = 10});
  RawConnection ok(echo.port());
  ASSERT_TRUE(ok.write("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(ok.read_response().status, 100);
  ASSERT_TRUE(ok.write("abc"));
  EXPECT_EQ(ok.read_response().status, 200);
  EXPECT_EQ(echo.last().body, "abc");

  RawConnection big(echo.port());
  ASSERT_TRUE(big.write("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n"));
  EXPECT_EQ(big.read_response().status, 413) << "refused before the body is sent";
}

// ---- the shop's application behind the same transport

class AppOverSocket : public testing::ShopDbTest {};

TEST_F(AppOverSocket, HeadAnswersWithoutABody) {
  TestClient c;
  auto who = testing::sign_in(c, db::EmployeeRole::manager);
  TestResponse get = c.get("/api/employees/me");
  ASSERT_EQ(get.status, 200) << get.body;
  // On one kept-alive connection: a stray HEAD body would garble the GET.
  const std::string auth = "Authorization: Bearer " + who.token + "\r\n";
  RawConnection conn;
  ASSERT_TRUE(conn.write("HEAD /api/employees/me HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
                         "GET /api/employees/me HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  TestResponse head = conn.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  TestResponse after = conn.read_response();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, get.body);
  EXPECT_EQ(c.get("/api/employees/m%65").status, 200) << "the path is decoded before routing";
}

// Sign-in without a token: hostile bodies get a 4xx and the process lives.
TEST_F(AppOverSocket, HostileSignInBodiesAreRefused) {
  const std::string path = "/api/employees/authenticate";
  const testing::HeaderList json = {{"Content-Type", "application/json"}};
  TestClient c;
  TestResponse nested = c.send_raw("POST", path, std::string(200000, '['), json);
  EXPECT_GE(nested.status, 400) << nested.body.substr(0, 200);
  EXPECT_LT(nested.status, 500) << nested.body.substr(0, 200);
  EXPECT_LT(nested.body.size(), 4096u) << "no echo of the whole body";
  TestResponse huge_number = c.send_raw("POST", path, R"({"pin": 1e309})", json);
  EXPECT_GE(huge_number.status, 400) << huge_number.body;

  // 300 MB, streamed: refused at the limit, never buffered.
  const std::uint64_t total = 300ull << 20;
  RawConnection conn;
  ASSERT_TRUE(conn.write("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(total) + "\r\n\r\n"));
  const std::string piece(1 << 20, ' ');
  for (std::uint64_t sent = 0; sent < total && conn.write(piece); sent += piece.size()) {
  }
  TestResponse big = conn.read_response();
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.detail().find("larger than the server accepts"), std::string::npos) << big.body;

  EXPECT_EQ(c.get("/api/health").status, 200);
}

// Each upload route with a curl-style form whose file holds CR/LF, NUL and
// boundary-like lines: the route sees the file as sent.
class UploadsOverSocket : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    testing::sign_in(client, db::EmployeeRole::admin);
  }
  FormPart image(const std::string& field = "file") const {
    return testing::form_file(field, "scan.png", "image/png", awkward_bytes());
  }
  TestClient client;
};

TEST_F(UploadsOverSocket, DocumentCaptureAndCustomerWithId) {
  auto customer = testing::committed(db::Customer{.first_name = "Ada", .last_name = "Lovelace"});
  TestResponse doc = client.post_form("/api/customers/" + std::to_string(customer.id) + "/documents",
                                      {image(), testing::form_field("doc_type", "id_front")});
  ASSERT_EQ(doc.status, 200) << doc.body;
  TestResponse stored = client.get("/api/documents/" + std::to_string(doc.json()["id"].get<long long>()) + "/image");
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, awkward_bytes());

  TestResponse made = client.post_form(
      "/api/customers/with-id",
      {testing::form_field("first_name", "Grace"), testing::form_field("last_name", "Hopper"), image()});
  ASSERT_EQ(made.status, 200) << made.body;
  TestResponse docs =
      client.get("/api/customers/" + std::to_string(made.json()["id"].get<long long>()) + "/documents");
  ASSERT_EQ(docs.status, 200) << docs.body;
  ASSERT_EQ(docs.json().size(), 1u);
  EXPECT_EQ(client.get("/api/documents/" + std::to_string(docs.json()[0]["id"].get<long long>()) + "/image").body,
            awkward_bytes());
}

TEST_F(UploadsOverSocket, ItemPhotos) {
  auto item = testing::committed(db::Item{.description = "Gold ring"});
  TestResponse r = client.post_form("/api/items/" + std::to_string(item.id) + "/photos", {image("files")});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["byte_size"], awkward_bytes().size());
  TestResponse stored =
      client.get("/api/items/photos/" + std::to_string(r.json()[0]["id"].get<long long>()) + "/image");
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, awkward_bytes());
}

// The file reaches the route (no "Field required"): the scan finds no
// barcode in it, and the restores find no backup in it.
TEST_F(UploadsOverSocket, ScanAndRestoresReadTheFile) {
  TestResponse scan = client.post_form("/api/customers/scan-barcode-image", {image()});
  EXPECT_EQ(scan.status, 422);
  EXPECT_NE(scan.detail().find("No barcode found"), std::string::npos) << scan.body;

  FormPart backup = testing::form_file("file", "shop.sql", "application/octet-stream", awkward_bytes());
  TestResponse check = client.post_form("/api/backups/upload-restore", {backup, testing::form_field("confirm", "false")});
  EXPECT_LT(check.status, 500) << check.body;
  EXPECT_EQ(check.body.find("Field required"), std::string::npos) << check.body;

  {
    db::Session s;
    testing::truncate_tables(s, "employees");
    s.commit();
  }
  TestClient first_run;
  TestResponse restore = first_run.post_form("/api/settings/first-run-restore", {backup});
  EXPECT_LT(restore.status, 500) << restore.body;
  EXPECT_EQ(restore.body.find("Field required"), std::string::npos) << restore.body;
  EXPECT_FALSE(restore.json().value("restored", false)) << restore.body;
}

// The routes that take the room of its own (a backup to restore, an import)
// are an admin's: another employee's head is refused with 403 before it
// can hold the room, an admin's is let in, and a second admin's waits for
// none: 503 while the first holds it.
TEST_F(UploadsOverSocket, TheRoomOfItsOwnIsAnAdminsOneAtATime) {
  const auto clerk = testing::make_signed_in(db::EmployeeRole::associate);
  const auto admin = testing::make_signed_in(db::EmployeeRole::admin);
  const auto other_admin = testing::make_signed_in(db::EmployeeRole::admin);
  auto head = [](const char* path, const std::string& token) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\nContent-Length: 40000000\r\n\r\n";
  };
  for (const char* path : {"/api/backups/upload-restore", "/api/migration/import"}) {
    SCOPED_TRACE(path);
    RawConnection refused;
    ASSERT_TRUE(refused.write(head(path, clerk.token)));
    TestResponse r = refused.read_response();
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.detail(), "Admin access required");
  }
  RawConnection first;
  ASSERT_TRUE(first.write(head("/api/backups/upload-restore", admin.token)));
  EXPECT_EQ(first.read_response().status, 100);
  RawConnection second;
  ASSERT_TRUE(second.write(head("/api/backups/upload-restore", other_admin.token)));
  TestResponse busy = second.read_response();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "5");
}

}  // namespace
}  // namespace corvance

namespace corvance {
namespace {

// The heads of requests that wait for the go-ahead, each on a connection
// of its own that is kept: each answer is 100 (the place is held) or the
// transport's refusal.
class Heads {
 public:
  explicit Heads(int port) : port_(port) {}
  int send(const std::string& from, const std::string& head) {
    held_.push_back(std::make_unique<RawConnection>(port_, from));
    if (!held_.back()->write(head)) return 0;
    last_ = held_.back()->read_response();
    return last_.status;
  }
  RawConnection& last_connection() { return *held_.back(); }
  const TestResponse& last() const { return last_; }
  void close_all() { held_.clear(); }

 private:
  int port_;
  std::vector<std::unique_ptr<RawConnection>> held_;
  TestResponse last_;
};

std::string waiting_post(std::size_t length, const std::string& who, const std::string& more = "") {
  return "POST /up HTTP/1.1\r\nHost: x\r\n" + (who.empty() ? "" : "X-Sender: " + who + "\r\n") + more +
         "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The figures of a 16 MiB budget, which the tests below fill: strangers 1
// MiB (224 KiB an address), small requests 2 MiB (a person 458,752 bytes),
// large requests 13 MiB (a person 2,981,888 bytes). A body arriving holds
// what has come and its read buffer; one under 1 MiB, as it grows, also
// the block it is copied from (300 KiB holds 556 KiB and its buffer).
constexpr std::uint64_t kBudget = 16 << 20;
constexpr std::size_t kLarge = 1536 << 10;
// Two copies of a body of this size fill most of a person's part of the
// large room (2.4 MB), or of the small one (390 KB).
const std::string kTwoCopies = "X-Copies: 2\r\n";
constexpr std::size_t kFillsLargePart = 800'000, kFillsSmallPart = 130'000;

// A server whose handler, for a request carrying X-Block, waits until
// release() (10 s at most), so that what the request holds stays held; it
// counts the requests it has begun. X-More asks the handler to hold that
// much more beside the body.
class HoldingServer {
 public:
  explicit HoldingServer(api::TransportOptions options, api::Gate gate) : server_(options) {
    server_.set_gate(std::move(gate));
    server_.set_handler([this](api::Request& req) {
      begun_.fetch_add(1);
      const std::string more = req.headers.get("x-more");
      // X-More-First: held before the wait rather than after it.
      std::optional<bool> given;
      if (!more.empty() && !req.headers.get("x-more-first").empty())
        given = api::try_hold_more(req, std::stoull(more));
      if (!req.headers.get("x-block").empty()) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      }
      if (!more.empty()) {
        if (!given) given = api::try_hold_more(req, std::stoull(more));
        return api::Response::text(200, *given ? "given" : "refused");
      }
      return api::Response::text(200, "seen " + std::to_string(req.body.size()));
    });
    port_ = server_.bind("127.0.0.1", 0);
    server_.start();
  }
  ~HoldingServer() { release(); }
  int port() const { return port_; }
  int begun() const { return begun_.load(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Blocked requests of `bytes` from each of `people` (with `more` header
  // lines), once all have begun.
  void hold(const std::vector<std::string>& people, std::size_t bytes, const std::string& more = "") {
    const int before = begun();
    for (const auto& who : people) {
      held_.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(held_.back()->write("POST /up HTTP/1.1\r\nHost: x\r\nX-Sender: " + who +
                                      "\r\nX-Block: 1\r\n" + more + "Content-Length: " + std::to_string(bytes) +
                                      "\r\n\r\n" +
                                      std::string(bytes, 'h')));
    }
    for (int i = 0; i < 200 && begun() < before + static_cast<int>(people.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(begun(), before + static_cast<int>(people.size()));
  }
  // The blocked requests' answers, once released.
  void expect_held_served() {
    release();
    for (auto& c : held_) EXPECT_EQ(c->read_response().status, 200);
    held_.clear();
  }

 private:
  api::HttpServer server_;
  int port_ = 0;
  std::atomic<int> begun_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::unique_ptr<RawConnection>> held_;
};

// A gate that, beyond sender_named, lets X-Cap lower the route's cap,
// X-Copies name copies of the body its handling makes, X-Own put the
// request in the room of its own and X-Disk let its body lie on disk.
api::Admission gate_for_rooms(const api::Request& head) {
  api::Admission a = sender_named(head);
  if (const std::string* cap = head.headers.find("x-cap")) a.max_body_bytes = std::stoull(*cap);
  if (const std::string* copies = head.headers.find("x-copies"))
    a.body_cost = {.copies = static_cast<std::uint32_t>(std::stoul(*copies))};
  a.own_room = head.headers.find("x-own") != nullptr;
  a.body_on_disk = head.headers.find("x-disk") != nullptr;
  return a;
}

std::string whole_post(std::size_t length, const std::string& who, const std::string& more = "") {
  return "POST /up HTTP/1.1\r\nHost: x\r\nX-Sender: " + who + "\r\n" + more +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'w');
}

// A body holds what has arrived, not what its head declares: heads that
// declare near a person's whole part all get their go-ahead. A body that
// finds its sender's part taken is answered 503 at once, giving back what
// it held; one that finds the room full (others hold it) waits with its
// reading paused and goes on once room comes back.
TEST(Transport, ABodyHoldsWhatHasArrived) {
  HoldingServer server({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  Heads heads(server.port());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(heads.send("127.0.0.1", waiting_post(kLarge, "a")), 100) << i;
  ASSERT_TRUE(heads.last_connection().write(std::string(100 << 10, 'a')));
  EXPECT_EQ(heads.send("127.0.0.1", waiting_post(kLarge, "a")), 100) << "a's heads hold their read buffers only";
  heads.close_all();

  // a holds 1.5 MiB in a handler: a's next body passes a's part as it grows.
  server.hold({"a"}, kLarge);
  RawConnection more(server.port());
  ASSERT_TRUE(more.write(whole_post(kLarge, "a")));
  TestResponse busy = more.read_response();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "5");
  RawConnection other(server.port());
  ASSERT_TRUE(other.write(whole_post(kLarge, "b")));
  EXPECT_EQ(other.read_response().status, 200) << "another person is not kept out";
  server.expect_held_served();

  // Five people fill the large room in their handlers; a sixth's body waits
  // for room, and is handled once they are done.
  HoldingServer full({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  full.hold({"p1", "p2", "p3", "p4", "p5"}, kFillsLargePart, kTwoCopies);
  RawConnection waiting(full.port());
  ASSERT_TRUE(waiting.write(whole_post(kLarge, "p6")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(full.begun(), 5) << "the sixth waits for room";
  full.release();
  EXPECT_EQ(waiting.read_response().status, 200);
  full.expect_held_served();
}

// A handler that asks past its sender's whole part of the large room is
// refused: no request is moved into the room of its own, which stays free
// for the routes that name it, and the sender's part serves its other
// requests.
TEST(Transport, AHandlerPastItsSendersPartIsRefused) {
  HoldingServer server({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  const std::string past = "X-More: " + std::to_string(4 << 20) + "\r\n";
  RawConnection asked(server.port());
  ASSERT_TRUE(asked.write(whole_post(1000, "b", past)));
  TestResponse refused = asked.read_response();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "refused");
  // a's handler asked past its part and is still at work.
  server.hold({"a"}, 1000, past + "X-More-First: 1\r\n");
  RawConnection own(server.port());
  ASSERT_TRUE(own.write(whole_post(1 << 20, "admin", "X-Own: 1\r\n")));
  EXPECT_EQ(own.read_response().body, "seen 1048576") << "the room of its own is free";
  RawConnection mine(server.port());
  ASSERT_TRUE(mine.write(whole_post(kFillsLargePart, "a", kTwoCopies)));
  EXPECT_EQ(mine.read_response().status, 200) << "a's part of the large room is still a's";
  server.expect_held_served();
}

// What can never fit is refused from the head, with 413: a body past the
// route's cap, past what one request of its sender may hold (a known
// sender's part of its room, a stranger's address's cap), or a chunked one
// that grows past it. The room of its own takes a body past any part, one
// request at a time.
TEST(Transport, WhatCanNeverFitIsRefusedFromTheHead) {
  HoldingServer server({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"past the route's cap", waiting_post(2 << 20, "a", "X-Cap: 1048576\r\n")},
      {"past a person's part", waiting_post(2'981'889, "a")},
      {"past it as it arrives", waiting_post(300 << 10, "a")},
      {"past it with the copies its handling makes", waiting_post(1 << 20, "a", "X-Copies: 2\r\n")},
      {"past a stranger's address's cap", waiting_post((224 << 10) + 1, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads(server.port());
    EXPECT_EQ(heads.send("127.0.0.1", c.head), 413);
    EXPECT_EQ(heads.last().header("Retry-After"), "");
  }
  RawConnection chunked(server.port());
  ASSERT_TRUE(chunked.write("POST /up HTTP/1.1\r\nHost: x\r\nX-Sender: c\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece(64 << 10, 'c');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 64 && chunked.write(size + piece + "\r\n"); ++i) {
  }
  EXPECT_EQ(chunked.read_response().status, 413);

  Heads own(server.port());
  EXPECT_EQ(own.send("127.0.0.1", waiting_post(6 << 20, "admin", "X-Own: 1\r\n")), 100);
  RawConnection& restoring = own.last_connection();
  EXPECT_EQ(own.send("127.0.0.1", waiting_post(1 << 10, "admin2", "X-Own: 1\r\n")), 503) << "one at a time";
  EXPECT_EQ(own.last().header("Retry-After"), "5");
  EXPECT_EQ(own.send("127.0.0.1", waiting_post(kLarge, "admin")), 100) << "the room of its own is no share";
  ASSERT_TRUE(restoring.write(std::string(6 << 20, 'r')));
  EXPECT_EQ(restoring.read_response().body, "seen 6291456");
  own.close_all();
  RawConnection next(server.port());
  ASSERT_TRUE(next.write(whole_post(1 << 20, "admin2", "X-Own: 1\r\n")));
  EXPECT_EQ(next.read_response().status, 200);
}

// What the handler builds beside the body is taken once the body is whole,
// before the handler runs: it waits a moment for room (and goes on when
// room comes), then is answered 503. A handler's own hold_more keeps to
// its sender's part.
TEST(Transport, TheHandlersPartIsTakenOnceTheBodyIsWhole) {
  HoldingServer server({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  // 600 KB and two copies: 1.8 MB of a's 2.98 MB, held in its handler.
  server.hold({"a"}, 600'000, kTwoCopies);
  // A head of a's of 400 KiB gets its go-ahead and its body comes in;
  // whole, it would need 1.2 MiB more with its copies.
  Heads heads(server.port());
  ASSERT_EQ(heads.send("127.0.0.1", waiting_post(400 << 10, "a", "X-Copies: 2\r\n")), 100);
  ASSERT_TRUE(heads.last_connection().write(std::string(400 << 10, 'b')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.begun(), 1) << "its handler waits for room";
  server.expect_held_served();
  EXPECT_EQ(heads.last_connection().read_response().body, "seen 409600");

  HoldingServer held({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  held.hold({"a"}, 600'000, kTwoCopies);
  RawConnection late(held.port());
  ASSERT_TRUE(late.write(whole_post(400 << 10, "a", "X-Copies: 2\r\n")));
  TestResponse busy = late.read_response();
  EXPECT_EQ(busy.status, 503) << "past the wait";
  EXPECT_EQ(busy.header("Retry-After"), "5");
  EXPECT_EQ(held.begun(), 1);
  held.expect_held_served();

  // 100 KiB in the small room, whose part is 458,752 bytes.
  for (const auto& [more, said] : {std::pair{"200000", "given"}, std::pair{"400000", "refused"}}) {
    RawConnection c(held.port());
    ASSERT_TRUE(c.write(whole_post(100 << 10, "s", "X-More: " + std::string(more) + "\r\n")));
    EXPECT_EQ(c.read_response().body, said) << more;
  }
}

// A server whose handler tells where the body lay and what it held: "<n>
// bytes in memory|on disk, sum <s>" (the sum of its bytes' values).
class WhereServer {
 public:
  explicit WhereServer(api::TransportOptions options) : server_(options) {
    server_.set_gate(gate_for_rooms);
    server_.set_handler([](api::Request& req) {
      std::string bytes = req.body;
      if (req.body_file) {
        bytes.resize(req.body_file->size());
        EXPECT_EQ(::pread(req.body_file->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      }
      return api::Response::text(200, std::to_string(bytes.size()) + (req.body_file ? " bytes on disk" : " bytes in memory") +
                                           ", sum " + std::to_string(sum_of(bytes)));
    });
    port_ = server_.bind("127.0.0.1", 0);
    server_.start();
  }
  int port() const { return port_; }
  static std::uint64_t sum_of(std::string_view bytes) {
    std::uint64_t sum = 0;
    for (unsigned char c : bytes) sum += c;
    return sum;
  }

 private:
  api::HttpServer server_;
  int port_ = 0;
};

// Bytes that differ along their length, so that a piece lost, doubled or
// moved changes their sum... of values at their offsets.
std::string varied(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131) >> 9);
  return out;
}

// A head whose body may lie on disk, without Expect.
std::string disk_post(std::size_t length, const std::string& who, const std::string& more = "") {
  return "POST /up HTTP/1.1\r\nHost: x\r\nX-Sender: " + who + "\r\nX-Disk: 1\r\n" + more +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string where(const std::string& body, const char* place) {
  return std::to_string(body.size()) + " bytes " + place + ", sum " + std::to_string(WhereServer::sum_of(body));
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// A body that may lie on disk goes there past 1 MiB as it arrives (a
// chunked one once it grows past it), so that in memory it holds its read
// buffer alone: one twice a person's part of the large room is taken
// whole. Its handler reads it from the file; a client that goes away
// midway leaves no file behind, and no disk counted.
TEST(Transport, ABodyPastAMebibyteThatMayLieOnDiskHoldsOnlyItsReadBuffer) {
  WhereServer server({.max_bodies_in_flight = kBudget});
  const std::string six = varied(6 << 20);
  RawConnection in_memory(server.port());
  ASSERT_TRUE(in_memory.write(waiting_post(six.size(), "a")));
  EXPECT_EQ(in_memory.read_response().status, 413) << "past a's part, in memory";
  RawConnection on_disk(server.port());
  ASSERT_TRUE(on_disk.write(waiting_post(six.size(), "a", "X-Disk: 1\r\n")));
  ASSERT_EQ(on_disk.read_response().status, 100);
  ASSERT_TRUE(on_disk.write(six));
  EXPECT_EQ(on_disk.read_response().body, where(six, "on disk"));

  // Chunked: in memory up to 1 MiB, then moved to disk whole.
  const std::string three = varied(3 << 20);
  RawConnection chunked(server.port());
  ASSERT_TRUE(chunked.write("POST /up HTTP/1.1\r\nHost: x\r\nX-Sender: a\r\nX-Disk: 1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (std::size_t at = 0; at < three.size(); at += 100'000) {
    const std::string piece = three.substr(at, 100'000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    ASSERT_TRUE(chunked.write(size + piece + "\r\n"));
  }
  ASSERT_TRUE(chunked.write("0\r\n\r\n"));
  EXPECT_EQ(chunked.read_response().body, where(three, "on disk"));
  const std::string small = varied(1 << 20);
  RawConnection exactly(server.port());
  ASSERT_TRUE(exactly.write(disk_post(small.size(), "a", "X-Copies: 1\r\n") + small));
  EXPECT_EQ(exactly.read_response().body, where(small, "in memory")) << "1 MiB stays in memory";

  // Gone midway: its file closed, its disk given back.
  EXPECT_TRUE(eventually([] { return api::spool::stats().files == 0; }));
  {
    RawConnection leaving(server.port());
    ASSERT_TRUE(leaving.write(waiting_post(six.size(), "a", "X-Disk: 1\r\n")));
    ASSERT_EQ(leaving.read_response().status, 100);
    ASSERT_TRUE(leaving.write(std::string_view(six).substr(0, 3 << 20)));
    EXPECT_TRUE(eventually([] { return api::spool::stats().bytes >= (3u << 20); })) << api::spool::stats().bytes;
    EXPECT_EQ(api::spool::stats().files, 1);
  }
  EXPECT_TRUE(eventually([] { return api::spool::stats().files == 0 && api::spool::stats().bytes == 0; }))
      << api::spool::stats().files << " files, " << api::spool::stats().bytes << " bytes";
}

// A body on disk is counted on the spool's bounds, a person's and the
// process's, with the exports: one that could never fit is refused from
// its head with 413 (past a person's part of the disk; the room of its own
// has the process's), one that finds the disk taken is refused with 503
// and Retry-After as it arrives, saying whose files take it.
TEST(Transport, ABodyOnDiskIsCountedOnTheSpoolsBounds) {
  namespace spool = api::spool;
  WhereServer server({.max_body_bytes = 1ull << 30, .max_bodies_in_flight = kBudget});
  Heads heads(server.port());
  EXPECT_EQ(heads.send("127.0.0.1", waiting_post(spool::PER_PERSON_BYTES + 1, "a", "X-Disk: 1\r\n")), 413);
  EXPECT_EQ(heads.last().detail(), "The request body is larger than one person's uploads may take on disk here (" +
                                       std::to_string(spool::PER_PERSON_BYTES) + " bytes).");
  EXPECT_EQ(heads.send("127.0.0.1", waiting_post(spool::PER_PERSON_BYTES + 1, "admin", "X-Disk: 1\r\nX-Own: 1\r\n")),
            100)
      << "the room of its own is held to the process's bound";
  heads.close_all();

  const std::string body = varied(2 << 20);
  auto send = [&](const std::string& who) {
    RawConnection c(server.port());
    EXPECT_TRUE(c.write(disk_post(body.size(), who)));
    c.write(body);  // the refusal may come first
    return c.read_response();
  };
  // a's exports take all but 1 MiB of a's part.
  std::vector<std::unique_ptr<spool::File>> exports;
  exports.push_back(std::make_unique<spool::File>("a"));
  exports.back()->expect(spool::PER_PERSON_BYTES - (1 << 20));
  TestResponse share = send("a");
  EXPECT_EQ(share.status, 503);
  EXPECT_EQ(share.detail(), spool::BODY_SHARE_BUSY);
  EXPECT_EQ(share.header("Retry-After"), std::to_string(spool::RETRY_AFTER_SECONDS));
  EXPECT_EQ(send("b").body, where(body, "on disk")) << "b's part is b's";
  // Files take the process's bound but the room kept for a person's first
  // file: a, who has one, is refused; c takes from the room kept.
  exports.clear();
  const std::pair<const char*, std::uint64_t> others[] = {{"a", 1 << 20},
                                                          {"p1", spool::PER_PERSON_BYTES},
                                                          {"p2", spool::PER_PERSON_BYTES},
                                                          {"p3", spool::PER_PERSON_BYTES - (1 << 20)}};
  for (const auto& [who, bytes] : others) {
    exports.push_back(std::make_unique<spool::File>(who));
    exports.back()->expect(bytes);
  }
  ASSERT_EQ(spool::stats().bytes, spool::TOTAL_BYTES - spool::KEPT_BYTES);
  TestResponse full = send("a");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.detail(), spool::BODY_BUSY);
  EXPECT_EQ(send("c").body, where(body, "on disk"));
  exports.clear();
  EXPECT_TRUE(eventually([] { return api::spool::stats().files == 0 && api::spool::stats().bytes == 0; }));
}

// Small requests keep to their room and large ones to theirs: with either
// room full, the other kind still goes through at once.
TEST(Transport, SmallAndLargeRequestsKeepToTheirRooms) {
  {
    HoldingServer server({.max_bodies_in_flight = kBudget}, gate_for_rooms);
    server.hold({"p1", "p2", "p3", "p4", "p5"}, kFillsLargePart, kTwoCopies);
    for (std::size_t bytes : {std::size_t(100) << 10, std::size_t(200) << 10}) {
      RawConnection small(server.port());
      ASSERT_TRUE(small.write(whole_post(bytes, "q")));
      EXPECT_EQ(small.read_response().status, 200) << bytes;
    }
    EXPECT_EQ(server.begun(), 7);
    server.expect_held_served();
  }
  HoldingServer server({.max_bodies_in_flight = kBudget}, gate_for_rooms);
  server.hold({"q1", "q2", "q3", "q4", "q5"}, kFillsSmallPart, kTwoCopies);
  RawConnection large(server.port());
  ASSERT_TRUE(large.write(whole_post(kLarge, "p")));
  EXPECT_EQ(large.read_response().status, 200);
  EXPECT_EQ(server.begun(), 6);
  server.expect_held_served();
}

// A sender the head does not make known draws on the strangers' room, a
// sixteenth of the budget, each address on at most a fourth of seven
// eighths of that, so four busy addresses leave an eighth to a fifth; its
// heads hold their read buffers. Strangers filling it keep no known sender
// out, and their places come back when they go.
TEST(Transport, StrangersDrawOnASmallPoolCappedPerAddress) {
  EchoServer echo({.max_bodies_in_flight = kBudget}, sender_named);
  Heads heads(echo.port());
  // 32 KiB heads read into a buffer of 32 KiB: seven fill an address's cap.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(heads.send("127.0.0.2", waiting_post(32 << 10, "")), 100) << i;
  EXPECT_EQ(heads.send("127.0.0.2", waiting_post(1 << 10, "")), 503) << "the address's cap";
  EXPECT_EQ(heads.last().header("Retry-After"), "5");
  for (int a = 3; a < 6; ++a)
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(heads.send("127.0.0." + std::to_string(a), waiting_post(32 << 10, "")), 100) << a << " " << i;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(heads.send("127.0.0.6", waiting_post(32 << 10, "")), 100) << "the eighth the four leave: " << i;
  EXPECT_EQ(heads.send("127.0.0.10", waiting_post(1 << 10, "")), 503) << "the room is full";
  // Known senders, from the same addresses, are not strangers.
  EXPECT_EQ(heads.send("127.0.0.2", waiting_post(3 << 20, "clerk", "")), 413) << "past a person's part";
  EXPECT_EQ(heads.send("127.0.0.2", waiting_post(kLarge, "clerk")), 100);
  EXPECT_EQ(heads.send("127.0.0.10", waiting_post(kLarge, "manager")), 100);
  heads.close_all();
  // The server lets each place go as it sees its connection closed.
  int status = 0;
  for (int i = 0; i < 100 && status != 100; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = heads.send("127.0.0.10", waiting_post(64 << 10, ""));
  }
  EXPECT_EQ(status, 100);
}

// A stranger is counted by its address's key: an IPv6 address by its /64,
// an IPv4 one (also written IPv4-mapped) whole.
TEST(Transport, StrangersAreCountedByTheirAddresssKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"198.51.100.7", "198.51.100.7"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(api::request_budget::address_key(address), key) << address;
}

// On a tunnel's listener alone, a request's visitor is the last
// X-Forwarded-For entry (the one the tunnel's edge appended), when it is
// an address; anywhere else the header is the client's own words.
TEST(Transport, OnlyATunnelsListenerTakesTheVisitorFromTheForwardingHeader) {
  EchoServer tunnel({.visitor_from_tunnel = true});
  EchoServer plain;
  struct Case {
    const char* forwarded;
    const char* through_tunnel;
  } cases[] = {{"", "127.0.0.1"},
               {"X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
               {"X-Forwarded-For: 10.9.9.9, 198.51.100.4 \r\n", "198.51.100.4"},
               {"X-Forwarded-For: 10.9.9.9\r\nX-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
               {"X-Forwarded-For: 198.51.100.4, not-an-address\r\n", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwarded);
    for (EchoServer* server : {&tunnel, &plain}) {
      RawConnection conn(server->port());
      ASSERT_TRUE(conn.write(std::string("GET /who HTTP/1.1\r\nHost: x\r\n") + c.forwarded + "\r\n"));
      EXPECT_EQ(conn.read_response().status, 200);
      EXPECT_EQ(server->last().remote_addr, server == &tunnel ? c.through_tunnel : "127.0.0.1");
    }
  }
}

// Past its grace a body must keep to the floor on its rate, and it must be
// in within its total time: a trickle is cut once the grace is over, a
// body that comes steadily but too long is cut at the total time, both
// with 408 and their place given back at once; a pause within the grace
// costs nothing.
TEST(Transport, ABodyBelowItsFloorOrPastItsTotalTimeIsCut) {
  // 4 KiB a second past a grace of 1 s, in within 3 s.
  EchoServer echo({.body_min_rate = 4096,
                   .body_grace = std::chrono::seconds(1),
                   .body_total_time = std::chrono::seconds(3),
                   .max_bodies_in_flight = kBudget},
                  sender_named);
  struct Case {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds every;
  } cases[] = {{"a byte every 200 ms", 1, std::chrono::milliseconds(200)},
               {"2 KiB every 100 ms", 2048, std::chrono::milliseconds(100)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads(echo.port());
    // The case before let its places go as its connections closed, which
    // the server sees a moment later.
    int status = 0;
    for (int i = 0; i < 100 && status != 100; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = heads.send("127.0.0.1", waiting_post(200 << 10, "slow"));
    }
    ASSERT_EQ(status, 100);
    RawConnection& slow = heads.last_connection();
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      // Bounded: 10 s at most, whatever the server does.
      for (int i = 0; i < 10000 / static_cast<int>(c.every.count()) && !answered.load(); ++i) {
        if (!slow.write(std::string(c.piece, 's'))) break;
        std::this_thread::sleep_for(c.every);
      }
    });
    TestResponse cut = slow.read_response();
    answered.store(true);
    sender.join();
    EXPECT_EQ(cut.status, 408) << cut.body;
    EXPECT_EQ(cut.detail(), "The request body arrived too slowly.");
    EXPECT_EQ(heads.send("127.0.0.1", waiting_post(200 << 10, "slow")), 100) << "the place came back";
  }
  Heads heads(echo.port());
  int status = 0;
  for (int i = 0; i < 100 && status != 100; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = heads.send("127.0.0.1", waiting_post(100 << 10, "pausing"));
  }
  ASSERT_EQ(status, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(heads.last_connection().write(std::string(100 << 10, 'p')));
  EXPECT_EQ(heads.last_connection().read_response().status, 200);
}

// The shop refuses from the head: a private route without a valid token
// gets 401 although its body never comes, and open routes take small
// bodies only.
TEST_F(AppOverSocket, PrivateRoutesAnswerFromTheHeadAndOpenRoutesTakeSmallBodies) {
  for (const char* auth : {"", "Authorization: Bearer forged.token\r\n"}) {
    SCOPED_TRACE(auth);
    RawConnection conn;
    ASSERT_TRUE(conn.write(std::string("POST /api/customers HTTP/1.1\r\nHost: x\r\n") + auth +
                           "Content-Type: application/json\r\nContent-Length: 209715200\r\n\r\n"));
    TestResponse r = conn.read_response();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.detail(), "Not authenticated");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
  struct Case {
    const char* path;
    std::size_t bytes;
    int status;
  } cases[] = {{"/api/employees/authenticate", 20 << 10, 413},
               {"/api/settings/setup", 100 << 10, 413},
               {"/api/eula/accept", 100 << 10, 413},
               {"/api/employees/authenticate", 1 << 10, 0}};  // 0: anything but a size refusal
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body = "{\"pin\": \"" + std::string(c.bytes, '1') + "\"}";
    TestResponse r = TestClient().send_raw("POST", c.path, body, {{"Content-Type", "application/json"}});
    if (c.status) {
      EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    } else {
      EXPECT_TRUE(r.status >= 400 && r.status < 500 && r.status != 413) << r.status << " " << r.body.substr(0, 200);
    }
  }
  TestClient signed_in;
  testing::sign_in(signed_in, db::EmployeeRole::manager);
  EXPECT_EQ(signed_in.get("/api/employees/me").status, 200);
}

}  // namespace
}  // namespace corvance

namespace corvance {
namespace {

// A trailer is held with the head to the head's cap: one field past it, or
// a flood of small ones, is refused (431) once the cap is passed, with
// memory flat; one under it is answered. Either way the server serves on.
TEST_F(AppOverSocket, ChunkedTrailersAreHeldToTheHeadsCap) {
  for (const char* path : {"/api/employees/authenticate", "/api/settings/setup"}) {
    SCOPED_TRACE(path);
    struct Case {
      std::size_t value_bytes;
      bool refused;
    } cases[] = {{70000, true}, {60000, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value_bytes);
      RawConnection conn;
      conn.write(testing::chunked_post_with_trailer(path, testing::trailer_field(c.value_bytes)));
      TestResponse r = conn.read_response();
      if (c.refused) {
        EXPECT_EQ(r.status, 431) << r.body;
      } else {
        EXPECT_TRUE(r.status >= 400 && r.status < 500 && r.status != 431) << r.status << " " << r.body;
      }
    }
    EXPECT_EQ(TestClient().get("/api/health").status, 200);
  }

  // 14 MB of small fields, streamed: refused at the cap, never kept.
  const std::uint64_t before = testing::resident_bytes();
  RawConnection conn;
  const std::string whole = testing::chunked_post_with_trailer("/api/employees/authenticate", "");
  ASSERT_TRUE(conn.write(whole.substr(0, whole.size() - 2)));  // the trailer's end never comes
  std::string fields;
  for (int i = 0; i < 100000; ++i) fields += "a: b\r\n";
  for (int i = 0; i < 20 && conn.write(fields); ++i) {
  }
  EXPECT_EQ(conn.read_response().status, 431);
  EXPECT_LT(testing::resident_bytes(), before + (16u << 20)) << "trailer fields were kept";
  EXPECT_EQ(TestClient().get("/api/health").status, 200);
}

// Trailer fields never reach the handler as headers: the head check never
// saw them.
TEST(Transport, TrailerFieldsAreNotHandedOn) {
  EchoServer echo;
  RawConnection conn(echo.port());
  ASSERT_TRUE(conn.write(testing::chunked_post_with_trailer("/t", "Authorization: Bearer smuggled\r\n")));
  ASSERT_EQ(conn.read_response().status, 200);
  EXPECT_EQ(echo.last().body, "{}");
  EXPECT_FALSE(echo.last().headers.has("Authorization"));
  EXPECT_EQ(echo.last().headers.get("Transfer-Encoding"), "chunked");
}

// A file answer: its head with the file's length, then its bytes, over
// plain HTTP and TLS; HEAD gets the head alone, and the connection serves
// the next request after either.
TEST(Transport, FileAnswersGoOutWholeAndTheConnectionGoesOn) {
  const auto dir = testing::fresh_scratch_dir("transport-file");
  const auto paths = tls_cert::resolve_server_cert(dir.string(), {"localhost"}, {"127.0.0.1"});
  const std::string path = (dir / "answer.bin").string();
  std::string content(3 * 64 * 1024 + 3, '\0');  // not a whole number of pieces
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << content;
  auto handler = [&](api::Request&) {
    auto r = api::Response::send_file(api::FileBody::open(path), "application/octet-stream");
    r.headers.set("Content-Disposition", "attachment");
    return r;
  };
  namespace http = boost::beast::http;
  auto exchange = [](auto& stream, boost::beast::flat_buffer& buf, http::verb verb) {
    http::request<http::empty_body> req{verb, "/file", 11};
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (verb == http::verb::head) parser.skip(true);
    http::read(stream, buf, parser);
    return parser.release();
  };
  for (bool tls : {false, true}) {
    api::HttpServer server;
    server.set_handler(handler);
    if (tls) server.use_tls(paths.cert_path, paths.key_path);
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    boost::asio::io_context ioc;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(ioc, ctx);
    stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    if (tls) stream.handshake(boost::asio::ssl::stream_base::client);
    boost::beast::flat_buffer buf;
    for (http::verb verb : {http::verb::get, http::verb::head, http::verb::get}) {
      auto res = tls ? exchange(stream, buf, verb) : exchange(stream.next_layer(), buf, verb);
      EXPECT_EQ(res.result_int(), 200u) << tls;
      EXPECT_EQ(res[http::field::content_length], std::to_string(content.size())) << tls;
      EXPECT_EQ(res[http::field::content_disposition], "attachment") << tls;
      EXPECT_TRUE(res.keep_alive()) << tls;
      EXPECT_TRUE(res.body() == (verb == http::verb::get ? content : std::string())) << tls;
    }
  }
  std::filesystem::remove_all(dir);
}

// A server whose one answer is written as it is sent: `count` pieces of
// `size` bytes, the one at `fail_at` thrown instead; it counts the pieces
// asked for.
class WrittenServer {
 public:
  WrittenServer(int count, std::size_t size, int fail_at = -1, bool tls = false) {
    server_.set_handler([this, count, size, fail_at](api::Request&) {
      auto next = std::make_shared<int>(0);
      auto r = api::Response::send_stream(
          [this, next, count, size, fail_at](std::string& out) {
            asked.fetch_add(1);
            if (*next == fail_at) throw std::runtime_error("piece " + std::to_string(*next) + " failed");
            out += piece(*next, size);
            return ++*next < count;
          },
          "text/csv");
      r.headers.set("Content-Disposition", "attachment");
      return r;
    });
    if (tls) {
      dir_ = testing::fresh_scratch_dir("transport-written");
      const auto paths = tls_cert::resolve_server_cert(dir_.string(), {"localhost"}, {"127.0.0.1"});
      server_.use_tls(paths.cert_path, paths.key_path);
    }
    port_ = server_.bind("127.0.0.1", 0);
    server_.start();
  }
  ~WrittenServer() {
    server_.stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static std::string piece(int i, std::size_t size) {
    std::string p = std::to_string(i) + ":";
    p.resize(size, static_cast<char>('a' + i % 26));
    return p;
  }
  static std::string body(int count, std::size_t size) {
    std::string all;
    for (int i = 0; i < count; ++i) all += piece(i, size);
    return all;
  }
  int port() const { return port_; }
  std::atomic<int> asked{0};

 private:
  api::HttpServer server_;
  std::filesystem::path dir_;
  int port_ = 0;
};

TEST(Transport, WrittenAnswersGoOutChunkedAndTheConnectionGoesOn) {
  namespace http = boost::beast::http;
  constexpr int kPieces = 5;
  constexpr std::size_t kSize = 100 * 1000;  // larger than a file answer's piece
  const std::string whole = WrittenServer::body(kPieces, kSize);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    WrittenServer server(kPieces, kSize, -1, tls);
    boost::asio::io_context ioc;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(ioc, ctx);
    stream.lowest_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    if (tls) stream.handshake(boost::asio::ssl::stream_base::client);
    boost::beast::flat_buffer buf;
    auto exchange = [&](http::verb verb) {
      http::request<http::empty_body> req{verb, "/export.csv", 11};
      req.set(http::field::host, "localhost");
      http::response_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (verb == http::verb::head) parser.skip(true);
      if (tls) {
        http::write(stream, req);
        http::read(stream, buf, parser);
      } else {
        http::write(stream.next_layer(), req);
        http::read(stream.next_layer(), buf, parser);
      }
      return parser.release();
    };
    // GET, then HEAD and GET again on the same connection.
    for (http::verb verb : {http::verb::get, http::verb::head, http::verb::get}) {
      const int asked_before = server.asked.load();
      auto res = exchange(verb);
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res[http::field::transfer_encoding], "chunked");
      EXPECT_EQ(res.count(http::field::content_length), 0u);
      EXPECT_EQ(res[http::field::content_disposition], "attachment");
      EXPECT_TRUE(res.keep_alive());
      const bool head = verb == http::verb::head;
      EXPECT_TRUE(res.body() == (head ? std::string() : whole));
      EXPECT_EQ(server.asked.load() - asked_before, head ? 0 : kPieces);
    }
  }

  // On the wire: each piece one chunk, then the last chunk; an HTTP/1.0
  // client gets the bytes bare, to the close.
  WrittenServer server(3, 10);
  std::string chunked = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 3; ++i) chunked += "a\r\n" + WrittenServer::piece(i, 10) + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* request;
    std::string starts, ends;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "\r\n\r\n" + chunked.substr(chunked.find("a\r\n"))},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "\r\n\r\n" + WrittenServer::body(3, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.write(c.request));
    bool reset = true;
    const std::string raw = conn.read_to_close(reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(raw.rfind(c.starts, 0), 0u) << raw;
    ASSERT_GE(raw.size(), c.ends.size());
    EXPECT_EQ(raw.substr(raw.size() - c.ends.size()), c.ends) << raw;
    EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
  }
}

// Each piece is asked for once the one before has gone out: a client that
// stops reading holds the answer at what its socket buffers take.
TEST(Transport, AWrittenAnswerWaitsForItsClient) {
  constexpr int kPieces = 64;
  constexpr std::size_t kSize = 1 << 20;
  WrittenServer server(kPieces, kSize);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.write("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Until the count has stood still for a while.
  int seen = -1;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = server.asked.load();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  EXPECT_LT(seen, kPieces / 2);
  TestResponse r = conn.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.cut_short);
  EXPECT_TRUE(r.body == WrittenServer::body(kPieces, kSize));
  EXPECT_EQ(server.asked.load(), kPieces);
}

// A piece that can't be written ends the connection: over HTTP/1.1 without
// the last chunk, over HTTP/1.0 with a reset, so neither client takes what
// it got for the whole file. The server logs it and serves on.
TEST(Transport, AWrittenAnswerThatFailsMidwayIsCutShort) {
  WrittenServer server(10, 1000, 3);
  ::testing::internal::CaptureStdout();
  {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.write("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    TestResponse r = conn.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.cut_short);
    EXPECT_TRUE(r.body == WrittenServer::body(3, 1000));
  }
  {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.write("GET /x HTTP/1.0\r\n\r\n"));
    bool reset = false;
    conn.read_to_close(reset);
    EXPECT_TRUE(reset);
  }
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[http] a written answer was cut short: piece 3 failed\n"), std::string::npos) << log;
  RawConnection again(server.port());
  ASSERT_TRUE(again.write("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(again.read_response(true).status, 200);
}

// TLS 1.2 takes forward-secret AEAD suites only, in the server's order;
// TLS 1.3 as OpenSSL offers it.
TEST(Transport, TlsOffersForwardSecretAeadSuitesOnly) {
  const auto dir = testing::fresh_scratch_dir("transport-tls");
  const auto paths = tls_cert::resolve_server_cert(dir.string(), {"localhost"}, {"127.0.0.1"});
  api::HttpServer server;
  server.set_handler([](api::Request&) { return api::Response::text(200, "ok"); });
  server.use_tls(paths.cert_path, paths.key_path);
  const int port = server.bind("127.0.0.1", 0);
  server.start();

  // The suite agreed, or "" when the handshake failed.
  auto handshake = [port](int version, const char* ciphers) -> std::string {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    if (version == TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx.native_handle(), ciphers);
    boost::asio::io_context ioc;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(ioc, ctx);
    stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return "";
    return SSL_get_cipher_name(stream.native_handle());
  };
  EXPECT_EQ(handshake(TLS1_2_VERSION, "AES128-SHA"), "") << "static RSA, CBC";
  EXPECT_EQ(handshake(TLS1_2_VERSION, "AES256-GCM-SHA384"), "") << "static RSA";
  EXPECT_EQ(handshake(TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"), "") << "ECDHE, CBC";
  EXPECT_EQ(handshake(TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"),
            "ECDHE-RSA-AES128-GCM-SHA256")
      << "the server's order wins";
  EXPECT_EQ(handshake(TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"), "ECDHE-RSA-CHACHA20-POLY1305");
  EXPECT_NE(handshake(TLS1_3_VERSION, ""), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvance

namespace corvance {
namespace {

// ---- slow handlers, the bound on them, held-back answers and framing

// How many connections of this database wait on a lock.
long long lock_waiters() {
  db::Session s;
  return s
      .exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()")
      .at(0)[0]
      .int64();
}
bool wait_for_lock_waiters(long long n) {
  for (int i = 0; i < 3000; ++i) {
    if (lock_waiters() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A lock on the customers table held by a session of its own until
// release() (or a minute at most, so a stalled test still ends).
class CustomersLock {
 public:
  CustomersLock() {
    std::promise<void> held;
    auto ready = held.get_future();
    thread_ = std::thread([this, &held] {
      db::Session s;
      s.exec("LOCK TABLE customers IN ACCESS EXCLUSIVE MODE");
      held.set_value();
      std::unique_lock lock(m_);
      cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      released_ = true;
      lock.unlock();
      s.rollback();
    });
    ready.wait();
  }
  ~CustomersLock() { release(); }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool released() {
    std::lock_guard lock(m_);
    return released_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

std::string get_request(const std::string& path, const std::string& token = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

// 200 kept-alive devices polling beside 8 requests that wait on the
// database: every device is answered, again and again, while the 8 still
// wait (the lock is released only after), whichever loop it shares.
TEST_F(AppOverSocket, SlowHandlersHoldUpOnlyTheirOwnRequests) {
  const auto who = testing::make_signed_in(db::EmployeeRole::manager);
  std::vector<std::unique_ptr<RawConnection>> devices;
  for (int i = 0; i < 200; ++i) {
    devices.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(devices.back()->write(get_request("/api/employees/me", who.token)));
    ASSERT_EQ(devices.back()->read_response().status, 200) << i;
  }
  CustomersLock lock;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(slow.back()->write(get_request("/api/customers?limit=1", who.token)));
  }
  ASSERT_TRUE(wait_for_lock_waiters(8));

  std::atomic<int> answered{0}, late{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 8; ++t) {
    pollers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = t; i < devices.size(); i += 8)
          devices[i]->write(get_request(i % 2 ? "/api/health" : "/api/employees/me", who.token));
        for (std::size_t i = t; i < devices.size(); i += 8) {
          if (devices[i]->read_response().status == 200) ++answered;
          if (lock.released()) ++late;  // waited for the lock, as a device on a blocked loop did
        }
      }
    });
  }
  for (auto& p : pollers) p.join();
  EXPECT_EQ(answered.load(), 200 * 5);
  EXPECT_EQ(late.load(), 0) << "devices were answered only once the lock was gone";
  EXPECT_EQ(lock_waiters(), 8) << "the slow requests still wait";
  lock.release();
  for (auto& s : slow) EXPECT_EQ(s->read_response().status, 200);
}

// Past the bound on handlers at once, a request waits for one to end and
// is then answered 503 with Retry-After; the others are served once the
// database lets them go.
TEST_F(AppOverSocket, PastTheHandlerBoundRequestsAreRefusedNotLeftHanging) {
  const auto who = testing::make_signed_in(db::EmployeeRole::manager);
  const api::TransportOptions defaults;
  const int bound = defaults.handlers;
  CustomersLock lock;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(slow.back()->write(get_request("/api/customers?limit=1", who.token)));
  }
  // The pool's connections wait on the lock; the rest of the bound waits
  // for a connection. Those past the bound are answered meanwhile.
  std::vector<TestResponse> answers(slow.size());
  std::vector<std::thread> readers;
  std::atomic<int> refused{0};
  for (std::size_t i = 0; i < slow.size(); ++i)
    readers.emplace_back([&, i] {
      answers[i] = slow[i]->read_response();
      if (answers[i].status == 503) ++refused;
    });
  for (int i = 0; i < 3000 && refused.load() < 64 - bound; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused.load(), 64 - bound);
  EXPECT_FALSE(lock.released());
  lock.release();
  for (auto& r : readers) r.join();
  int served = 0;
  for (const auto& a : answers) {
    if (a.status == 503) {
      EXPECT_EQ(a.header("Retry-After"), "5");
      EXPECT_EQ(a.header("Connection"), "close");
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      ++served;
    }
  }
  EXPECT_EQ(served, bound);
}

// A handler may hold its answer back: the answer comes from a timer, and
// the thread is meanwhile free for every other request (one loop here).
TEST(Transport, AHeldBackAnswerHoldsNoThread) {
  api::HttpServer server({.threads = 1, .handlers = 1});
  server.set_handler([](api::Request& req) {
    if (req.path == "/guess") {
      req.answer_after = std::chrono::minutes(1);
      throw std::runtime_error("a wrong guess");
    }
    return api::Response::text(200, "ok");
  });
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  std::vector<std::unique_ptr<RawConnection>> guessers;
  for (int i = 0; i < 4; ++i) {
    guessers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(guessers.back()->write(get_request("/guess")));
  }
  for (int i = 0; i < 4; ++i) {
    RawConnection other(port);
    ASSERT_TRUE(other.write(get_request("/other")));
    EXPECT_EQ(other.read_response().status, 200) << i;
  }
}

TEST_F(AppOverSocket, FramingThatMightBeReadTwoWaysIsRefused) {
  testing::expect_framing_refused([] { return std::make_unique<RawConnection>(); }, "/api/employees/authenticate");
  // A chunked body still reaches the route.
  RawConnection ok;
  ASSERT_TRUE(ok.write("POST /api/employees/authenticate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  EXPECT_EQ(ok.read_response().status, 422);
}

// Open routes answer HEAD as GET; a refusal of a request without a body
// keeps the connection, and the requests pipelined behind it are served.
TEST_F(AppOverSocket, HeadOnOpenRoutesAndRefusalsKeepPipelinedRequests) {
  for (const char* path : {"/api/health", "/api/settings/status", "/api/drawer/registers", "/api/eula/status"}) {
    SCOPED_TRACE(path);
    TestClient c;
    TestResponse get = c.get(path);
    RawConnection conn;
    ASSERT_TRUE(conn.write("HEAD " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    TestResponse head = conn.read_response(true);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  }
  RawConnection conn;
  ASSERT_TRUE(conn.write(get_request("/api/employees/me") + "HEAD /api/employees/me HTTP/1.1\r\nHost: x\r\n\r\n" +
                         get_request("/api/health")));
  EXPECT_EQ(conn.read_response().status, 401);
  EXPECT_EQ(conn.read_response(true).status, 401);
  TestResponse last = conn.read_response();
  EXPECT_EQ(last.status, 200);
  EXPECT_NE(last.body.find("\"ok\""), std::string::npos) << last.body;
}

// Draining: the request in flight is answered (and its connection
// closed), a new request on an open connection gets 503, a new connection
// is refused, and the server stops by itself once nothing is left.
TEST(Transport, DrainingAnswersWhatIsInFlightAndRefusesTheRest) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  auto server = std::make_unique<api::HttpServer>();
  server->set_handler([&](api::Request& req) {
    if (req.path == "/slow") {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return api::Response::text(200, "done");
  });
  const int port = server->bind("127.0.0.1", 0);
  std::thread serving([&] { server->run(); });
  RawConnection idle(port);
  ASSERT_TRUE(idle.write(get_request("/first")));
  ASSERT_EQ(idle.read_response().status, 200);
  RawConnection slow(port);
  ASSERT_TRUE(slow.write(get_request("/slow")));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  server->drain(std::chrono::minutes(1));
  ASSERT_TRUE(idle.write(get_request("/after")));
  TestResponse refused = idle.read_response();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_FALSE(refused.header("Retry-After").empty());
  int fresh_status = 0;  // refused at the connect, or answered 503
  try {
    RawConnection fresh(port);
    if (fresh.write(get_request("/new"))) fresh_status = fresh.read_response().status;
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(fresh_status == 0 || fresh_status == 503) << fresh_status;
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  TestResponse done = slow.read_response();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "done");
  EXPECT_EQ(done.header("Connection"), "close");
  serving.join();  // run() returned by itself
}

// A request still running when the stop's time is up does not hold the
// stop: the server stops, and says so.
TEST(Transport, DrainingStopsAtItsBound) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  api::HttpServer server;
  server.set_handler([&](api::Request&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return api::Response::text(200, "late");
  });
  const int port = server.bind("127.0.0.1", 0);
  server.start();
  RawConnection slow(port);
  ASSERT_TRUE(slow.write(get_request("/slow")));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_TRUE(api::HttpServer::drain_all(std::chrono::milliseconds(50)));
  EXPECT_FALSE(api::HttpServer::wait_all_stopped(std::chrono::seconds(30))) << "stopped, with a request cut";
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace corvance
