#pragma once
// In-process client: sends a request through the whole middleware chain of
// an App without sockets.
//
//   TestClient c;                                   // the process's app
//   auto who = make_signed_in(db::EmployeeRole::manager);
//   auto r = c.with_token(who.token).post("/api/loans", {{"amount", 50}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json()["id"], 1);
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/app.h"
#include "api/http.h"
#include "db/schema.h"

namespace corvance::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestResponse {
  int status = 0;
  api::Headers headers;
  std::string body;

  // The body parsed as JSON (throws when it is not JSON).
  nlohmann::ordered_json json() const;
  // The `detail` of an error body, as text ("" when absent or not text).
  std::string detail() const;
  std::string header(std::string_view name) const { return headers.get(name); }
  bool has_header(std::string_view name) const { return headers.has(name); }
};

class TestClient {
 public:
  explicit TestClient(const api::App& app = api::app()) : app_(&app) {}

  // Sends "Authorization: Bearer <token>" with every later request.
  TestClient& with_token(std::string token) {
    token_ = std::move(token);
    return *this;
  }
  TestClient& without_token() {
    token_.reset();
    return *this;
  }

  TestResponse get(const std::string& path, const HeaderList& headers = {}) const {
    return send("GET", path, std::nullopt, headers);
  }
  TestResponse head(const std::string& path, const HeaderList& headers = {}) const {
    return send("HEAD", path, std::nullopt, headers);
  }
  TestResponse del(const std::string& path, const HeaderList& headers = {}) const {
    return send("DELETE", path, std::nullopt, headers);
  }
  TestResponse options(const std::string& path, const HeaderList& headers = {}) const {
    return send("OPTIONS", path, std::nullopt, headers);
  }
  TestResponse post(const std::string& path, const nlohmann::ordered_json& body = nullptr,
                    const HeaderList& headers = {}) const {
    return send("POST", path, body, headers);
  }
  TestResponse put(const std::string& path, const nlohmann::ordered_json& body = nullptr,
                   const HeaderList& headers = {}) const {
    return send("PUT", path, body, headers);
  }
  TestResponse patch(const std::string& path, const nlohmann::ordered_json& body = nullptr,
                     const HeaderList& headers = {}) const {
    return send("PATCH", path, body, headers);
  }

  // A JSON body (sent as application/json unless `headers` names a type);
  // a null body sends nothing. The path may carry a query string.
  TestResponse send(const std::string& method, const std::string& path,
                    const std::optional<nlohmann::ordered_json>& body,
                    const HeaderList& headers = {}) const;
  // A raw body, exactly as given.
  TestResponse send_raw(const std::string& method, const std::string& path, std::string body,
                        const HeaderList& headers = {}) const;

  // What the transport fills in.
  std::string remote_addr = "127.0.0.1";
  std::string scheme = "http";

 private:
  const api::App* app_;
  std::optional<std::string> token_;
};

// A new active employee (in the test database) and a valid token for them.
struct SignedIn {
  db::Employee employee;
  std::string pin;
  std::string token;
  // {"Authorization", "Bearer <token>"}
  std::pair<std::string, std::string> auth_header() const { return {"Authorization", "Bearer " + token}; }
};
SignedIn make_signed_in(db::EmployeeRole role = db::EmployeeRole::admin,
                        std::string first_name = "Test", std::string last_name = "Clerk");
// The same, with `client` sending the new employee's token from now on.
inline SignedIn sign_in(TestClient& client, db::EmployeeRole role = db::EmployeeRole::admin,
                        std::string first_name = "Test", std::string last_name = "Clerk") {
  SignedIn who = make_signed_in(role, std::move(first_name), std::move(last_name));
  client.with_token(who.token);
  return who;
}

}  // namespace corvance::testing
