// The audit export read a page at a time from one snapshot into its file
// before it is sent, and the bound on exports being written, with real
// clients over a real socket.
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
#include "api/spool.h"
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
  // The whole body has come (as long as its Content-Length).
  bool ends_body() const {
    const auto head_end = got_.find("\r\n\r\n");
    const auto at = got_.find("Content-Length: ");
    if (head_end == std::string::npos || at == std::string::npos || at > head_end) return false;
    return got_.size() - head_end - 4 == std::stoull(got_.substr(at + 16));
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

// While a client reads slowly, the export holds neither a database
// connection nor a turn: the file was written from one snapshot before its
// first byte went out, so rows written meanwhile, even ones that sort into
// the part not yet sent, are not in it.
TEST_F(ExportPagesTest, SlowReadHoldsNoConnectionAndIsFromOneSnapshot) {
  seed_events(60000);
  auto reader = std::make_unique<SlowReader>("/api/audit/export.csv?action_prefix=loan.", who_.token);
  ASSERT_NE(reader->got().find("200 OK"), std::string::npos) << reader->got();
  auto in_transaction = [] {
    return db::Session().exec(
                        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND state LIKE 'idle in transaction%'")[0][0]
               .int64();
  };
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }));
  EXPECT_EQ(in_transaction(), 0);
  EXPECT_EQ(heavy::sending_stats().held, 1);
  EXPECT_EQ(api::spool::stats().files, 1);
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
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 0 && api::spool::stats().files == 0; }));
  EXPECT_NE(manager().get("/api/audit/export.csv?action_prefix=loan.late").body.find(",old,"), std::string::npos);
}

// A few exports are written at once, each holding its turn while it is
// written (here held up by a lock on the log); a line behind them, as long
// as the writing takes, then 503 with a Retry-After and a sentence that
// says they are being written, past one person's place in it or past the
// line; a full line gives the place of someone's second ask to a person
// who holds nothing. The ones that waited are served once the writing goes
// on.
TEST_F(ExportPagesTest, ExportsBeingWrittenAreBoundedWithALine) {
  seed_events(2000);
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }));
  heavy::reset_stats_for_testing();
  const int holders = heavy::AT_ONCE / heavy::SHARE_HELD, waiters = heavy::MAX_WAITING / heavy::SHARE_WAITING;
  std::vector<std::string> people;
  for (int i = 0; i < holders + waiters + 1; ++i)
    people.push_back(testing::make_signed_in(db::EmployeeRole::manager, "Mgr", "No" + std::to_string(i)).token);
  auto as = [&](int i) {
    TestClient c;
    c.with_token(people[static_cast<std::size_t>(i)]);
    return c;
  };
  db::Session lock;
  lock.exec("LOCK TABLE audit_log IN ACCESS EXCLUSIVE MODE");
  const std::string path = "/api/audit/export.csv?action_prefix=loan.";
  std::vector<std::future<testing::TestResponse>> asked;
  for (int i = 0; i < heavy::AT_ONCE; ++i)
    asked.push_back(std::async(std::launch::async, [&, i] { return as(i / heavy::SHARE_HELD).get(path); }));
  ASSERT_TRUE(eventually([] { return heavy::stats().held == heavy::AT_ONCE; }));
  auto refused = [&](const testing::TestResponse& r) {
    EXPECT_EQ(r.status, 503);
    const int retry = std::stoi(r.header("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 600);
    EXPECT_EQ(r.detail(), heavy::BUSY_WRITING);
  };
  auto refused_as = [&](int i) { refused(as(i).get(path)); };
  for (int i = 0; i < heavy::MAX_WAITING; ++i) {
    asked.push_back(
        std::async(std::launch::async, [&, i] { return as(holders + i / heavy::SHARE_WAITING).get(path); }));
    ASSERT_TRUE(eventually([i] { return heavy::stats().waiting == i + 1; }));
    // One person's place in line, while the line has room.
    if (i == heavy::SHARE_WAITING - 1) refused_as(holders);
  }
  // Someone who holds nothing takes the place of the newest second ask,
  // which is refused; an ask of theirs beyond that first is past the line.
  auto second = std::move(asked.back());
  asked.pop_back();
  asked.push_back(std::async(std::launch::async, [&] { return as(holders + waiters).get(path); }));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  refused(second.get());
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == heavy::MAX_WAITING; }));
  refused_as(holders + waiters);

  // Longer than any fixed wait would be.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(heavy::stats().waiting, heavy::MAX_WAITING);
  lock.rollback();
  for (auto& q : asked) {
    auto r = q.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.cut_short);
    EXPECT_EQ(r.body.rfind("occurred_at,employee,", 0), 0u);
  }
  EXPECT_EQ(heavy::stats().peak_held, heavy::AT_ONCE);
  EXPECT_EQ(heavy::stats().refused, 3);
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0 && heavy::sending_stats().held == 0; }));
}

}  // namespace
}  // namespace corvance
