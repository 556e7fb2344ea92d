// The Hub's bodies budget under a flood from the internet: made-up store
// calls that claim huge bodies, and strangers holding pairing and sign-in
// heads without sending their bodies. The owner at the Hub computer, the
// owner's known device, the paired stores and strangers elsewhere go on.
// Both listeners are servers of their own, with a budget of 32 MiB that one
// made-up push would have taken whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/transport.h"
#include "hub/app.h"
#include "hub/auth.h"
#include "hub/device_cookie.h"
#include "hub/rows.h"
#include "hub/serve.h"
#include "hub_fixture.h"
#include "linkapi_support.h"
#include "integrations/sync/signing.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

constexpr const char* kPassword = "a good password";

std::string post(const std::string& path, const std::string& extra, std::size_t declared, const std::string& body,
                 bool wait_for_go_ahead) {
  std::string r = "POST ";
  r.append(path).append(" HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n").append(extra);
  if (wait_for_go_ahead) r.append("Expect: 100-continue\r\n");
  r.append("Content-Length: ").append(std::to_string(declared ? declared : body.size())).append("\r\n\r\n");
  if (!wait_for_go_ahead) r.append(body);
  return r;
}

std::string signed_by(const std::string& node) {
  std::string h = "X-QX-Node: ";
  h.append(node).append("\r\nX-QX-Timestamp: 1\r\nX-QX-Nonce: abc\r\nX-QX-Signature: zz\r\n");
  return h;
}

class HubUnderFlood : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    const api::TransportOptions options{.max_bodies_in_flight = 32u << 20};
    public_ = std::make_unique<api::HttpServer>(options);
    api::attach(*public_, hub_app::app());
    console_ = std::make_unique<api::HttpServer>(options);
    hub::attach_local_console(*console_, hub_app::app());
    for (auto* s : {public_.get(), console_.get()}) {
      s->bind("127.0.0.1", 0);
      s->start();
    }
    hub::HubUser u;
    u.username = "owner" + std::to_string(::getpid());
    u.display_name = "The Owner";
    u.password_hash = hub_auth::hash_password(kPassword);
    u.role = "owner";
    db::Session s;
    owner_ = hub_rows::insert_user(u, s);
    s.commit();
  }

  TestResponse send(const std::string& from, int port, const std::string& raw) {
    RawConnection c(port, from);
    EXPECT_TRUE(c.write(raw));
    return c.read_response();
  }
  // Each head on a connection of its own, kept open: 100 (a place held)
  // or a refusal.
  int hold(const std::string& from, const std::string& raw) {
    held_.push_back(std::make_unique<RawConnection>(public_->port(), from));
    if (!held_.back()->write(raw)) return 0;
    return held_.back()->read_response().status;
  }
  // `count` new stores' real pairings through the relay origin at `port`,
  // each from a visitor address of its own (198.51.100.<first + i>): how
  // many were served.
  int relayed_pairings(int port, int count, int first) {
    int paired = 0;
    for (int i = 0; i < count; ++i) {
      LinkStore store;
      const std::string code = "INV-relay-" + std::to_string(first + i) + "-" + store.store_id.substr(0, 8);
      make_invite(code, fresh_code("R"));
      const std::string box =
          sync::seal::seal(store.shared(), store.pair_body(code).dump(), "POST", "/api/link/pair", "req");
      const LinkJson outer{{"x", sync::seal::public_text(store.seal)}, {"box", sync::signing::b64(box)}};
      TestResponse r = send("127.0.0.1", port,
                            post("/api/link/pair", "X-Forwarded-For: 198.51.100." + std::to_string(first + i) + "\r\n",
                                 0, outer.dump(), false));
      if (r.status == 200) ++paired;
      else ADD_FAILURE() << i << ": " << r.status << " " << r.body;
    }
    return paired;
  }
  std::string login_body() const {
    return "{\"username\": \"" + owner_.username + "\", \"password\": \"" + kPassword + "\"}";
  }

  std::unique_ptr<api::HttpServer> public_, console_;
  hub::HubUser owner_;
  std::vector<std::unique_ptr<RawConnection>> held_;
};

TEST_F(HubUnderFlood, MadeUpStoresAndStrangersKeepOutNeitherTheOwnerNorTheStores) {
  // Calls of nodes nobody paired, or revoked, are refused from the head:
  // nothing of their 32 MiB is reserved.
  const std::string revoked = make_store(true).node.id;
  for (int i = 0; i < 74; ++i) {
    const std::string node = i == 0 ? revoked : "n" + std::to_string(i);
    EXPECT_EQ(hold("127.0.0.2", post("/api/link/push", signed_by(node), 32u << 20, "", true)), 401) << node;
  }
  // A stranger holds pairing and sign-in heads until its address's cap is
  // spent (at this budget, 448 KiB: a head of 64 KiB, parsed, could never
  // fit it and is refused from the head).
  int held = 0;
  for (const char* path : {"/api/link/pair", "/api/hub/login"})
    for (std::size_t bytes : {std::size_t(8192), std::size_t(4096), std::size_t(256)})
      for (int i = 0; i < 100; ++i) {
        const int status = hold("127.0.0.2", post(path, "", bytes, "", true));
        ASSERT_TRUE(status == 100 || status == 503) << status;
        if (status != 100) break;
        ++held;
      }
  EXPECT_GT(held, 0);

  TestResponse local = send("127.0.0.1", console_->port(), post("/api/hub/login", "", 0, login_body(), false));
  EXPECT_EQ(local.status, 200) << "the owner at the Hub computer: " << local.body;
  const std::string cookie = "Cookie: " + std::string(hub_device::COOKIE_NAME) + "=" +
                             hub_device::value_for(owner_, hub_device::new_device_id(),
                                                   static_cast<long long>(sync::signing::unix_now()) + 3600) +
                             "\r\n";
  TestResponse device = send("127.0.0.2", public_->port(), post("/api/hub/login", cookie, 0, login_body(), false));
  EXPECT_EQ(device.status, 200) << "the owner's device, from the stranger's address: " << device.body;
  TestResponse elsewhere = send("127.0.0.3", public_->port(), post("/api/hub/login", "", 0, login_body(), false));
  EXPECT_EQ(elsewhere.status, 200) << "a sign-in from another address: " << elsewhere.body;
  TestResponse pairing = send("127.0.0.3", public_->port(), post("/api/link/pair", "", 0, "{}", false));
  EXPECT_NE(pairing.status, 503) << pairing.body;
  EXPECT_LT(pairing.status, 500) << pairing.body;
  // A paired store's push gets its place (and is then found unsigned); at
  // this budget a store's part of the large room (5.4 MiB) holds a push of
  // 64 KiB with what opening it builds.
  EXPECT_EQ(hold("127.0.0.2", post("/api/link/push", signed_by(make_store().node.id), 64u << 10, "", true)), 100);
}

// Through the Hub's remote access every visitor comes over the tunnel
// client's loopback connection to the relay origin, which takes each
// visitor's address from the tunnel's forwarding header (the last entry,
// the one the tunnel's edge appended). One stranger there holds silent
// pairing heads of 64 KiB until its address's cap is spent, whatever it
// writes before that entry; 30 new stores' real pairings through the
// relay, each from an address of its own, are all served. On the public
// listener the header is the stranger's own words and changes nothing.
TEST_F(HubUnderFlood, AStrangerOnTheRelayOriginKeepsOutNoRelayedPairing) {
  // The relay origin as the Hub starts it, with the default budget: an
  // address's cap of 3.5 MiB holds a pairing head of 64 KiB, parsed.
  api::HttpServer origin(hub::relay_origin_options());
  api::attach(origin, hub_app::link_app());
  origin.bind("127.0.0.1", 0);
  origin.start();
  std::vector<std::unique_ptr<RawConnection>> flood;
  auto hold_at = [&](int port, const std::string& forwarded, std::size_t bytes) {
    flood.push_back(std::make_unique<RawConnection>(port, "127.0.0.1"));
    if (!flood.back()->write(post("/api/link/pair", "X-Forwarded-For: " + forwarded + "\r\n", bytes, "", true)))
      return 0;
    return flood.back()->read_response().status;
  };
  int held = 0;
  for (int i = 0; i < 200; ++i) {
    const int status = hold_at(origin.port(), "10.0.0." + std::to_string(i % 250) + ", 203.0.113.7", 65536);
    ASSERT_TRUE(status == 100 || status == 503) << status;
    if (status != 100) break;
    ++held;
  }
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 200) << "the stranger is capped by the address the edge saw";
  int held_public = 0;
  for (int i = 0; i < 100; ++i) {
    const int status = hold_at(public_->port(), "198.51.100." + std::to_string(i + 100), 8192);
    ASSERT_TRUE(status == 100 || status == 503) << status;
    if (status != 100) break;
    ++held_public;
  }
  EXPECT_GT(held_public, 0);
  EXPECT_LT(held_public, 100) << "on the public listener the stranger is its socket's address";

  EXPECT_EQ(relayed_pairings(origin.port(), 30, 1), 30);
}

// A stranger sending from many IPv6 addresses of one /64 is one stranger
// there, and four strangers at their most leave an eighth of the room: beside
// four IPv4 addresses, four IPv6 addresses of one /64, or three IPv4
// addresses and that /64, each holding silent pairing heads until its part
// is spent, every relayed pairing of another visitor is served. A relay
// origin of its own for each, with a budget of 16 MiB (an address's part:
// 224 KiB, 28 heads of 4 KiB read into buffers of 8 KiB).
TEST_F(HubUnderFlood, FourStrangersOrOnePrefixKeepOutNoRelayedPairing) {
  const std::string v6 = "2001:db8:7:7:";
  const struct {
    const char* name;
    std::vector<std::string> from;
  } cases[] = {
      {"four IPv4 addresses", {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"}},
      {"four IPv6 addresses of one /64", {v6 + ":1", v6 + ":2", v6 + "ffff::3", v6 + "1:2:3:4"}},
      {"three IPv4 addresses and the /64",
       {"203.0.113.5", "203.0.113.6", "203.0.113.7", v6 + ":5", v6 + ":6", v6 + "ab::7", v6 + "1:1:1:1"}},
  };
  int first = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::TransportOptions options = hub::relay_origin_options();
    options.max_bodies_in_flight = 16u << 20;
    api::HttpServer origin(options);
    api::attach(origin, hub_app::link_app());
    origin.bind("127.0.0.1", 0);
    origin.start();
    std::vector<std::unique_ptr<RawConnection>> flood;
    int v6_held = 0, v6_holders = 0;
    for (const std::string& address : c.from) {
      int held = 0;
      for (int i = 0; i < 100; ++i) {
        flood.push_back(std::make_unique<RawConnection>(origin.port(), "127.0.0.1"));
        if (!flood.back()->write(post("/api/link/pair", "X-Forwarded-For: " + address + "\r\n", 4096, "", true)))
          break;
        const int status = flood.back()->read_response().status;
        ASSERT_TRUE(status == 100 || status == 503) << address << ": " << status;
        if (status != 100) break;
        ++held;
      }
      if (address.find(':') != std::string::npos) {
        v6_held += held;
        v6_holders += held > 0;
      } else {
        EXPECT_EQ(held, 28) << address << " is turned away once its part is spent";
      }
    }
    if (v6_holders) {
      EXPECT_EQ(v6_holders, 1) << "the /64's first address spends the part of them all";
      EXPECT_EQ(v6_held, 28);
    }
    EXPECT_EQ(relayed_pairings(origin.port(), 10, first), 10);
    first += 10;
  }
}

}  // namespace
}  // namespace corvance::testing
