// Wrong passwords from many addresses at once: the bound on password checks
// and its queue, the Hub-wide budget of failures, the owner's way in on the
// local console, and what a flood leaves held (connections, memory).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "api/rate_limit.h"
#include "console_fixture.h"
#include "core/costly_work.h"
#include "hub/auth.h"
#include "support/resident_memory.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

const Json kWrong{{"username", "owner"}, {"password", "wrong password"}};
const Json kRight{{"username", "owner"}, {"password", "a good password"}};

std::string address(int n) {
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

// Sessions of this database with a transaction open (a connection taken
// from the pool and kept), other than the one asking.
long long held_sessions() {
  return count(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid() "
      "AND state LIKE 'idle in transaction%'");
}

// Keeps every thread of the bound busy until released.
class BusyBound {
 public:
  BusyBound() {
    for (int i = 0; i < costly_work::CHECKS_AT_ONCE; ++i)
      holders_.emplace_back([this] { costly_work::run([this] { release_.wait(); }); });
    while (costly_work::stats().running < costly_work::CHECKS_AT_ONCE) std::this_thread::yield();
  }
  ~BusyBound() {
    gate_.set_value();
    for (auto& t : holders_) t.join();
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> release_ = gate_.get_future().share();
  std::vector<std::thread> holders_;
};

using FloodTest = ConsoleTest;

TEST_F(FloodTest, PastTheBoundAndItsQueueNothingIsCheckedAndNoConnectionWaits) {
  set_up();
  const long long mark = audit_mark();
  costly_work::reset_stats_for_testing();
  constexpr int kCalls = costly_work::MAX_WAITING + 4;
  std::vector<Reply> replies(kCalls);
  {
    BusyBound busy;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        replies[i] = post_from(address(i + 1), console_port(), "/api/hub/login", kWrong);
      });
    // While the queue is full its sign-ins hold no pooled connection.
    bool seen_full = false;
    while (!seen_full && costly_work::stats().refused < kCalls) {
      seen_full = costly_work::stats().waiting == costly_work::MAX_WAITING;
      if (seen_full) {
        EXPECT_EQ(held_sessions(), 0);
      }
    }
    EXPECT_TRUE(seen_full);
    for (auto& t : callers) t.join();
  }
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.detail(), costly_work::BUSY);
    EXPECT_EQ(r.headers.count("Retry-After") ? r.headers.find("Retry-After")->second : "",
              std::to_string(costly_work::RETRY_AFTER_SECONDS));
  }
  // The two held jobs were the only work done, and nothing counts against anyone.
  EXPECT_EQ(costly_work::stats().finished, costly_work::CHECKS_AT_ONCE);
  EXPECT_EQ(audit_mark(), mark);
  EXPECT_EQ(post_from(address(1), console_port(), "/api/hub/login", kRight).status, 200);
}

TEST_F(FloodTest, ManyAddressesSpendTheBudgetAndTheOwnerStillSignsInLocally) {
  set_up();
  // The owner signs in once, so the resident figure counts what a check needs.
  ASSERT_EQ(post_from("127.0.0.1", local_console_port(), "/api/hub/login", kRight).status, 200);
  const std::uint64_t idle = resident_bytes();
  rate_limit::freeze_clock_for_testing(true);
  costly_work::reset_stats_for_testing();

  constexpr int kAddresses = 40, kTries = 3;
  std::vector<std::vector<Reply>> replies(kAddresses);
  std::vector<std::thread> attackers;
  for (int a = 0; a < kAddresses; ++a)
    attackers.emplace_back([&, a] {
      // Each address tries until it has kTries answers that aren't "busy".
      while (static_cast<int>(replies[a].size()) < kTries) {
        Reply r = post_from(address(a + 1), console_port(), "/api/hub/login", kWrong);
        if (r.status != 503) replies[a].push_back(std::move(r));
      }
    });
  for (auto& t : attackers) t.join();

  int wrong = 0, company_wide = 0;
  for (const auto& answers : replies)
    for (const Reply& r : answers) {
      if (r.status == 401) ++wrong;
      if (r.status == 429) {
        EXPECT_NE(r.detail().find("company-wide"), std::string::npos) << r.body;
        EXPECT_TRUE(r.headers.count("Retry-After"));
        ++company_wide;
      }
    }
  // Exactly the budget's failures were checked; the rest were refused.
  EXPECT_EQ(wrong, hub_auth::FAILED_SIGNINS_PER_MINUTE);
  EXPECT_EQ(company_wide, kAddresses * kTries - wrong);
  EXPECT_LE(costly_work::stats().peak_running, costly_work::CHECKS_AT_ONCE);

  // With the budget spent nothing on the main listener is checked, the
  // right password neither; on the local console it signs in, and a typo
  // there is its own.
  const long long checked = costly_work::stats().finished;
  for (const Json& body : {kWrong, kRight}) {
    Reply r = post_from(address(200), console_port(), "/api/hub/login", body);
    EXPECT_EQ(r.status, 429) << r.body;
  }
  EXPECT_EQ(costly_work::stats().finished, checked);
  EXPECT_EQ(post_from("127.0.0.1", local_console_port(), "/api/hub/login", kWrong).status, 401);
  Reply local = post_from("127.0.0.1", local_console_port(), "/api/hub/login", kRight);
  EXPECT_EQ(local.status, 200) << local.body;

  // What the checks took is given back (beside what a sanitized build's
  // own bookkeeping, and its allocator, keep).
  EXPECT_LT(static_cast<long long>(resident_bytes()),
            static_cast<long long>(idle + (48u << 20)) + (kSanitizerSlackKb + kSanitizerKeptKb) * 1024);

  // A minute on, the budget has room again.
  rate_limit::advance_clock_for_testing(60);
  EXPECT_EQ(post_from(address(200), console_port(), "/api/hub/login", kRight).status, 200);
  rate_limit::freeze_clock_for_testing(false);
}

// A known device on the main port, and the owner at the Hub computer on
// the local console: each one's check waits ahead of a queue that
// strangers from the network have filled, while a stranger past that
// queue is still turned away.
TEST_F(FloodTest, AKnownDevicesCheckWaitsAheadOfAQueueFullOfStrangers) {
  set_up();
  Reply first = post_from(address(1), console_port(), "/api/hub/login", kRight);
  const std::string cookie = "Cookie: " + first.headers.find("Set-Cookie")->second.substr(
                                              0, first.headers.find("Set-Cookie")->second.find(';')) + "\r\n";
  struct Case {
    const char* name;
    std::string from;
    int port;
    std::string header;
  };
  int next_address = 10;
  for (const Case& c : {Case{"known device", address(2), console_port(), cookie},
                        Case{"local console", "127.0.0.1", local_console_port(), ""}}) {
    SCOPED_TRACE(c.name);
    costly_work::reset_stats_for_testing();
    Reply ahead, stranger;
    std::atomic<bool> answered{false};
    std::vector<std::thread> callers;
    {
      BusyBound busy;
      for (int i = 0; i < costly_work::MAX_WAITING; ++i)
        callers.emplace_back(
            [&, a = address(next_address++)] { post_from(a, console_port(), "/api/hub/login", kWrong); });
      while (costly_work::stats().waiting < costly_work::MAX_WAITING && costly_work::stats().refused == 0)
        std::this_thread::yield();
      callers.emplace_back([&] {
        ahead = post_from(c.from, c.port, "/api/hub/login", kRight, c.header);
        answered = true;
      });
      while (costly_work::stats().waiting < costly_work::MAX_WAITING + 1 && !answered) std::this_thread::yield();
      // Strangers past the queue are still turned away.
      stranger = post_from(address(3), console_port(), "/api/hub/login", kRight);
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(stranger.status, 503);
    EXPECT_EQ(ahead.status, 200) << ahead.body;
    EXPECT_LE(costly_work::stats().peak_running, costly_work::CHECKS_AT_ONCE);
  }
}

}  // namespace
}  // namespace corvance::testing
