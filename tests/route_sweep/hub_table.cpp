// The Hub's routes (the store API and the owner's console), each with its
// worst input: a store's signed calls with whole sealed bodies, the
// console's searches and feeds over every record the stores published, and
// the open calls' bodies at their caps.
#include "route_sweep/sweep_table.h"

namespace corvance::testing::sweep {

namespace {

Row worst(std::string method, std::string path) {
  return {.method = std::move(method), .path = std::move(path), .send = Send::json_worst};
}
Row read(std::string path, std::string query = {}) {
  return {.method = "GET", .path = std::move(path), .send = Send::read, .stored = Stored::year,
          .what = std::move(query)};
}
// A store's signed call; `what`: the sealed body's plain text (see
// hub_sweep_test.cpp).
Row sealed(std::string path, std::string what) {
  return {.method = "POST", .path = std::move(path), .send = Send::sealed, .stored = Stored::year,
          .what = std::move(what)};
}
Row skip(std::string method, std::string path, std::string why) {
  return {.method = std::move(method), .path = std::move(path), .send = Send::skip, .what = std::move(why)};
}

}  // namespace

std::vector<Row> hub_table() {
  return {
      // The store API.
      skip("GET", "/api/link/ca", "no body, answers the Hub's CA certificate file"),
      worst("POST", "/api/link/pair"),
      sealed("/api/link/push", "push"),
      sealed("/api/link/rollups", "rollups"),
      sealed("/api/link/changes", "changes"),
      // The console.
      skip("GET", "/api/hub/status", "no body, answers whether the Hub is set up"),
      worst("POST", "/api/hub/setup"),
      worst("POST", "/api/hub/login"),
      skip("GET", "/api/hub/me", "no body, answers the signed-in user's own row"),
      read("/api/hub/stores"),
      worst("POST", "/api/hub/stores/invite"),
      worst("POST", "/api/hub/stores/{node_id}/revoke"),
      read("/api/hub/inventory", "q=n&limit=100000"),
      read("/api/hub/customers", "q=n&limit=100000"),
      read("/api/hub/reports"),
      read("/api/hub/activity", "limit=100000"),
      read("/api/hub/audit", "limit=100000"),
      skip("GET", "/api/hub/relay", "no body, answers the remote-access settings"),
      worst("POST", "/api/hub/relay"),
      worst("POST", "/api/hub/relay/check-cloudflared"),
      skip("GET", "/api/health", "no body, answers a fixed text"),
  };
}

}  // namespace corvance::testing::sweep
