// One person's share of the heavy answers, the backup downloads' turns of
// their own, and the floor on a reader's rate, with slow readers over real
// sockets against the served application.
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
// a 503 and whenever an answer ends, until stopped.
class PacedReader {
 public:
  PacedReader(std::string path, std::string token, double rate, bool again)
      : path_(std::move(path)), token_(std::move(token)), rate_(rate), again_(again) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedReader() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int served() const { return served_; }
  int refused() const { return refused_; }
  bool ended() const { return ended_; }      // the server closed the answer
  bool complete() const { return complete_; }  // its last chunk came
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
      const std::string req = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                              "\r\nConnection: close\r\n\r\n";
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        const std::string head = read_head(fd);
        if (head.rfind("HTTP/1.1 200", 0) == 0) {
          ++served_;
          read_paced(fd);
        } else if (head.rfind("HTTP/1.1 503", 0) == 0) {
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

  // A tenth of a second's bytes every tenth of a second, to the answer's
  // end or the stop.
  void read_paced(int fd) {
    std::string tail;
    std::vector<char> buf(64 * 1024);
    while (!stop_ && !ended_) {
      std::this_thread::sleep_for(100ms);
      for (auto budget = static_cast<std::size_t>(rate_ / 10); budget > 0;) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(budget, buf.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          ended_ = true;
          break;
        }
        budget -= static_cast<std::size_t>(n);
        tail.append(buf.data(), static_cast<std::size_t>(n));
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        if (tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0) complete_ = true;
      }
    }
  }

  void pause(std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d; !stop_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  }

  const std::string path_, token_;
  std::atomic<double> rate_;
  const bool again_;
  std::atomic<bool> stop_{false}, ended_{false}, complete_{false};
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

// One associate's eight slow readers of the transaction log, asking again
// soon after each 503: they hold their share and no more, and the owner's
// backup download and a manager's audit export, tried again and again
// meanwhile, are served.
TEST_F(HeavySharesTest, OneClerksSlowReadersLeaveTheOthersServed) {
  const auto clerk = testing::make_signed_in(db::EmployeeRole::associate, "Cy", "Clerk");
  const auto owner = testing::make_signed_in(db::EmployeeRole::admin, "Ow", "Ner");
  const auto manager = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  seed_sales(100000, clerk.employee.id);
  const std::string backup = recorded_backup(2 << 20);

  std::vector<std::unique_ptr<PacedReader>> slow;
  for (int i = 0; i < 8; ++i)
    slow.push_back(std::make_unique<PacedReader>("/api/transactions/export.csv", clerk.token, 32 * 1024, true));
  ASSERT_TRUE(eventually(
      [] { return heavy::stats().held == heavy::SHARE_HELD && heavy::stats().waiting == heavy::SHARE_WAITING; },
      30s));

  TestClient as_owner, as_manager;
  as_owner.with_token(owner.token);
  as_manager.with_token(manager.token);
  int downloads = 0, exports = 0;
  const int tries = 12;
  for (int i = 0; i < tries; ++i) {
    auto d = as_owner.get("/api/backups/download/" + backup);
    downloads += d.status == 200 && d.body.size() == (2u << 20);
    auto e = as_manager.get("/api/audit/export.csv");
    exports += e.status == 200 && !e.cut_short;
    EXPECT_LE(heavy::stats().held, heavy::AT_ONCE);
    std::this_thread::sleep_for(1s);
  }
  int clerk_served = 0, clerk_refused = 0;
  for (auto& r : slow) {
    r->stop();
    clerk_served += r->served();
    clerk_refused += r->refused();
  }
  EXPECT_GE(downloads * 4, tries * 3) << downloads << " of " << tries;
  EXPECT_GE(exports * 4, tries * 3) << exports << " of " << tries;
  // The clerk held two at a time (two more waiting), the other four asked
  // again and again and were told no at once.
  EXPECT_GE(clerk_served, heavy::SHARE_HELD);
  EXPECT_GT(clerk_refused, 8);
  slow.clear();
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0 && heavy::backup_download_stats().held == 0; }, 30s));
}

// A reader below the floor, slow but steady (each write still completes
// within the write time-out) or stopped, is cut and its turn given back
// once the window has passed; one above it reads on. Readers of three
// people, so no share is in the way.
TEST_F(HeavySharesTest, ReadersBelowTheFloorAreCutAndTheirTurnsGiven) {
  seed_events(60000);
  std::vector<std::string> tokens;
  for (const char* name : {"One", "Two", "Three"})
    tokens.push_back(testing::make_signed_in(db::EmployeeRole::manager, "Mgr", name).token);
  const std::string path = "/api/audit/export.csv?action_prefix=loan.";
  PacedReader stopped(path, tokens[0], 0, false);
  PacedReader trickle(path, tokens[1], 4 * 1024, false);
  PacedReader steady(path, tokens[2], 64 * 1024, false);
  ASSERT_TRUE(eventually([] { return heavy::stats().held == 3; }, 30s));

  const auto window = std::chrono::duration_cast<std::chrono::seconds>(heavy::READER_FLOOR.window);
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 1; }, window + 8s)) << heavy::stats().held;
  // What the kernel still held reaches the reader, then the end, without
  // the last chunk.
  trickle.hurry();
  EXPECT_TRUE(eventually([&] { return trickle.ended(); }, 10s));
  EXPECT_FALSE(trickle.complete());
  EXPECT_FALSE(steady.ended());
  EXPECT_EQ(heavy::stats().held, 1);
  steady.stop();
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }, 30s));
}

// Each route that takes a turn tells its rules in the API description.
TEST_F(HeavySharesTest, TheRoutesThatTakeATurnDescribeIt) {
  const auto doc = TestClient().get("/openapi.json").json();
  for (const char* path : {"/api/transactions/export.csv", "/api/audit/export.csv", "/api/firearms/export.csv",
                           "/api/reports/accounting/export.csv", "/api/reports/sales-tax/export.csv",
                           "/api/leads/{report_id}/download"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(doc["paths"].contains(path));
    EXPECT_EQ(doc["paths"][path]["get"].value("description", ""), heavy::described());
    EXPECT_TRUE(doc["paths"][path]["get"]["responses"].contains("503"));
  }
  EXPECT_EQ(doc["paths"]["/api/backups/download/{filename}"]["get"].value("description", ""),
            heavy::described_backup_download());
  EXPECT_NE(heavy::described().find("at most 2 of them"), std::string::npos) << heavy::described();
  EXPECT_NE(heavy::described().find("16 KiB/s on average over 20 s"), std::string::npos);
}

}  // namespace
}  // namespace corvance
