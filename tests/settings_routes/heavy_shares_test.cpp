// Slow readers hold only what is cheap: an export is written out first and
// sent from its file, holding no turn; what is being sent is bounded per
// person; and the floor on a reader's rate cuts only readers below it,
// with a reset. Slow readers over real sockets against the served
// application.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../settings/helpers.h"
#include "api/heavy_answers.h"
#include "api/spool.h"
#include "integrations/backup/engine.h"
#include "support/scratch_dir.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using namespace std::chrono_literals;
using testing::SettingsDbTest;
using testing::TestClient;
namespace fs = std::filesystem;
namespace heavy = api::heavy_answers;

template <class F>
bool eventually(F done, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A client on a thread of its own reading an answer at `rate` bytes a
// second (0: nothing past the head), its receive buffer kept small so the
// server's writes follow its reading. With `again`, it asks anew 0.5 s after
// a 503 and whenever an answer ends, until stopped. HTTP/1.1, or 1.0 with
// `http10`.
class PacedReader {
 public:
  PacedReader(std::string path, std::string token, double rate, bool again, bool http10 = false)
      : path_(std::move(path)), token_(std::move(token)), rate_(rate), again_(again), http10_(http10) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedReader() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int served() const { return served_; }
  int refused() const { return refused_; }
  bool ended() const { return ended_; }  // the server closed the answer
  bool reset() const { return reset_; }  // with a reset
  // The body's whole length came (the answer's Content-Length).
  bool complete() const { return complete_; }
  // Reads on at full speed what is left.
  void hurry() { rate_ = 1e9; }

 private:
  void run() {
    do {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int small = 16 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(testing::served_port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string req = "GET " + path_ + (http10_ ? " HTTP/1.0" : " HTTP/1.1") +
                              "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                              "\r\nConnection: close\r\n\r\n";
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        const std::string head = read_head(fd);
        if (head.find(" 200 ") == 8) {
          ++served_;
          const auto at = head.find("Content-Length: ");
          length_ = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
          read_paced(fd);
        } else if (head.find(" 503 ") == 8) {
          ++refused_;
          ::close(fd);
          pause(500ms);
          continue;
        }
      }
      ::close(fd);
    } while (again_ && !stop_);
  }

  std::string read_head(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd, &c, 1, 0) != 1) break;
      got += c;
    }
    return got;
  }

  // Every tenth of a second, what the rate allows since the answer began
  // (a late wake-up catches up), to the answer's end or the stop.
  void read_paced(int fd) {
    std::uint64_t got = 0;
    std::vector<char> buf(64 * 1024);
    ended_ = complete_ = false;
    const auto began = std::chrono::steady_clock::now();
    double allowed = 0;
    auto last = began;
    while (!stop_ && !ended_) {
      std::this_thread::sleep_for(100ms);
      const auto now = std::chrono::steady_clock::now();
      allowed += rate_ * std::chrono::duration<double>(now - last).count();
      last = now;
      const double owed = std::max(0.0, allowed - static_cast<double>(got));
      for (auto budget = static_cast<std::size_t>(std::min(owed, 1e9)); budget > 0;) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(budget, buf.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          reset_ = n < 0 && errno == ECONNRESET;
          ended_ = true;
          break;
        }
        budget -= static_cast<std::size_t>(n);
        got += static_cast<std::uint64_t>(n);
        if (length_ > 0 && got == length_) complete_ = true;
      }
    }
  }

  void pause(std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d; !stop_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  }

  const std::string path_, token_;
  std::atomic<double> rate_;
  const bool again_, http10_;
  std::uint64_t length_ = 0;
  std::atomic<bool> stop_{false}, ended_{false}, reset_{false}, complete_{false};
  std::atomic<int> served_{0}, refused_{0};
  std::thread thread_;
};

class HeavySharesTest : public SettingsDbTest {
 protected:
  void SetUp() override {
    SettingsDbTest::SetUp();
    if (IsSkipped()) return;
    root_ = testing::fresh_scratch_dir("heavy-shares");
    backup_engine::set_backup_dir((root_ / "backups").string());
    EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }, 30s));
    heavy::reset_stats_for_testing();
  }
  void TearDown() override {
    backup_engine::set_backup_dir(std::nullopt);
    fs::remove_all(root_);
    SettingsDbTest::TearDown();
  }

  // A shop with `n` sales, each with a line of notes: an export of
  // several megabytes.
  static void seed_sales(long long n, long long employee_id) {
    const auto c = testing::committed(db::Customer{.first_name = "Sam", .last_name = "Seller"});
    const auto i = testing::committed(db::Item{.description = "Gold ring"});
    db::Session s;
    s.exec(
        "INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tender_type, created_at, notes) "
        "SELECT 'sale', $2, $3, $4, (n % 500) + 0.25, 'cash', timestamp '2025-01-01' + n * interval '1 minute', "
        "       'Sold over the counter, ticket ' || n || ', paid in full, receipt printed' "
        "FROM generate_series(1, $1::integer) AS n",
        n, c.id, i.id, employee_id);
    s.commit();
  }

  // `n` audit events: an export of about 110 bytes each.
  static void seed_events(long long n) {
    db::Session s;
    s.exec(
        "INSERT INTO audit_log (occurred_at, action, entity_type, entity_id, detail, ip_address) "
        "SELECT timestamp '2026-01-01' + n * interval '1 second', 'loan.renew', 'loan', n, "
        "       'Renewed loan #' || n || ', fee 12.50', '192.168.1.' || (n % 250) "
        "FROM generate_series(1, $1::integer) AS n",
        n);
    s.commit();
  }

  // A recorded backup of `bytes`.
  std::string recorded_backup(std::size_t bytes) {
    backup_engine::ensure_backup_dir();
    const std::string name = "shop_2026-01-01_000000.sql.gz";
    const fs::path path = root_ / "backups" / name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    backup_engine::append_manifest({{"filename", name},
                                    {"status", "SUCCESS"},
                                    {"sha256", backup_engine::hash_file(path.string())},
                                    {"size_bytes", bytes}});
    return name;
  }

  fs::path root_;
};

// Two associates' four slow readers each (above the floor, asking again
// 0.5 s after each 503) and two admins' slow backup downloads: they hold
// their places to send and no producer's turn, and a manager's audit
// export, an admin's transaction export and the owner's backup download,
// tried again and again meanwhile, are served whole.
TEST_F(HeavySharesTest, TwoClerksAndTwoAdminsSlowReadersLeaveTheOthersServed) {
  const auto clerk1 = testing::make_signed_in(db::EmployeeRole::associate, "Cy", "Clerk");
  const auto clerk2 = testing::make_signed_in(db::EmployeeRole::associate, "Di", "Clerk");
  const auto admin1 = testing::make_signed_in(db::EmployeeRole::admin, "Al", "Admin");
  const auto admin2 = testing::make_signed_in(db::EmployeeRole::admin, "Bo", "Admin");
  const auto admin = testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
  const auto owner = testing::make_signed_in(db::EmployeeRole::admin, "Ow", "Ner");
  const auto manager = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  seed_sales(100000, clerk1.employee.id);
  const std::size_t backup_bytes = 2u << 20;
  const std::string backup = recorded_backup(backup_bytes);

  std::vector<std::unique_ptr<PacedReader>> slow;
  for (const auto* clerk : {&clerk1, &clerk2})
    for (int i = 0; i < heavy::SENDING_SHARE; ++i)
      slow.push_back(std::make_unique<PacedReader>("/api/transactions/export.csv", clerk->token, 25000, true));
  for (const auto* a : {&admin1, &admin2})
    slow.push_back(std::make_unique<PacedReader>("/api/backups/download/" + backup, a->token, 25000, true));
  // All ten are being sent, and none holds a producer's turn.
  ASSERT_TRUE(eventually(
      [] { return heavy::sending_stats().held == 2 * heavy::SENDING_SHARE + 2 && heavy::stats().held == 0; }, 60s))
      << heavy::sending_stats().held << " " << heavy::stats().held;

  TestClient as_owner, as_manager, as_admin;
  as_owner.with_token(owner.token);
  as_manager.with_token(manager.token);
  as_admin.with_token(admin.token);
  auto whole = [](const testing::TestResponse& r) {
    return r.status == 200 && !r.cut_short && r.header("Content-Length") == std::to_string(r.body.size());
  };
  int downloads = 0, audits = 0, logs = 0;
  const int tries = 8;
  for (int i = 0; i < tries; ++i) {
    auto d = as_owner.get("/api/backups/download/" + backup);
    downloads += whole(d) && d.body.size() == backup_bytes;
    audits += whole(as_manager.get("/api/audit/export.csv"));
    auto t = as_admin.get("/api/transactions/export.csv");
    logs += whole(t) && t.body.rfind("id,date,type,", 0) == 0;
    EXPECT_LE(heavy::stats().held, heavy::AT_ONCE);
    std::this_thread::sleep_for(500ms);
  }
  int clerk_served = 0;
  for (auto& r : slow) {
    EXPECT_FALSE(r->ended());  // above the floor: never cut
    r->stop();
    clerk_served += r->served();
  }
  EXPECT_GE(downloads * 4, tries * 3) << downloads << " of " << tries;
  EXPECT_GE(audits * 4, tries * 3) << audits << " of " << tries;
  EXPECT_GE(logs * 4, tries * 3) << logs << " of " << tries;
  EXPECT_EQ(clerk_served, 2 * heavy::SENDING_SHARE + 2);
  slow.clear();
  // Each file went with its answer.
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 0 && api::spool::stats().files == 0; }, 30s));
  EXPECT_EQ(api::spool::stats().bytes, 0u);
}

// One person has SENDING_SHARE answers being sent at once, exports and
// downloads together; one more is refused at once, whatever is free.
TEST_F(HeavySharesTest, OnePersonsAnswersBeingSentAreBounded) {
  const auto admin = testing::make_signed_in(db::EmployeeRole::admin, "Al", "Admin");
  seed_events(60000);
  const std::string backup = recorded_backup(4u << 20);
  std::vector<std::unique_ptr<PacedReader>> slow;
  for (int i = 0; i < heavy::SENDING_SHARE; ++i)
    slow.push_back(std::make_unique<PacedReader>(i % 2 ? "/api/audit/export.csv" : "/api/backups/download/" + backup,
                                                 admin.token, 0, false));
  ASSERT_TRUE(eventually(
      [] { return heavy::sending_stats().held == heavy::SENDING_SHARE && heavy::stats().held == 0; }, 30s));
  TestClient as_admin;
  as_admin.with_token(admin.token);
  for (const std::string& path : std::vector<std::string>{"/api/audit/export.csv", "/api/backups/download/" + backup}) {
    SCOPED_TRACE(path);
    auto r = as_admin.get(path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), std::to_string(heavy::RETRY_AFTER_SECONDS));
    EXPECT_EQ(r.detail(), heavy::BUSY);
  }
  slow.clear();
  // A client that leaves gives its place and its file back.
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 0 && api::spool::stats().files == 0; }, 30s));
  EXPECT_EQ(as_admin.get("/api/audit/export.csv").status, 200);
}

// Readers just above the floor, over HTTP/1.1 and 1.0, read on past the
// window; one below it, and one that stopped, are cut with a reset (never
// an orderly end, over HTTP/1.0 too) once the window has passed, their
// places and files given back. Readers of several people, so no share is
// in the way.
TEST_F(HeavySharesTest, OnlyReadersBelowTheFloorAreCutAndWithAReset) {
  seed_events(60000);
  struct Case {
    double rate;
    bool http10, cut;
  } cases[] = {{17 * 1024., false, false}, {18 * 1024., true, false}, {19 * 1024., false, false},
               {20 * 1024., true, false},  {4 * 1024., true, true},    {0, false, true}};
  const std::string path = "/api/audit/export.csv?action_prefix=loan.";
  std::vector<std::unique_ptr<PacedReader>> readers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto who = testing::make_signed_in(db::EmployeeRole::manager, "Mgr", "No" + std::to_string(i));
    readers.push_back(std::make_unique<PacedReader>(path, who.token, cases[i].rate, false, cases[i].http10));
  }
  ASSERT_TRUE(eventually([&] { return heavy::sending_stats().held == static_cast<int>(std::size(cases)); }, 30s));

  const auto window = std::chrono::duration_cast<std::chrono::seconds>(heavy::READER_FLOOR.window);
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 4; }, window + 8s))
      << heavy::sending_stats().held;
  std::this_thread::sleep_for(5s);
  // What the kernel still held reaches the cut readers, then the reset.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].cut) readers[i]->hurry();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].rate);
    if (cases[i].cut) {
      EXPECT_TRUE(eventually([&] { return readers[i]->ended(); }, 10s));
      EXPECT_TRUE(readers[i]->reset());
      EXPECT_FALSE(readers[i]->complete());
    } else {
      EXPECT_FALSE(readers[i]->ended());
    }
  }
  EXPECT_EQ(heavy::sending_stats().held, 4);
  readers.clear();
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 0 && api::spool::stats().files == 0; }, 30s));
}

// Each route that takes a turn or a place tells its rules in the API
// description.
TEST_F(HeavySharesTest, TheRoutesThatTakeATurnDescribeIt) {
  const auto doc = TestClient().get("/openapi.json").json();
  auto described = [&](const char* path, const std::string& rules) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(doc["paths"].contains(path));
    EXPECT_EQ(doc["paths"][path]["get"].value("description", ""), rules);
    EXPECT_TRUE(doc["paths"][path]["get"]["responses"].contains("503"));
  };
  for (const char* path : {"/api/transactions/export.csv", "/api/audit/export.csv", "/api/firearms/export.csv",
                           "/api/reports/accounting/export.csv", "/api/reports/sales-tax/export.csv"})
    described(path, heavy::described());
  for (const char* path : {"/api/leads/{report_id}/download", "/api/backups/download/{filename}"})
    described(path, heavy::described_sending());
  EXPECT_NE(heavy::described().find("at most 2, each holding its turn only while it is written"), std::string::npos)
      << heavy::described();
  EXPECT_NE(heavy::described_sending().find("at most 4 answers being sent at once"), std::string::npos);
  EXPECT_NE(heavy::described_sending().find("16 KiB/s on average over 20 s"), std::string::npos);
}

}  // namespace
}  // namespace corvance
