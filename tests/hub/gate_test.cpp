// The Hub answers from a request's head: unsigned store calls, calls of a
// node nobody paired or that was revoked, and console calls without a valid
// token get 401 before their bodies are read, and every open route takes a
// small body only.
#include <gtest/gtest.h>

#include "hub/app.h"
#include "hub/auth.h"
#include "hub/linkapi.h"
#include "integrations/sync/signing.h"
#include "hub_fixture.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

class HubGate : public HubTest {};

TEST_F(HubGate, RefusesFromTheHead) {
  const int port = served_port(hub_app::app());
  auto signed_by = [](const std::string& node) {
    return "X-QX-Node: " + node + "\r\nX-QX-Timestamp: 1\r\nX-QX-Nonce: x\r\nX-QX-Signature: s\r\n";
  };
  const std::string signed_headers = signed_by(make_store().node.id);
  const std::string expired = hub_auth::make_token_at(make_user(), 1000);
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t length;
    int status;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"unsigned push", "POST /api/link/push", 200u << 20, 401, hub_auth::UNSIGNED},
      {"signed push past the cap", "POST /api/link/push\n" + signed_headers, hub_auth::MAX_SIGNED_BODY + 1, 413, nullptr},
      {"push of a node nobody paired", "POST /api/link/push\n" + signed_by("n1"), hub_auth::MAX_SIGNED_BODY, 401,
       hub_auth::NOT_ACCEPTED},
      {"push of a revoked node", "POST /api/link/push\n" + signed_by(make_store(true).node.id),
       hub_auth::MAX_SIGNED_BODY, 401, hub_auth::NOT_ACCEPTED},
      {"console without a token", "POST /api/hub/stores/invite", 200u << 20, 401, hub_auth::NOT_SIGNED_IN},
      {"console with an expired token", "GET /api/hub/stores\nAuthorization: Bearer " + expired + "\r\n", 1u << 20, 401,
       hub_auth::NOT_SIGNED_IN},
      {"sign-in", "POST /api/hub/login", 1u << 20, 413, nullptr},
      {"pairing", "POST /api/link/pair", hub_linkapi::MAX_PAIR_BODY + 1, 413, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t nl = c.head.find('\n');
    const std::string line = c.head.substr(0, nl), extra = nl == std::string::npos ? "" : c.head.substr(nl + 1);
    RawConnection conn(port);
    ASSERT_TRUE(conn.write(line + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(c.length) +
                           "\r\n\r\n"));
    TestResponse r = conn.read_response();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  EXPECT_EQ(TestClient(hub_app::app()).over_loopback().get("/api/health").status, 200);
}

// A paired store's push is far larger than a JSON request: its route takes
// it whole (and then finds the signature wanting), where a console call of the same
// size is refused from the head.
TEST_F(HubGate, SignedCallsTakeMoreThanJsonRoutes) {
  const int port = served_port(hub_app::app());
  const std::string body(4 * hub_app::app().json_body_bytes(), 'x');
  RawConnection push(port);
  ASSERT_TRUE(push.write("POST /api/link/push HTTP/1.1\r\nHost: x\r\nX-QX-Node: " + make_store().node.id +
                         "\r\nX-QX-Timestamp: 1\r\n"
                         "X-QX-Nonce: x\r\nX-QX-Signature: s\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  TestResponse r = push.read_response();
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.detail(), hub_auth::NOT_ACCEPTED);

  const std::string token = hub_auth::make_token_at(make_user(), static_cast<long long>(sync::signing::unix_now()));
  RawConnection console(port);
  ASSERT_TRUE(console.write("POST /api/hub/stores/invite HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(console.read_response().status, 413);
}

}  // namespace
}  // namespace corvance::testing

namespace corvance::testing {
namespace {

// A chunked trailer past the head's cap is refused on the console's and
// the relay origin's applications alike, one under it is answered, and
// both serve on.
TEST_F(HubGate, TrailersAreHeldToTheHeadsCap) {
  struct Target {
    const api::App& app;
    const char* path;
  } targets[] = {{hub_app::app(), "/api/link/pair"},
                 {hub_app::app(), "/api/hub/login"},
                 {hub_app::link_app(), "/api/link/pair"}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.path);
    for (std::size_t value_bytes : {70000u, 60000u}) {
      SCOPED_TRACE(value_bytes);
      RawConnection conn(served_port(t.app));
      conn.write(chunked_post_with_trailer(t.path, trailer_field(value_bytes)));
      TestResponse r = conn.read_response();
      if (value_bytes > 65536) {
        EXPECT_EQ(r.status, 431) << r.body;
      } else {
        EXPECT_TRUE(r.status >= 400 && r.status < 500 && r.status != 431) << r.status << " " << r.body;
      }
    }
    EXPECT_EQ(TestClient(t.app).over_loopback().get("/api/health").status, 200);
  }
}

}  // namespace
}  // namespace corvance::testing
