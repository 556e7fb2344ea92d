#pragma once
// Tables of requests and what each must answer, for the access and refusal
// tests of the routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/test_client.h"

namespace corvance::testing {

struct RouteCase {
  const TestClient* client;
  std::string method, path;
  nlohmann::ordered_json body;  // null: no body
  int status;
  std::string detail;  // "": not checked
};

// Sends `c` through its client and checks the status and, when given, the
// detail.
inline void expect_route(const RouteCase& c) {
  auto r = c.client->send(c.method, c.path,
                          c.body.is_null() ? std::nullopt : std::optional<nlohmann::ordered_json>(c.body));
  EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
  if (!c.detail.empty()) {
    EXPECT_EQ(r.detail(), c.detail) << c.path << " " << c.body;
  }
}

}  // namespace corvance::testing
