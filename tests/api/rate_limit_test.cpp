// The wrong-PIN throttle: lock sequence, streak reset, wording, lock-out
// list, and the throttled PIN check of PIN-confirmed actions.
#include <gtest/gtest.h>

#include <thread>

#include "api/rate_limit.h"
#include "core/errors.h"
#include "support/db_fixture.h"
#include "support/test_client.h"

namespace corvance {
namespace {

namespace rl = rate_limit;

// The clock is frozen in SetUp, so time moves only through advance_clock_for_testing and lock
// lengths can be compared exactly. The throttle's state is not part of the fixture, which is why
// it is reset on both sides of a test.
class Throttle : public ::testing::Test {
 protected:
  void SetUp() override {
    rl::reset_for_testing();
    rl::freeze_clock_for_testing(true);
  }
  void TearDown() override {
    rl::reset_for_testing();
    rl::freeze_clock_for_testing(false);
  }
  // Runs out the bucket's current lock.
  static void wait_out(const std::string& b) { rl::advance_clock_for_testing(double(rl::retry_after(b))); }
};

TEST_F(Throttle, LockDoublesToTheCap) {
  const std::string b = "ip:10.0.0.1";
  long long expected[] = {0, 0, 0, 0, 30, 60, 120, 240, 480, 900, 900, 900};
  for (long long want : expected) {
    // Each lock is waited out before the next failure. The longest wait, 900 s, is under the 1800
    // s that would end the streak, so the count climbs through all twelve: the fifth failure gives
    // 30, the sixth 60, and the tenth would give 960 but is held at 900.
    wait_out(b);
    EXPECT_EQ(rl::record_failure(b), want);
    EXPECT_EQ(rl::retry_after(b), want);
  }
}

TEST_F(Throttle, QuietTimeEndsTheStreak) {
  const std::string b = "emp:1";
  for (int i = 0; i < 4; ++i) rl::record_failure(b);
  rl::advance_clock_for_testing(1800.0);  // exactly 1800 s: same streak
  EXPECT_EQ(rl::record_failure(b), 30);
  // Quiet time counts from the last failure, not from the end of its 30 s lock: counted from
  // there, only 1770.5 s would have passed and the streak would go on.
  rl::advance_clock_for_testing(1800.5);
  EXPECT_EQ(rl::record_failure(b), 0);  // a new streak
  EXPECT_EQ(rl::locked_buckets().size(), 0u);
}

TEST_F(Throttle, Describe) {
  // From 60 seconds on, minutes are rounded up, so 61 reads 2 minutes and the text never promises
  // an earlier end than the lock has.
  std::pair<long long, const char*> cases[] = {{0, "0 seconds"},   {1, "1 seconds"},   {59, "59 seconds"},
                                               {60, "1 minute"},   {61, "2 minutes"},  {120, "2 minutes"},
                                               {121, "3 minutes"}, {900, "15 minutes"}};
  for (auto [s, text] : cases) EXPECT_EQ(rl::describe(s), text) << s;
}

TEST_F(Throttle, LockedListAndClearAll) {
  for (int i = 0; i < 3; ++i) rl::record_failure("ip:a");
  for (int i = 0; i < 5; ++i) rl::record_failure("ip:b");
  rl::record_failure("ip:c");
  auto locked = rl::locked_buckets();
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].bucket, "ip:b");
  EXPECT_EQ(locked[0].failures, 5);
  EXPECT_EQ(locked[0].retry_after, 30);

  // The return value counts tracked buckets, not just locked ones: ip:a and ip:c had no lock yet
  // but are included.
  EXPECT_EQ(rl::clear_all(), 3);
  for (const char* b : {"ip:a", "ip:b", "ip:c"}) EXPECT_EQ(rl::retry_after(b), 0);
  EXPECT_EQ(rl::clear_all(), 0);
}

TEST_F(Throttle, TablesDoNotGrowWithoutBound) {
  for (int i = 0; i < 200; ++i) {
    // The guard lives for one pass of the loop, so by the end each bucket's mutex has been let go
    // and can be dropped.
    auto g = rl::serialized("ip:" + std::to_string(i));
    rl::record_failure("ip:" + std::to_string(i));
  }
  EXPECT_EQ(rl::bucket_mutexes_for_testing(), 0u);  // none held or awaited
  EXPECT_EQ(rl::tracked_buckets_for_testing(), 200u);
  // The frozen clock gave all 200 failures the same moment, so this step puts every one of them
  // past the 1800 s limit.
  rl::advance_clock_for_testing(1801.0);
  rl::record_failure("ip:new");  // prunes the spent streaks
  EXPECT_EQ(rl::tracked_buckets_for_testing(), 1u);
}

TEST_F(Throttle, SameBucketAttemptsQueue) {
  const std::string b = "ip:burst";
  for (int i = 0; i < 4; ++i) rl::record_failure(b);
  // Eight guesses at once: only the first may reach its PIN check; the rest
  // see the lock it recorded.
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The guard must span both the lock check and the recording; otherwise several threads could
      // read retry_after as 0 before any failure was recorded.
      auto g = rl::serialized(b);
      if (rl::retry_after(b) > 0) return;
      ++checked;
      rl::record_failure(b);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 1);
}

// ---------------------------------------------------------------- with DB

class PinCheck : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rl::reset_for_testing();
    rl::freeze_clock_for_testing(true);
  }
  void TearDown() override {
    rl::reset_for_testing();
    rl::freeze_clock_for_testing(false);
  }

  // Runs the check; returns {status, detail, Retry-After} (status 0 = passed).
  static std::tuple<int, std::string, std::string> check(long long id, const std::string& pin) {
    try {
      rl::check_employee_pin(id, pin);
      return {0, "", ""};
    } catch (const HttpError& e) {
      std::string retry;
      for (const auto& [k, v] : e.headers())
        if (k == "Retry-After") retry = v;
      return {e.status(), e.what(), retry};
    }
  }
};

TEST_F(PinCheck, LockSequenceThenRecovery) {
  auto who = testing::make_signed_in(db::EmployeeRole::associate);
  const long long id = who.employee.id;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(check(id, "0000"), std::make_tuple(401, std::string("Invalid PIN"), std::string()));
  // The failure that starts the lock is still a 401 without Retry-After; later tries during the
  // lock get 429 with it.
  EXPECT_EQ(check(id, "0000"),
            std::make_tuple(401, std::string("Too many incorrect PINs. Try again in 30 seconds."), std::string()));
  // Locked: even the right PIN is refused and the lock is not cleared.
  EXPECT_EQ(check(id, who.pin),
            std::make_tuple(429,
                            std::string("Too many incorrect PINs. Try again in 30 seconds, or ask a manager to "
                                        "clear the lockout."),
                            std::string("30")));
  EXPECT_EQ(rl::retry_after("emp:" + std::to_string(id)), 30);

  rl::advance_clock_for_testing(30.0);
  EXPECT_EQ(std::get<0>(check(id, who.pin)), 0);
  // The right PIN ended the streak. Had it lived on, this would be the sixth failure and lock for
  // 60 s.
  EXPECT_EQ(check(id, "0000"), std::make_tuple(401, std::string("Invalid PIN"), std::string()));
  EXPECT_EQ(rl::locked_buckets().size(), 0u);
}

TEST_F(PinCheck, UnknownEmployeeCountsAgainstItsBucket) {
  // An unknown id gets the same words as a wrong PIN, and this try is the first of the five that
  // lock.
  EXPECT_EQ(std::get<1>(check(987654, "1234")), "Invalid PIN");
  for (int i = 0; i < 4; ++i) check(987654, "1234");
  EXPECT_EQ(rl::retry_after("emp:987654"), 30);
}

}  // namespace
}  // namespace corvance
