#include "server/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/doc_crypto.h"
#include "db/session.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"

using namespace corvance::server;
using namespace std::chrono_literals;

namespace {

// Waits until `done` holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ResultRecords, ReadLikeTheLogExpects) {
  EXPECT_EQ(format_record({{"ran", true}, {"sent", 2LL}, {"skipped", 0LL}, {"failed", 0LL}, {"considered", 2LL}}),
            "{'ran': True, 'sent': 2, 'skipped': 0, 'failed': 0, 'considered': 2}");
  EXPECT_EQ(format_record({{"ran", false}, {"reason", std::string("SMS reminders are disabled in Settings.")}}),
            "{'ran': False, 'reason': 'SMS reminders are disabled in Settings.'}");
}

TEST(BackgroundTasks, EachHookRunsOnceInOrder) {
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(m);
    order.push_back(what);
  };
  StartupHooks hooks;
  hooks.refresh_spot_if_stale = [&] { note("spot"); };
  hooks.run_due_reminders = [&] { note("sms"); return ResultRecord{{"ran", false}}; };
  hooks.poll_delivery_status = [&] { return ResultRecord{{"checked", 0LL}}; };
  hooks.start_auto_backup = [&] { note("backup"); };
  hooks.record_check_value = [&] { note("recovery"); return ResultRecord{{"recorded", false}}; };
  hooks.start_sync_loop = [&] { note("sync"); };
  BackgroundTasks tasks(hooks, {.sms_first_wait = 0ms, .sms_interval = 1h, .recovery_wait = 0ms});
  tasks.start();
  tasks.start();
  tasks.automatic_backups();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return order.size() == 5;
  }));
  tasks.stop();
  std::lock_guard lock(m);
  ASSERT_EQ(order.size(), 5u);
  // The two starters run inline, in order; the threads' calls come when
  // they come.
  EXPECT_LT(std::find(order.begin(), order.end(), "backup"), std::find(order.begin(), order.end(), "sync"));
  for (const char* each : {"spot", "sms", "backup", "recovery", "sync"})
    EXPECT_EQ(std::count(order.begin(), order.end(), each), 1) << each;
}

TEST(BackgroundTasks, StarterErrorsReachTheCallerEveryTime) {
  std::atomic<int> backups = 0;
  StartupHooks hooks;
  hooks.start_auto_backup = [&] {
    ++backups;
    throw std::runtime_error("no thread");
  };
  BackgroundTasks tasks(hooks, {.sms_first_wait = 1h, .sms_interval = 1h, .recovery_wait = 1h});
  EXPECT_THROW(tasks.start(), std::runtime_error);
  EXPECT_THROW(tasks.start(), std::runtime_error);
  EXPECT_EQ(backups, 1) << "not retried";
}

TEST(BackgroundTasks, SmsCyclePrintsWhatHappened) {
  std::atomic<int> polls = 0;
  StartupHooks hooks;
  hooks.run_due_reminders = [&]() -> ResultRecord {
    if (polls == 0) throw std::runtime_error("");
    return {{"ran", true}, {"sent", 1LL}};
  };
  hooks.poll_delivery_status = [&]() -> ResultRecord {
    int n = ++polls;
    if (n == 2) throw std::runtime_error("provider down");
    return {{"checked", n == 1 ? 0LL : 3LL}, {"updated", 1LL}};
  };
  ::testing::internal::CaptureStdout();
  {
    BackgroundTasks tasks(hooks, {.sms_first_wait = 0ms, .sms_interval = 1ms, .recovery_wait = 1h});
    tasks.sms_reminder_scheduler();
    EXPECT_TRUE(eventually([&] { return polls >= 3; }));
    tasks.stop();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // Cycle 1: the pass fails with an empty message, the poll still runs and
  // looked at nothing. Cycle 2: the pass ran, the poll failed. Cycle 3: both.
  EXPECT_EQ(out.rfind("[sms] reminder pass failed: \n"
                      "[sms] daily reminder pass: {'ran': True, 'sent': 1}\n"
                      "[sms] delivery status pass failed: provider down\n"
                      "[sms] daily reminder pass: {'ran': True, 'sent': 1}\n"
                      "[sms] delivery status pass: {'checked': 3, 'updated': 1}\n",
                      0),
            0u)
      << out;
}

TEST(BackgroundTasks, RecoveryCheckSpeaksOnlyWhenItMatters) {
  struct Case {
    ResultRecord record;
    const char* line;
  };
  const char* warning =
      "[recovery] WARNING: the configured recovery key does NOT match the key this data was encrypted with "
      "\xE2\x80\x94 stored ID photos will not open.\n";
  std::vector<Case> cases = {
      {{{"recorded", true}}, "[recovery] recorded recovery-key check value\n"},
      {{{"recorded", false}, {"reason", std::string("already_recorded")}, {"matches", true}}, ""},
      {{{"recorded", false}, {"reason", std::string("already_recorded")}, {"matches", false}}, warning},
      {{{"recorded", false}, {"reason", std::string("no_key")}}, ""},
      {{{"recorded", false}, {"reason", std::string("unverifiable_legacy_data")}}, ""},
  };
  for (const auto& c : cases) {
    std::atomic<bool> called = false;
    StartupHooks hooks;
    hooks.record_check_value = [&] {
      called = true;
      return c.record;
    };
    ::testing::internal::CaptureStdout();
    {
      BackgroundTasks tasks(hooks, {.sms_first_wait = 1h, .sms_interval = 1h, .recovery_wait = 0ms});
      tasks.record_recovery_key_check();
      EXPECT_TRUE(eventually([&] { return called.load(); }));
      tasks.stop();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }

  std::atomic<bool> tried = false;
  StartupHooks failing;
  failing.record_check_value = [&]() -> ResultRecord {
    tried = true;
    throw std::runtime_error("settings table missing");
  };
  ::testing::internal::CaptureStdout();
  {
    BackgroundTasks tasks(failing, {.sms_first_wait = 1h, .sms_interval = 1h, .recovery_wait = 0ms});
    tasks.record_recovery_key_check();
    EXPECT_TRUE(eventually([&] { return tried.load(); }));
  }  // joins the thread, so its line is printed by now
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[recovery] check-value record skipped: settings table missing\n");
}

class ProcessHooks : public corvance::testing::DbTest {};

// The process's own recovery-key hook reaches the key escrow and stamps the
// running key's check value once.
TEST_F(ProcessHooks, RecoveryCheckStampsTheRunningKey) {
  corvance::testing::ScopedEnv key("DOC_ENCRYPTION_KEY", "correct horse battery staple");
  corvance::doc_crypto::reset();
  {
    corvance::db::Session s;
    s.exec("DELETE FROM settings WHERE key = 'doc_key_check'");
    s.commit();
  }
  StartupHooks hooks = default_startup_hooks();
  ASSERT_TRUE(hooks.record_check_value);
  EXPECT_EQ(format_record(hooks.record_check_value()), "{'recorded': True}");
  EXPECT_EQ(format_record(hooks.record_check_value()),
            "{'recorded': False, 'reason': 'already_recorded', 'matches': True}");
  corvance::doc_crypto::reset();
}

TEST(BackgroundTasks, StoppingBeforeTheWaitsEndRunsNothing) {
  std::atomic<int> calls = 0;
  StartupHooks hooks;
  hooks.run_due_reminders = [&] { ++calls; return ResultRecord{}; };
  hooks.record_check_value = [&] { ++calls; return ResultRecord{}; };
  BackgroundTasks tasks(hooks);  // the real 300 s and 5 s waits
  tasks.start();
  tasks.stop();
  EXPECT_EQ(calls, 0);
}

// The spot prices' refresh runs apart, one at a time: stopping waits for
// the one under way, and nothing starts after.
TEST(BackgroundTasks, WorkRunApartIsWaitedForByStop) {
  BackgroundTasks tasks(StartupHooks{});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done = false;
  std::atomic<int> others = 0;
  tasks.run_apart([&] {
    released.wait();
    std::this_thread::sleep_for(50ms);
    first_done = true;
  });
  tasks.run_apart([&] { ++others; });  // the first still runs: not started
  release.set_value();
  tasks.stop();
  EXPECT_TRUE(first_done);
  tasks.run_apart([&] { ++others; });
  EXPECT_EQ(others, 0);
}

}  // namespace
