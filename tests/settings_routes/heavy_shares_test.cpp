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
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../settings/helpers.h"
#include "api/csv_export.h"
#include "api/heavy_answers.h"
#include "api/spool.h"
#include "core/errors.h"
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

// Asks for `path` and closes the connection at once, with a reset when
// `reset`: an ask whose client has gone before anything was answered.
void closed_ask(const std::string& path, const std::string& token, bool reset) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(testing::served_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (reset) {
    linger now{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(fd);
}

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

// Eight associates' four slow readers each of the transaction export
// (above the floor, asking again 0.5 s after each 503): they hold their
// places to send and no producer's turn, and a manager's audit export, an
// admin's transaction export and the owner's backup download, tried again
// and again meanwhile, are served whole: people, not places, are the bound.
TEST_F(HeavySharesTest, EightClerksSlowReadersLeaveTheOthersServed) {
  const int clerks = 8;
  std::vector<testing::SignedIn> clerk;
  for (int i = 0; i < clerks; ++i)
    clerk.push_back(testing::make_signed_in(db::EmployeeRole::associate, "Clerk", "No" + std::to_string(i)));
  const auto admin = testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
  const auto owner = testing::make_signed_in(db::EmployeeRole::admin, "Ow", "Ner");
  const auto manager = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  // A few megabytes each: at 25 KB/s none of them ends within the test.
  seed_sales(20000, clerk[0].employee.id);
  seed_events(20000);
  const std::size_t backup_bytes = 2u << 20;
  const std::string backup = recorded_backup(backup_bytes);

  TestClient as_owner, as_manager, as_admin;
  as_owner.with_token(owner.token);
  as_manager.with_token(manager.token);
  as_admin.with_token(admin.token);
  auto whole = [](const testing::TestResponse& r) {
    return r.status == 200 && !r.cut_short && r.header("Content-Length") == std::to_string(r.body.size());
  };
  auto timed = [](auto ask) {
    const auto began = std::chrono::steady_clock::now();
    ask();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  struct Asked {
    std::string name;
    std::function<bool()> ask;
    double quiet = 0, slowest = 0;
    int served = 0;
  };
  std::vector<Asked> asked = {
      {"owner's download", [&] {
         auto d = as_owner.get("/api/backups/download/" + backup);
         return whole(d) && d.body.size() == backup_bytes;
       }},
      {"manager's audit export", [&] { return whole(as_manager.get("/api/audit/export.csv")); }},
      {"admin's transaction export", [&] {
         auto t = as_admin.get("/api/transactions/export.csv");
         return whole(t) && t.body.rfind("id,date,type,", 0) == 0;
       }}};
  for (auto& a : asked) a.quiet = timed(a.ask);

  std::vector<std::unique_ptr<PacedReader>> slow;
  for (const auto& c : clerk)
    for (int i = 0; i < heavy::SENDING_SHARE; ++i)
      slow.push_back(std::make_unique<PacedReader>("/api/transactions/export.csv", c.token, 25000, true));
  // All are being sent, and none holds a producer's turn.
  ASSERT_TRUE(eventually(
      [&] { return heavy::sending_stats().held == clerks * heavy::SENDING_SHARE && heavy::stats().held == 0; },
      50s))
      << heavy::sending_stats().held << " " << heavy::stats().held;

  const int tries = 8;
  for (int i = 0; i < tries; ++i) {
    for (auto& a : asked) {
      bool ok = false;
      a.slowest = std::max(a.slowest, timed([&] { ok = a.ask(); }));
      a.served += ok;
    }
    EXPECT_LE(heavy::stats().held, heavy::AT_ONCE);
    std::this_thread::sleep_for(250ms);
  }
  int clerk_served = 0;
  for (auto& r : slow) {
    EXPECT_FALSE(r->ended());  // above the floor: never cut
    r->stop();
    clerk_served += r->served();
  }
  for (const auto& a : asked) {
    EXPECT_GE(a.served * 4, tries * 3) << a.name << ": " << a.served << " of " << tries;
    // Told, not judged: times are noisy on a shared machine.
    std::cout << a.name << ": " << a.served << "/" << tries << ", slowest " << a.slowest / a.quiet
              << "x of quiet (" << a.quiet << " s)\n";
  }
  EXPECT_EQ(clerk_served, clerks * heavy::SENDING_SHARE);
  slow.clear();
  // Each file went with its answer.
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 0 && api::spool::stats().files == 0; }, 30s));
  EXPECT_EQ(api::spool::stats().bytes, 0u);
}

// The places to send: a person's own share; past SENDING_AT_ONCE less
// SENDING_KEPT, only someone sending nothing takes one; past them all,
// no one. Each refusal says which.
TEST_F(HeavySharesTest, TheLastPlacesToSendAreKeptForWhoeverSendsNothing) {
  auto person = [](int i) { return heavy::Holder{"employee test-" + std::to_string(i)}; };
  std::vector<std::shared_ptr<void>> held;
  auto refusal = [](auto take) -> std::string {
    try {
      take();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 503);
      return e.what();
    }
    return "";
  };
  const int shared_places = heavy::SENDING_AT_ONCE - heavy::SENDING_KEPT;
  int people = 0;
  for (; static_cast<int>(held.size()) < shared_places; ++people)
    for (int i = 0; i < heavy::SENDING_SHARE; ++i) held.push_back(heavy::take_sending(person(people)));
  EXPECT_EQ(refusal([&] { heavy::take_sending(person(0)); }), heavy::SHARE_SENDING);
  // Someone sending one already takes no kept place; someone sending
  // nothing does, up to the last.
  held.push_back(heavy::take_sending(person(people)));
  EXPECT_EQ(refusal([&] { heavy::take_sending(person(people)); }), heavy::BUSY_SENDING);
  while (static_cast<int>(held.size()) < heavy::SENDING_AT_ONCE) held.push_back(heavy::take_sending(person(++people)));
  EXPECT_EQ(refusal([&] { heavy::take_sending(person(++people)); }), heavy::BUSY_SENDING);
  EXPECT_EQ(heavy::sending_stats().held, heavy::SENDING_AT_ONCE);
  held.pop_back();
  held.push_back(heavy::take_sending(person(people)));
  held.clear();
  EXPECT_EQ(heavy::sending_stats().held, 0);
}

// The producers' turns: a person holds a second only while no one holding
// fewer waits; a freed turn goes to whoever in line holds the fewest,
// however long they have waited.
TEST_F(HeavySharesTest, AFreedTurnGoesToWhoeverHoldsTheFewest) {
  const heavy::Holder a{"employee test-a"}, b{"employee test-b"}, c{"employee test-c"};
  std::vector<heavy::Turn> held;
  // Nobody waits: each takes a second turn at once.
  for (const auto* who : {&a, &a, &b, &b}) held.push_back(heavy::take(*who));
  ASSERT_EQ(heavy::stats().held, heavy::AT_ONCE);
  auto asks = [](const heavy::Holder& who) {
    return std::async(std::launch::async, [who] { return heavy::take(who); });
  };
  auto a3 = asks(a);
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == 1; }, 10s));
  auto b3 = asks(b);
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == 2; }, 10s));
  auto c1 = asks(c);
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == 3; }, 10s));
  auto c2 = asks(c);
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == 4; }, 10s));
  std::this_thread::sleep_for(6s);  // past the old fixed wait: nobody is refused
  EXPECT_EQ(heavy::stats().refused, 0);

  held[2].producing.reset();  // one of b's: to c, who holds none, though last in line
  EXPECT_EQ(c1.wait_for(10s), std::future_status::ready);
  EXPECT_NE(a3.wait_for(200ms), std::future_status::ready);
  EXPECT_NE(b3.wait_for(0s), std::future_status::ready);
  held[3].producing.reset();  // b's other: b now holds none
  EXPECT_EQ(b3.wait_for(10s), std::future_status::ready);
  EXPECT_NE(c2.wait_for(200ms), std::future_status::ready);
  held[0].producing.reset();  // a and c hold one each: the first in line
  EXPECT_EQ(a3.wait_for(10s), std::future_status::ready);
  EXPECT_NE(c2.wait_for(200ms), std::future_status::ready);
  held[1].producing.reset();
  EXPECT_EQ(c2.wait_for(10s), std::future_status::ready);
  held.clear();
  held.push_back(a3.get());
  held.push_back(b3.get());
  held.push_back(c1.get());
  held.push_back(c2.get());
  EXPECT_EQ(heavy::stats().refused, 0);
  held.clear();
  EXPECT_EQ(heavy::stats().held, 0);
  EXPECT_EQ(heavy::sending_stats().held, 0);
}

// A large shop's exports take longer to write than a fixed wait (here a
// few thousand rows, paused after each piece as a million rows take): two
// managers' four whole exports take every turn, and a third manager and an
// admin, asking a second later, wait and are served whole once those end,
// never refused; the counter's loans are served meanwhile.
TEST_F(HeavySharesTest, AThirdPersonWaitsForALargeShopsExportsAndIsServed) {
  const auto m1 = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  const auto m2 = testing::make_signed_in(db::EmployeeRole::manager, "Max", "Ng");
  const auto third = testing::make_signed_in(db::EmployeeRole::manager, "Tia", "Third");
  const auto admin = testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
  const auto clerk = testing::make_signed_in(db::EmployeeRole::associate, "Cy", "Clerk");
  seed_sales(6000, clerk.employee.id);  // some fourteen pieces: ten seconds
  const auto customer = testing::committed(db::Customer{.first_name = "Lou", .last_name = "Lender"});
  {
    db::Session s;
    for (const char* key : {"require_open_drawer", "require_id_image"})
      s.exec("INSERT INTO settings (key, value, updated_at) VALUES ($1, 'false', now()) "
             "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
             std::string(key));
    s.commit();
  }
  api::csv_export::set_piece_pause_for_testing(700ms);
  struct Unpause {
    ~Unpause() { api::csv_export::set_piece_pause_for_testing(0ms); }
  } unpause;

  auto export_as = [](const std::string& token) {
    return std::async(std::launch::async, [token] {
      TestClient c;
      c.with_token(token);
      return c.get("/api/transactions/export.csv");
    });
  };
  std::vector<std::future<testing::TestResponse>> first;
  for (const auto* m : {&m1, &m2})
    for (int i = 0; i < 2; ++i) first.push_back(export_as(m->token));
  ASSERT_TRUE(eventually([] { return heavy::stats().held == heavy::AT_ONCE; }, 20s));
  std::this_thread::sleep_for(1s);
  std::vector<std::future<testing::TestResponse>> later;
  for (const auto* who : {&third, &admin}) later.push_back(export_as(who->token));
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == 2; }, 10s));

  TestClient counter;
  counter.with_token(clerk.token);
  int loans = 0, tried = 0;
  while (later[0].wait_for(200ms) != std::future_status::ready && tried < 100) {
    auto loan = counter.post("/api/loans", {{"customer_id", customer.id},
                                            {"description", "Ring"},
                                            {"principal", 60},
                                            {"tender_type", "store_credit"}});
    loans += loan.status == 200;
    EXPECT_EQ(loan.status, 200) << loan.body;
    ++tried;
  }
  EXPECT_GT(tried, 0);
  EXPECT_EQ(loans, tried);

  auto whole = [](const testing::TestResponse& r) {
    return r.status == 200 && !r.cut_short && r.header("Content-Length") == std::to_string(r.body.size()) &&
           r.body.rfind("id,date,type,", 0) == 0;
  };
  std::size_t size = 0;
  for (auto& f : first) {
    auto r = f.get();
    EXPECT_TRUE(whole(r)) << r.status << " " << r.body.substr(0, 200);
    size = r.body.size();
  }
  for (auto& f : later) {
    auto r = f.get();
    EXPECT_TRUE(whole(r)) << r.status << " " << r.body.substr(0, 200);
    // The same rows (the loans came after): the whole file.
    EXPECT_GE(r.body.size(), size);
  }
  EXPECT_EQ(heavy::stats().refused, 0);
  EXPECT_EQ(heavy::stats().peak_held, heavy::AT_ONCE);
}

// The line: a person's further asks take only the places not kept, within
// their share; a first ask (of someone who holds no turn and waits for
// none) takes a kept place, and once every place is taken, the place of
// the newest further ask of whoever has the most in hand, which is then
// refused; only a line of first asks refuses one more. A refusal's
// Retry-After is when the soonest production in progress is likely to end,
// however long the line.
TEST_F(HeavySharesTest, TheLineKeepsPlacesForFirstAsks) {
  static_assert(heavy::AT_ONCE * heavy::SHARE_WAITING == heavy::MAX_WAITING - heavy::LINE_KEPT);
  auto person = [](const std::string& name) { return heavy::Holder{"employee line-" + name}; };
  auto asks = [](heavy::Holder who) { return std::async(std::launch::async, [who] { return heavy::take(who); }); };
  // The refusal's sentence, and its Retry-After in seconds.
  auto refusal = [](std::future<heavy::Turn>& f, int* retry_after = nullptr) -> std::string {
    if (f.wait_for(10s) != std::future_status::ready) return "still waiting";
    try {
      f.get();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 503);
      for (const auto& [k, v] : e.headers())
        if (k == "Retry-After" && retry_after) *retry_after = std::stoi(v);
      return e.what();
    }
    return "served";
  };
  auto waiting = [](int n) { return eventually([n] { return heavy::stats().waiting == n; }, 10s); };
  // One production of a known length to reckon from.
  const auto began = std::chrono::steady_clock::now();
  {
    auto timed = heavy::take(person("timed"));
    std::this_thread::sleep_for(1500ms);
  }
  const int took =
      static_cast<int>(std::ceil(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()));

  std::vector<heavy::Turn> held;
  for (int i = 0; i < heavy::AT_ONCE; ++i) held.push_back(heavy::take(person("p" + std::to_string(i))));
  // Their further asks, two each, take the places not kept.
  std::vector<std::future<heavy::Turn>> further;
  for (int i = 0; i < heavy::AT_ONCE; ++i)
    for (int k = 0; k < heavy::SHARE_WAITING; ++k) {
      further.push_back(asks(person("p" + std::to_string(i))));
      ASSERT_TRUE(waiting(static_cast<int>(further.size())));
    }
  auto past_share = asks(person("p0"));
  int retry_after = 0;
  EXPECT_EQ(refusal(past_share, &retry_after), heavy::BUSY_WRITING);
  EXPECT_GE(retry_after, 1);
  EXPECT_LE(retry_after, took + 1);

  // First asks take the kept places; a further ask of theirs is refused.
  std::vector<std::future<heavy::Turn>> firsts;
  firsts.push_back(asks(person("q0")));
  ASSERT_TRUE(waiting(heavy::MAX_WAITING - heavy::LINE_KEPT + 1));
  auto q0_again = asks(person("q0"));
  EXPECT_EQ(refusal(q0_again), heavy::BUSY_WRITING);
  for (int i = 1; i < heavy::LINE_KEPT; ++i) {
    firsts.push_back(asks(person("q" + std::to_string(i))));
    ASSERT_TRUE(waiting(heavy::MAX_WAITING - heavy::LINE_KEPT + 1 + i));
  }
  // The line is full: each first ask now puts out a further one, the
  // newest of whoever has the most in hand (each p holds a turn and waits
  // twice, then once).
  for (std::size_t out : {7, 5, 3, 1, 6, 4, 2, 0}) {
    firsts.push_back(asks(person("r" + std::to_string(out))));
    SCOPED_TRACE(out);
    EXPECT_EQ(refusal(further[out]), heavy::BUSY_WRITING);
    EXPECT_TRUE(waiting(heavy::MAX_WAITING));
  }
  // A line of first asks only: one more is refused, told when the soonest
  // production ends (not a round of them for each four in line).
  auto one_more = asks(person("s"));
  EXPECT_EQ(refusal(one_more, &retry_after), heavy::BUSY_WRITING);
  EXPECT_GE(retry_after, 1);
  EXPECT_LE(retry_after, took + 1);

  // A freed turn goes to the first of those holding none.
  held[0].producing.reset();
  EXPECT_EQ(firsts[0].wait_for(10s), std::future_status::ready);
  EXPECT_NE(firsts[1].wait_for(200ms), std::future_status::ready);
  held.clear();
  for (auto& f : firsts) f.get();  // each turn given back as soon as it comes
  EXPECT_EQ(heavy::stats().held, 0);
  EXPECT_EQ(heavy::stats().waiting, 0);
  EXPECT_EQ(heavy::given_up(), 0);
}

// Asks whose clients have gone cost nobody else: a production whose reader
// closes stops at its next piece, a waiter whose client resets leaves the
// line at once (each counted as given up, never written to its end); and
// six people's two closed asks each, sent again every two seconds, leave a
// manager's export served whole.
TEST_F(HeavySharesTest, ClosedAsksLeaveTheLineAndStopTheirProductions) {
  std::vector<testing::SignedIn> closers;
  for (int i = 0; i < 6; ++i)
    closers.push_back(testing::make_signed_in(db::EmployeeRole::associate, "Cal", "No" + std::to_string(i)));
  const auto manager = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  seed_sales(6000, closers[0].employee.id);  // some fourteen pieces: seven seconds
  seed_events(200);                          // one piece
  api::csv_export::set_piece_pause_for_testing(500ms);
  struct Unpause {
    ~Unpause() { api::csv_export::set_piece_pause_for_testing(0ms); }
  } unpause;
  const std::string path = "/api/transactions/export.csv";
  auto connect_and_ask = [&](const std::string& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(testing::served_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
  };

  // A production whose reader closes stops.
  const int reader = connect_and_ask(closers[0].token);
  ASSERT_TRUE(eventually([] { return heavy::stats().held == 1; }, 10s));
  std::this_thread::sleep_for(700ms);  // a piece or two written
  ::close(reader);
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0; }, 20s));
  EXPECT_EQ(heavy::given_up(), 1);

  // A waiter whose client resets leaves the line.
  std::vector<heavy::Turn> held;
  for (int i = 0; i < heavy::AT_ONCE; ++i)
    held.push_back(heavy::take(heavy::Holder{"employee held-" + std::to_string(i)}));
  const int waiter = connect_and_ask(closers[1].token);
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting == 1; }, 10s));
  linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(waiter, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(waiter);
  EXPECT_TRUE(eventually([] { return heavy::stats().waiting == 0; }, 10s));
  EXPECT_EQ(heavy::given_up(), 2);
  held.clear();

  // Six people's closed asks, two each, again and again.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread again([&] {
    while (!stop) {
      int k = 0;
      for (const auto& c : closers)
        for (int i = 0; i < 2; ++i) closed_ask(path, c.token, ++k % 2 == 0);
      ++rounds;
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  TestClient as_manager;
  as_manager.with_token(manager.token);
  const int tries = 10;
  int served = 0;
  for (int i = 0; i < tries; ++i) {
    auto r = as_manager.get("/api/audit/export.csv");
    const bool whole = r.status == 200 && !r.cut_short && r.header("Content-Length") == std::to_string(r.body.size());
    served += whole;
    if (!whole) std::cout << "manager's export " << i << ": " << r.status << " " << r.body.substr(0, 200) << "\n";
    std::this_thread::sleep_for(300ms);
  }
  stop = true;
  again.join();
  EXPECT_GE(served, 9) << served << " of " << tries << " over " << rounds << " rounds of closed asks";
  EXPECT_GE(rounds, 3);
  EXPECT_TRUE(eventually([] { return heavy::stats().held == 0 && heavy::stats().waiting == 0; }, 20s));
  // Every closed ask was given up; none was written for nobody.
  EXPECT_GE(heavy::given_up(), 2 + 12 * (rounds - 1)) << heavy::given_up() << " over " << rounds << " rounds";
  EXPECT_TRUE(eventually([] { return api::spool::stats().files == 0; }, 20s));
}

// Sixteen clerks' slow readers of the transaction export, each asking anew
// 0.5 s after a 503 and whenever an answer ends (so their productions never
// stop coming), beside a manager's audit export and an admin's transaction
// export, ten each: the two hold nothing when they ask, so each gets into
// the line and is served whole.
TEST_F(HeavySharesTest, SixteenClerksSlowReadersLeaveAManagerAndAnAdminServed) {
  const int clerks = 16;
  std::vector<testing::SignedIn> clerk;
  for (int i = 0; i < clerks; ++i)
    clerk.push_back(testing::make_signed_in(db::EmployeeRole::associate, "Clerk", "No" + std::to_string(i)));
  const auto admin = testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
  const auto manager = testing::make_signed_in(db::EmployeeRole::manager, "Mia", "Ng");
  seed_sales(2000, clerk[0].employee.id);  // some 250 KB: ten seconds at 25 KB/s, four pieces
  seed_events(200);
  api::csv_export::set_piece_pause_for_testing(100ms);
  struct Unpause {
    ~Unpause() { api::csv_export::set_piece_pause_for_testing(0ms); }
  } unpause;
  std::vector<std::unique_ptr<PacedReader>> slow;
  for (const auto& c : clerk)
    for (int i = 0; i < heavy::SENDING_SHARE; ++i)
      slow.push_back(std::make_unique<PacedReader>("/api/transactions/export.csv", c.token, 25000, true));
  // The line is under way.
  ASSERT_TRUE(eventually([] { return heavy::stats().waiting >= heavy::MAX_WAITING - heavy::LINE_KEPT; }, 30s));

  auto tries_of = [](std::string token, std::string path) {
    return std::async(std::launch::async, [token, path] {
      TestClient c;
      c.with_token(token);
      int served = 0;
      for (int i = 0; i < 10; ++i) {
        auto r = c.get(path);
        const bool whole =
            r.status == 200 && !r.cut_short && r.header("Content-Length") == std::to_string(r.body.size());
        served += whole;
        if (!whole) std::cout << path << " " << i << ": " << r.status << " " << r.body.substr(0, 200) << "\n";
        std::this_thread::sleep_for(500ms);
      }
      return served;
    });
  };
  auto by_manager = tries_of(manager.token, "/api/audit/export.csv");
  auto by_admin = tries_of(admin.token, "/api/transactions/export.csv");
  const int manager_served = by_manager.get(), admin_served = by_admin.get();
  const auto line = heavy::stats();
  int clerk_served = 0, clerk_refused = 0;
  for (auto& r : slow) {
    r->stop();
    clerk_served += r->served();
    clerk_refused += r->refused();
  }
  EXPECT_GE(manager_served, 9);
  EXPECT_GE(admin_served, 9);
  std::cout << "manager " << manager_served << "/10, admin " << admin_served << "/10; clerks served " << clerk_served
            << ", refused " << clerk_refused << "; the line refused " << line.refused << "\n";
  // The clerks were there all along, and asked beyond what they could have.
  EXPECT_GT(clerk_served, clerks * heavy::SENDING_SHARE);
  EXPECT_GT(clerk_refused, 0);
  EXPECT_LE(line.peak_held, heavy::AT_ONCE);
  slow.clear();
  EXPECT_TRUE(eventually([] { return heavy::sending_stats().held == 0 && api::spool::stats().files == 0; }, 30s));
}

// The spool's disk: a file is counted against the bounds before it is
// written when its least size is told, and refused then, saying whose
// bound it passes; the last of the disk is kept for a person's first file.
TEST_F(HeavySharesTest, TheSpoolCountsAFileBeforeItIsWrittenAndKeepsRoomForAFirstFile) {
  namespace spool = api::spool;
  constexpr std::uint64_t MiB = 1ull << 20;
  std::vector<std::unique_ptr<spool::File>> files;
  auto file = [&](const std::string& who) { return files.emplace_back(std::make_unique<spool::File>(who)).get(); };
  auto refusal = [](auto expect) -> std::string {
    try {
      expect();
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 503);
      return e.what();
    }
    return "";
  };
  spool::File* big = file("p0");
  EXPECT_EQ(refusal([&] { big->expect(spool::PER_PERSON_BYTES + 1); }), spool::SHARE_BUSY);
  EXPECT_EQ(spool::stats().bytes, 0u);
  big->expect(spool::PER_PERSON_BYTES);
  big->append("written within what was counted");
  EXPECT_EQ(spool::stats().bytes, spool::PER_PERSON_BYTES);
  for (const char* who : {"p1", "p2"}) file(who)->expect(spool::PER_PERSON_BYTES);
  ASSERT_EQ(spool::stats().bytes, spool::TOTAL_BYTES - spool::KEPT_BYTES);
  // Past that, only first files.
  file("p3")->expect(100 * MiB);
  spool::File* second = file("p3");
  EXPECT_EQ(refusal([&] { second->expect(1); }), spool::BUSY);
  file("p4")->expect(spool::KEPT_BYTES - 100 * MiB);
  spool::File* last = file("p5");
  EXPECT_EQ(refusal([&] { last->expect(1); }), spool::BUSY);
  EXPECT_EQ(spool::stats().bytes, spool::TOTAL_BYTES);
  files.clear();
  EXPECT_EQ(spool::stats().bytes, 0u);
  EXPECT_EQ(spool::stats().files, 0);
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
    EXPECT_EQ(r.header("Retry-After"), std::to_string(heavy::SENDING_RETRY_AFTER_SECONDS));
    EXPECT_EQ(r.detail(), heavy::SHARE_SENDING);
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
  EXPECT_NE(heavy::described().find("one signed-in person holds one, and a second only while no one holding fewer "
                                    "waits"),
            std::string::npos)
      << heavy::described();
  EXPECT_NE(heavy::described().find(heavy::BUSY_WRITING), std::string::npos);
  EXPECT_NE(heavy::described().find("Up to 16 more wait (2 of one person's at most)"), std::string::npos);
  EXPECT_NE(heavy::described().find("The last 8 places in line go only to someone who holds no turn and waits "
                                    "for none"),
            std::string::npos)
      << heavy::described();
  EXPECT_NE(heavy::described_sending().find("at most 4 answers being sent at once"), std::string::npos);
  EXPECT_NE(heavy::described_sending().find("the server 256, of which the last 64 go only to someone who is "
                                            "sending nothing"),
            std::string::npos)
      << heavy::described_sending();
  EXPECT_NE(heavy::described_sending().find("16 KiB/s on average over 20 s"), std::string::npos);
}

}  // namespace
}  // namespace corvance
