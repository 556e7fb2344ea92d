#pragma once
// The shop server's in-process background work, set going once per process
// when the server starts: the spot-price refresh, the daily SMS cycle, the
// automatic backups, the recovery-key stamp and the multi-store sync loop.
// The work itself belongs to the areas; this module decides when it starts,
// how often it repeats, what is caught and what is printed.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/record.h"

namespace corvance::server {

// Result records (core/record.h), under the names the hooks have always
// used.
using corvance::format_record;
using corvance::record_field;
using corvance::RecordField;
using corvance::ResultRecord;

// The calls into the areas. An empty function is an area not in this build:
// it does nothing.
struct StartupHooks {
  std::function<void()> refresh_spot_if_stale;            // fetcher
  std::function<ResultRecord()> run_due_reminders;        // SMS
  std::function<ResultRecord()> poll_delivery_status;     // SMS
  std::function<void()> start_auto_backup;                // backup scheduler
  std::function<ResultRecord()> record_check_value;       // key escrow
  std::function<void()> start_sync_loop;                  // store link
};
StartupHooks default_startup_hooks();

struct TaskTiming {
  std::chrono::milliseconds sms_first_wait{std::chrono::seconds(300)};
  std::chrono::milliseconds sms_interval{std::chrono::seconds(86400)};
  std::chrono::milliseconds recovery_wait{std::chrono::seconds(5)};
};

// One set of background threads. Each hook does its work at most once per
// instance; stop() wakes every waiting thread and joins them (a call in
// progress is finished first).
class BackgroundTasks {
 public:
  BackgroundTasks(StartupHooks hooks, TaskTiming timing = {});
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // The five hooks, each returning at once.
  void refresh_spot_on_startup();
  void sms_reminder_scheduler();
  // These two reach the caller with the starter's error (start-up fails);
  // a later call reports the same error again without retrying.
  void automatic_backups();
  void multistore_sync();
  void record_recovery_key_check();
  // All five in order: spot refresh, SMS, backups, recovery-key check, sync.
  void start();
  void stop();
  // Runs `work` on a thread of these tasks, which stop() joins; nothing
  // when one is still running (or after stop()).
  void run_apart(std::function<void()> work);

 private:
  bool wait_for(std::chrono::milliseconds d);  // false when stopped
  void spawn(void (BackgroundTasks::*body)());
  void spot_thread();
  void sms_thread();
  void recovery_thread();

  StartupHooks hooks_;
  TaskTiming timing_;
  std::once_flag spot_once_, sms_once_, backup_once_, recovery_once_, sync_once_;
  std::exception_ptr backup_error_, sync_error_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread apart_;
  bool apart_done_ = false;
};

// The process's hooks, with the areas' real calls, on one instance whose
// threads end with the process. Safe to call from both the application's
// start-up and the serving code: every hook still runs once per process.
void refresh_spot_on_startup();
void sms_reminder_scheduler();
void automatic_backups();
void record_recovery_key_check();
void multistore_sync();
void run_startup_hooks();
// Stops the process's background threads: each waiting one wakes and ends;
// a pass in progress finishes first.
void stop_background_tasks();

}  // namespace corvance::server
