#pragma once
// Route-test client: sends real HTTP over a loopback socket to the
// process's application, which it serves (once, on first use) on an
// ephemeral 127.0.0.1 port through the same transport the server uses.
//
// What a socket cannot carry stays in-process: a client whose remote_addr
// or scheme a test changed, or one built on an App other than api::app(),
// calls App::handle directly.
//
//   TestClient c;                                   // the process's app
//   auto who = make_signed_in(db::EmployeeRole::manager);
//   auto r = c.with_token(who.token).post("/api/loans", {{"amount", 50}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json()["id"], 1);
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app.h"
#include "api/http.h"
#include "api/multipart.h"
#include "db/schema.h"

namespace corvance::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestResponse {
  int status = 0;
  api::Headers headers;
  std::string body;
  // The head came but the body ended before its end (a chunked body
  // without its last chunk, a length not reached, a reset): `body` holds
  // what arrived.
  bool cut_short = false;

  // The body parsed as JSON (throws when it is not JSON).
  nlohmann::ordered_json json() const;
  // The `detail` of an error body, as text ("" when absent or not text).
  std::string detail() const;
  std::string header(std::string_view name) const { return headers.get(name); }
  bool has_header(std::string_view name) const { return headers.has(name); }
};

// One part of a multipart form: a file when `filename` is set.
using FormPart = api::FormPart;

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
  // Sends over a loopback socket to `app` served by the real transport
  // (the process's own application always goes that way).
  TestClient& over_loopback() {
    socket_ = true;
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

  // A multipart/form-data body as curl -F builds it.
  TestResponse send_form(const std::string& method, const std::string& path, const std::vector<FormPart>& parts,
                         const HeaderList& headers = {}) const;
  TestResponse post_form(const std::string& path, const std::vector<FormPart>& parts,
                         const HeaderList& headers = {}) const {
    return send_form("POST", path, parts, headers);
  }

  // What the transport fills in; anything else sends in-process.
  std::string remote_addr = "127.0.0.1";
  std::string scheme = "http";

 private:
  bool over_socket() const;

  const api::App* app_;
  std::optional<std::string> token_;
  bool socket_ = false;
};

FormPart form_field(std::string name, std::string value);
FormPart form_file(std::string name, std::string filename, std::string type, std::string data);
// The body and its Content-Type for `parts`.
std::pair<std::string, std::string> multipart_body(const std::vector<FormPart>& parts);

// The loopback port the process's application is served on (started on
// first use).
int served_port();
// The loopback port `app` is served on (started on first use).
int served_port(const api::App& app);

// A bare connection to the served application, for requests the client
// cannot express (malformed, chunked, streamed).
class RawConnection {
 public:
  explicit RawConnection(int port = served_port());
  // From the loopback address `from` (any of 127/8), as another computer.
  RawConnection(int port, const std::string& from);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // False once the server closed or reset the connection.
  bool write(std::string_view bytes);
  // Reads one answer; status 0 when the connection ended first.
  TestResponse read_response(bool head_request = false);
  // The bytes the server sends until it closes the connection (or `limit`
  // bytes), unparsed; `reset` tells whether it ended with a reset.
  std::string read_to_close(bool& reset, std::size_t limit = 64u << 20);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A chunked POST of a small JSON body whose trailer holds `trailer` (lines
// ending in CR LF), as raw bytes for a RawConnection.
std::string chunked_post_with_trailer(const std::string& path, const std::string& trailer);
// One trailer field of `value_bytes` bytes.
std::string trailer_field(std::size_t value_bytes);

// The process's resident memory, in bytes.
std::uint64_t resident_bytes();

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
