/*
 * Runs the console application inside the test process on two loopback ports and gives tests the
 * means to talk to it and fill its database. Each server starts when its port is first asked for
 * and then stays up, so what it counts in memory outlives a test; SetUp therefore clears those
 * counters along with the tables. Requests go through an HTTP client, or through a hand-written
 * socket exchange when the source address matters. The row writers commit before they return, so
 * the next request sees their rows.
 */
#include "console_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "api/rate_limit.h"
#include "api/signin_budget.h"
#include "hub/app.h"
#include "hub/auth.h"
#include "hub/console.h"
#include "hub/device_throttle.h"
#include "hub/rows.h"
#include "core/text.h"
#include "hub/serve.h"
#include "core/costly_work.h"

namespace corvance::testing {

// Built on the first call and shared by both servers, which hold on to it by reference; being
// static, it stays in place while they run.
const api::App& console_app() {
  static const api::App app = hub_app::build_app({.admin = hub_console::router(), .frontend_dist = "/nonexistent"});
  return app;
}

namespace {

// A server of its own for the console application, left running to the end.
int served_console(void (*attach)(api::HttpServer&, const api::App&)) {
  // Never deleted on purpose: the server has to keep answering until the process ends.
  auto* svr = new api::HttpServer;
  attach(*svr, console_app());
  // Port 0 lets the system choose a free port, which bind returns, so parallel test runs don't
  // collide.
  int p = svr->bind("127.0.0.1", 0);
  svr->start();
  return p;
}

}  // namespace

int console_port() {
  static const int port = served_console(api::attach);
  return port;
}

// A second server on a port of its own; it shares the application with the first and differs in
// the attach function.
int local_console_port() {
  static const int port = served_console(hub::attach_local_console);
  return port;
}

// Works on local state alone, so several threads may call it at once. Failures to connect, send or
// get an answer throw; an HTTP error status is returned like any other.
Reply post_from(const std::string& from, int port, const std::string& path, const Json& body,
                const std::string& extra_head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  // Closes the socket on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A silent server makes recv fail after 60 seconds, which ends the read loop instead of hanging
  // the test.
  const timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in src{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // The bind has to come before the connect, since that is what fixes the source address the
  // server sees; source port 0 leaves the port to the system.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    throw std::runtime_error("could not connect from " + from);
  const std::string text = body.dump();
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              extra_head + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
  // send may take just part of the request, so the loop goes on from where it stopped.
  // MSG_NOSIGNAL turns a connection closed by the server into an error here, where SIGPIPE would
  // kill the test process.
  for (std::size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("could not send from " + from);
    at += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  // Until the whole body is in, the close or the time-out.
  auto complete = [&] {
    // With the blank line found at 100 and a Content-Length of 20, the answer is complete at 100 +
    // 4 + 20 = 124 bytes. The 16 skipped characters are the header's name, colon and space.
    // Without that header, or with its text in the body alone, this stays false and reading goes
    // on to the close.
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t at = answer.find("Content-Length: ");
    return at < end && answer.size() >= end + 4 + std::stoul(answer.substr(at + 16));
  };
  for (ssize_t n; !complete() && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
    throw std::runtime_error("no answer to " + from);
  // The status follows the nine characters of "HTTP/1.1 ".
  Reply out{std::stoi(answer.substr(9, 3)), answer.substr(head_end + 4), {}};
  // Starts after the status line. The last header's line end is at head_end itself, so the step
  // past it ends the loop.
  for (std::size_t at = answer.find("\r\n") + 2; at < head_end;) {
    const std::size_t end = answer.find("\r\n", at), colon = answer.find(':', at);
    // A line without a colon finds one further on or none at all, and is passed over. Only the
    // first colon splits, so a value may hold more.
    if (colon < end) out.headers.emplace(answer.substr(at, colon - at), text::trim(answer.substr(colon + 1, end - colon - 1)));
    at = end + 2;
  }
  return out;
}

void ConsoleTest::SetUp() {
  HubTest::SetUp();
  // A skip in the base SetUp returns from that function alone; without this check the deletes
  // would still run.
  if (IsSkipped()) return;
  db::Session s;
  // Documents and rollups name their store, so they go before nodes. The audit trail is not
  // emptied, which is why tests take audit_mark first.
  s.exec("DELETE FROM invites");
  s.exec("DELETE FROM documents");
  s.exec("DELETE FROM daily_rollups");
  s.exec("DELETE FROM seen_nonces");
  s.exec("DELETE FROM nodes");
  s.exec("DELETE FROM hub_users");
  s.exec("DELETE FROM hub_settings");
  s.commit();
  // The servers share this process, so these resets reach the very counters they use; otherwise
  // one test's failed sign-ins would count against the next.
  rate_limit::reset_for_testing();
  signin_budget::clear_all();
  hub_auth::reset_signin_budget_for_testing();
  hub_device_throttle::reset_for_testing();
  costly_work::reset_stats_for_testing();
}

// Opens a new client for each request. A GET ignores the body, and a POST without one sends an
// empty string, still labelled as JSON.
Reply ConsoleTest::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                        const std::optional<std::string>& token) const {
  httplib::Client cli("127.0.0.1", console_port());
  cli.set_read_timeout(60, 0);
  httplib::Headers h;
  if (token) h.emplace("Authorization", "Bearer " + *token);
  httplib::Result r = method == "GET" ? cli.Get(path, h)
                                      : cli.Post(path, h, body ? body->dump() : std::string(), "application/json");
  if (!r) throw std::runtime_error("no answer to " + method + " " + path);
  return Reply{r->status, r->body, r->headers};
}

// Throws on failure because a fatal gtest assertion can't be used in a function that returns a
// value.
std::string ConsoleTest::set_up(const std::string& hub_name) {
  Reply r = post("/api/hub/setup",
                 {{"hub_name", hub_name}, {"username", "owner"}, {"display_name", "The Owner"}, {"password", "a good password"}});
  if (r.status != 200) throw std::runtime_error("set-up failed: " + r.body);
  return r.json()["token"];
}

// Stores a hash of the given password so that the user can also sign in through the route; the
// token itself is made without a request.
std::string ConsoleTest::token_for(const std::string& role, const std::string& password) {
  hub::HubUser u = make_user(role);
  db::Session s;
  s.exec("UPDATE hub_users SET password_hash = $1 WHERE id = $2", hub_auth::hash_password(password), u.id);
  s.commit();
  return hub_auth::make_token(u);
}

// An empty trail gives 0, and audit_after(0) then returns all of it.
long long ConsoleTest::audit_mark() { return count("SELECT coalesce(max(id), 0) FROM hub_audit"); }

// Absent values become JSON null and keep their keys, so a test can compare whole entries.
Json ConsoleTest::audit_after(long long mark) {
  db::Session s;
  Json out = Json::array();
  for (const auto& a :
       db::read_rows<hub::HubAudit>(s.exec("SELECT * FROM hub_audit WHERE id > $1 ORDER BY id", mark)))
    out.push_back({{"action", a.action},
                   {"actor", a.actor ? Json(*a.actor) : Json(nullptr)},
                   {"detail", a.detail ? Json(*a.detail) : Json(nullptr)},
                   {"ip", a.ip_address ? Json(*a.ip_address) : Json(nullptr)}});
  return out;
}

// Writing the same type and global_id again replaces the data and the deleted flag and takes a new
// hub_seq, but keeps the first owner, version and first_seen_at. RETURNING yields the row's number
// in both cases.
long long put_document(const std::string& node_id, const std::string& type, const std::string& global_id,
                       const Json& data, bool deleted) {
  db::Session s;
  auto r = s.exec(
      "INSERT INTO documents (doc_type, global_id, owner_node, version, deleted, data, hub_seq, first_seen_at, "
      "received_at) VALUES ($1, $2, $3, '1', $4, $5::jsonb, nextval('hub_seq'), $6, $6) "
      "ON CONFLICT (doc_type, global_id) DO UPDATE SET deleted = EXCLUDED.deleted, data = EXCLUDED.data, "
      "hub_seq = EXCLUDED.hub_seq, received_at = EXCLUDED.received_at RETURNING hub_seq",
      type, global_id, node_id, deleted, data.dump(), utc_now());
  s.commit();
  return r[0][0].int64();
}

// Takes the summary as text, so a test can store figures of any shape, as long as the database
// accepts them as JSON.
void put_rollup(const std::string& node_id, const std::string& date, const std::string& summary_json) {
  db::Session s;
  s.exec("INSERT INTO daily_rollups (node_id, business_date, summary, received_at) VALUES ($1, $2, $3::jsonb, $4)",
         node_id, date, summary_json, utc_now());
  s.commit();
}

}  // namespace corvance::testing
