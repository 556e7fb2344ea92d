// The hardening headers go out on every answer, the transport's own
// refusals included (a body too large, too slow, a head too large or
// malformed, a server that is stopping), as the application's answers
// carry them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/transport.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using testing::RawConnection;
using testing::TestResponse;

struct Served {
  api::App app;
  api::HttpServer server;
  int port = 0;
  // /hold waits until released, so that a drain has a request in flight.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  Served(api::Chain chain, api::TransportOptions options) : app("hardening", "1", chain), server(options) {
    app.add_route("GET", "/ok", [](api::Request&) { return api::Response::text(200, "ok"); });
    app.add_route("GET", "/hold", [this](api::Request&) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      return api::Response::text(200, "held");
    });
    api::attach(server, app);
    port = server.bind("127.0.0.1", 0);
    server.start();
  }
};

// Small bounds, so that each refusal comes quickly; the scheme is HTTPS, as
// behind the shop's TLS.
api::TransportOptions small_bounds() {
  return {.https = true,
          .max_body_bytes = 1024,
          .header_timeout = std::chrono::milliseconds(300),
          .body_min_rate = 64 * 1024,
          .body_grace = std::chrono::milliseconds(200),
          .body_total_time = std::chrono::seconds(1)};
}

void expect_hardened(const TestResponse& r, bool hsts) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  if (hsts)
    EXPECT_EQ(r.header("Strict-Transport-Security"), "max-age=31536000");
  else
    EXPECT_FALSE(r.has_header("Strict-Transport-Security"));
}

TEST(HardeningHeaders, TheTransportsOwnRefusalsCarryThem) {
  Served s({.shop = false, .security_headers = true, .hsts = true, .docs = false}, small_bounds());
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"the application's own answer", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET /ok HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"framing read two ways", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"body over the cap", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
       413},
      {"head over its cap", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"head never finished", "GET /ok HTTP/1.1\r\nHost: x\r\n", 408},
      {"body below the floor", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab", 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port);
    conn.write(c.raw);
    TestResponse r = conn.read_response();
    ASSERT_EQ(r.status, c.status) << r.body;
    expect_hardened(r, true);
  }
  // A server that is stopping (a request still in flight) refuses what
  // comes on an open connection.
  RawConnection open(s.port);
  ASSERT_TRUE(open.write("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(open.read_response().status, 200);
  RawConnection held(s.port);
  ASSERT_TRUE(held.write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(s.m);
    ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.entered; }));
  }
  s.server.drain(std::chrono::seconds(30));
  ASSERT_TRUE(open.write("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  TestResponse stopping = open.read_response();
  {
    std::lock_guard lock(s.m);
    s.released = true;
  }
  s.cv.notify_all();
  ASSERT_EQ(stopping.status, 503) << stopping.body;
  expect_hardened(stopping, true);
  EXPECT_EQ(held.read_response().status, 200);
}

// The refusals follow the application: the Hub's chain sends no HSTS, the
// trust page's none of them, plain HTTP no HSTS.
TEST(HardeningHeaders, TheRefusalsFollowTheApplicationsChoice) {
  const std::string too_large = "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n";
  struct Case {
    const char* name;
    api::Chain chain;
    bool https;
    bool headers;
    bool hsts;
  };
  const std::vector<Case> cases = {
      {"the shop over TLS", {}, true, true, true},
      {"the shop over plain HTTP", {}, false, true, false},
      {"the Hub's console", {.shop = false, .security_headers = true, .hsts = false}, true, true, false},
      {"the Hub's trust page", {.shop = false, .security_headers = false, .hsts = false}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::TransportOptions options = small_bounds();
    options.https = c.https;
    api::Chain chain = c.chain;
    chain.docs = false;
    Served s(chain, options);
    for (const std::string& raw : {std::string("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"), too_large}) {
      RawConnection conn(s.port);
      conn.write(raw);
      TestResponse r = conn.read_response();
      ASSERT_TRUE(r.status == 404 || r.status == 413) << r.status << " " << r.body;
      if (c.headers) {
        expect_hardened(r, c.hsts);
      } else {
        EXPECT_FALSE(r.has_header("X-Content-Type-Options")) << r.status;
        EXPECT_FALSE(r.has_header("Strict-Transport-Security")) << r.status;
      }
    }
  }
}

}  // namespace
}  // namespace corvance
