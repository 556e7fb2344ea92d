// The audit export read a page at a time from one snapshot, and the bound
// on heavy answers in progress, with real clients over a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../settings/helpers.h"
#include "api/heavy_answers.h"
#include "core/text.h"
#include "db/repository/audit_repo.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using testing::SettingsDbTest;
using testing::TestClient;
namespace heavy = api::heavy_answers;

// `n` events, newest last, a second apart from 2026-01-01, by two
// employees in turn and by the system.
void seed_events(long long n) {
  const long long a = testing::make_signed_in(db::EmployeeRole::associate, "Emp", "One").employee.id;
  const long long b = testing::make_signed_in(db::EmployeeRole::associate, "Emp", "Two").employee.id;
  db::Session s;
  s.exec(
      "INSERT INTO audit_log (occurred_at, employee_id, action, entity_type, entity_id, detail, ip_address) "
      "SELECT timestamp '2026-01-01' + n * interval '1 second', "
      "       (ARRAY[NULL, $2::integer, $3::integer])[1 + n % 3], "
      "       'loan.renew', 'loan', n, 'Renewed loan #' || n || ', fee 12.50', '192.168.1.' || (n % 250) "
      "FROM generate_series(1, $1::integer) AS n",
      n, a, b);
  s.commit();
}

// A client that reads the head and a little of the body, then stops
// reading, its receive window kept small: the server's writes back up, and
// its answer stays in progress until the socket is closed.
class SlowReader {
 public:
  SlowReader(const std::string& path, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(testing::served_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) throw std::runtime_error("send");
    char buf[4096];
    while (got_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~SlowReader() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& got() const { return got_; }
  // Reads on at full speed to the body's last chunk.
  const std::string& read_rest() {
    char buf[65536];
    while (!ends_body()) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // The last chunk has come (a line's end, a chunk's end, then size 0).
  bool ends_body() const {
    static constexpr std::string_view kLast = "\r\n\r\n0\r\n\r\n";
    return got_.size() >= kLast.size() && got_.compare(got_.size() - kLast.size(), kLast.size(), kLast) == 0;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// Waits (up to 20 s) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ExportPagesTest : public SettingsDbTest {
 protected:
  void SetUp() override {
    SettingsDbTest::SetUp();
    if (IsSkipped()) return;
    who_ = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  }
  TestClient manager() const {
    TestClient c;
    c.with_token(who_.token);
    return c;
  }
  testing::SignedIn who_;
};

// The file read in pages is, byte for byte, the whole list written out as
// the export always wrote it: across page ends, with each page's names.
TEST_F(ExportPagesTest, PagedFileIsTheWholeListsBytes) {
  for (long long n : {0LL, 2000LL, 4001LL}) {
    SCOPED_TRACE(n);
    testing::reset_tables();
    who_ = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
    if (n > 0) seed_events(n);
    std::string expected = "occurred_at,employee,action,entity_type,entity_id,detail,ip_address\r\n";
    for (const auto& e : audit_repo::list_events({.action_prefix = "loan.", .limit = 100000}))
      text::append_csv_line(expected, {e.occurred_at ? to_iso(*e.occurred_at) : "", e.employee_name, e.action,
                                       e.entity_type.value_or(""),
                                       e.entity_id ? text::CsvCell::whole(*e.entity_id) : text::CsvCell(""),
                                       e.detail.value_or(""), e.ip_address.value_or("")});
    auto csv = manager().get("/api/audit/export.csv?action_prefix=loan.");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_FALSE(csv.cut_short);
    EXPECT_EQ(csv.body, expected);
    EXPECT_EQ(audit_repo::list_events({.action_prefix = "audit.export", .limit = 1})[0].detail,
              "Exported " + std::to_string(n) + " audit rows (action_prefix=loan.)");
  }
}

// While a client reads slowly, the export holds a cursor, not its rows: its
// connection waits in its transaction between a page's fetch and the next
// (its last statement the fetch, or the look-up of the page's names); rows
// written meanwhile, even ones that sort into the part not yet sent, stay
// out of the file.
TEST_F(ExportPagesTest, SlowReadIsPagedFromOneSnapshot) {
  seed_events(60000);
  auto reader = std::make_unique<SlowReader>("/api/audit/export.csv?action_prefix=loan.", who_.token);
  ASSERT_NE(reader->got().find("200 OK"), std::string::npos) << reader->got();
  auto fetching = [] {
    return db::Session().exec(
                        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND state = 'idle in transaction' AND (query LIKE 'FETCH FORWARD 2000 FROM corvance_rows%' "
                        "OR query LIKE 'SELECT id, first_name, last_name FROM employees %')")
               [0][0]
                   .int64() == 1;
  };
  EXPECT_TRUE(eventually(fetching));
  {
    db::Session s;
    s.exec("INSERT INTO audit_log (occurred_at, action, detail) VALUES (timestamp '2000-01-01', 'loan.late', 'old')");
    s.commit();
  }
  const std::string& file = reader->read_rest();
  EXPECT_TRUE(reader->ends_body());
  EXPECT_EQ(file.find(",old,"), std::string::npos);
  EXPECT_NE(file.find(",loan.renew,loan,1,\"Renewed loan #1, fee 12.50\","), std::string::npos)
      << file.substr(file.size() - 300);
  reader.reset();
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }));
  EXPECT_TRUE(eventually([&] { return !fetching(); }));
  EXPECT_NE(manager().get("/api/audit/export.csv?action_prefix=loan.late").body.find(",old,"), std::string::npos);
}

// A few heavy answers at once, slow readers holding theirs for their whole
// read; a short queue behind them, then 503 with Retry-After and a sentence.
// The ones that waited are served once a reader goes. Two people's readers
// and two others' waiting requests, so each stays within their share.
TEST_F(ExportPagesTest, HeavyAnswersAreBoundedWithAShortQueue) {
  seed_events(60000);
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }));
  heavy::reset_stats_for_testing();
  std::vector<std::string> people;
  for (const char* name : {"A", "B", "C", "D", "E"})
    people.push_back(testing::make_signed_in(db::EmployeeRole::manager, "Mgr", name).token);
  auto as = [&](std::size_t i) {
    TestClient c;
    c.with_token(people[i]);
    return c;
  };
  std::vector<std::unique_ptr<SlowReader>> slow;
  for (int i = 0; i < heavy::AT_ONCE; ++i)
    slow.push_back(std::make_unique<SlowReader>("/api/audit/export.csv?action_prefix=loan.",
                                                people[i / heavy::SHARE_HELD]));
  ASSERT_TRUE(eventually([] { return heavy::stats().held == heavy::AT_ONCE; }));

  const std::string small = "/api/audit/export.csv?action_prefix=audit.";
  std::vector<std::future<testing::TestResponse>> queued;
  for (int i = 0; i < heavy::MAX_WAITING; ++i)
    queued.push_back(std::async(std::launch::async, [&, i] { return as(2 + i / heavy::SHARE_WAITING).get(small); }));
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == heavy::MAX_WAITING; }));

  auto refused = as(4).get(small);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), std::to_string(heavy::RETRY_AFTER_SECONDS));
  EXPECT_EQ(refused.detail(), heavy::BUSY);

  slow.front()->close();
  for (auto& q : queued) {
    auto r = q.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.cut_short);
    EXPECT_EQ(r.body.rfind("occurred_at,employee,", 0), 0u);
  }
  EXPECT_EQ(heavy::stats().peak_held, heavy::AT_ONCE);
  slow.clear();
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }));
}

}  // namespace
}  // namespace corvance
