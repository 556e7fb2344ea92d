/*
 * Runs the shop server's background work on threads owned by one BackgroundTasks object, with the
 * actual calls passed in as a StartupHooks table. Each start method passes through its own
 * once_flag, then either launches a thread through spawn() or, for backups and sync, calls the
 * starter on the caller's thread. The thread bodies pause in wait_for(), which ends early once
 * stop() sets stopping_. The mutex guards that flag, the thread list and the state of the separate
 * run_apart() thread. The free functions at the end act on a single process-wide instance.
 */
#include "server/background_tasks.h"

#include "core/log.h"
#include "db/repository/sms_repo.h"
#include "integrations/backup/scheduler.h"
#include "integrations/kitco/fetcher.h"
#include "integrations/security/key_escrow.h"
#include "integrations/sms/gateway.h"
#include "integrations/sync/link.h"

namespace corvance::server {

namespace {

std::string what_of(const std::exception& e) { return e.what(); }

}  // namespace

StartupHooks default_startup_hooks() {
  // Areas plug their calls in here as they land.
  StartupHooks hooks;
  hooks.refresh_spot_if_stale = [] { fetcher::maybe_refresh_if_stale(); };
  // Runs at once while the table is being built, not as a hook, so the repository is connected
  // before an SMS thread can exist.
  gateway::connect_repository();
  hooks.run_due_reminders = [] { return sms_repo::run_due_reminders(); };
  hooks.poll_delivery_status = [] { return sms_repo::poll_delivery_status(); };
  hooks.start_auto_backup = [] { scheduler::start_auto_backup(); };
  hooks.record_check_value = [] {
    const key_escrow::CheckValueResult r = key_escrow::record_check_value();
    ResultRecord out{{"recorded", r.recorded}};
    // reason and matches are added only when they have a value, so recovery_thread() can tell an
    // absent matches from a false one.
    if (r.reason) out.push_back({"reason", *r.reason});
    if (r.matches) out.push_back({"matches", *r.matches});
    return out;
  };
  hooks.start_sync_loop = [] { sync::link::start_loop(); };
  return hooks;
}

BackgroundTasks::BackgroundTasks(StartupHooks hooks, TaskTiming timing)
    : hooks_(std::move(hooks)), timing_(timing) {}

BackgroundTasks::~BackgroundTasks() { stop(); }

void BackgroundTasks::spawn(void (BackgroundTasks::*body)()) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock that stop() takes to set the flag, so no thread can join the list
  // after stop() has emptied it.
  if (stopping_) return;
  threads_.emplace_back([this, body] { (this->*body)(); });
}

void BackgroundTasks::refresh_spot_on_startup() {
  std::call_once(spot_once_, [this] { spawn(&BackgroundTasks::spot_thread); });
}

void BackgroundTasks::sms_reminder_scheduler() {
  std::call_once(sms_once_, [this] { spawn(&BackgroundTasks::sms_thread); });
}

void BackgroundTasks::record_recovery_key_check() {
  std::call_once(recovery_once_, [this] { spawn(&BackgroundTasks::recovery_thread); });
}

// A failed start is remembered rather than retried, so nothing is started
// twice; every later call reports the same error.
void BackgroundTasks::automatic_backups() {
  // The exception is caught inside the lambda because one escaping call_once would leave the flag
  // unset, and the next call would run the starter again.
  std::call_once(backup_once_, [this] {
    try {
      if (hooks_.start_auto_backup) hooks_.start_auto_backup();
    } catch (...) {
      backup_error_ = std::current_exception();
    }
  });
  if (backup_error_) std::rethrow_exception(backup_error_);
}

void BackgroundTasks::multistore_sync() {
  std::call_once(sync_once_, [this] {
    try {
      if (hooks_.start_sync_loop) hooks_.start_sync_loop();
    } catch (...) {
      sync_error_ = std::current_exception();
    }
  });
  if (sync_error_) std::rethrow_exception(sync_error_);
}

// An error from the backup starter leaves here at once: the spot and SMS threads are already
// launched by then, but the recovery check and sync are not started.
void BackgroundTasks::start() {
  refresh_spot_on_startup();
  sms_reminder_scheduler();
  automatic_backups();
  record_recovery_key_check();
  multistore_sync();
}

void BackgroundTasks::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock and joined after it is released, since a waiting
    // thread needs the mutex to wake and the run_apart() thread needs it to set apart_done_. A
    // second call finds nothing left to join.
    threads.swap(threads_);
    if (apart_.joinable()) threads.push_back(std::move(apart_));
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void BackgroundTasks::run_apart(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (apart_.joinable()) {
    if (!apart_done_) return;
    apart_.join();  // it has ended: it only had the lock left to give back
  }
  apart_done_ = false;
  // work runs without the lock, so stop() and further run_apart() calls are not blocked by it. It
  // must not throw, as an exception leaving a thread ends the process.
  apart_ = std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard done(mutex_);
    apart_done_ = true;
  });
}

bool BackgroundTasks::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True means the full time passed, false that stop() was called, even before the wait began. The
  // predicate also keeps a spurious wake-up from ending the wait early.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void BackgroundTasks::spot_thread() {
  try {
    if (hooks_.refresh_spot_if_stale) hooks_.refresh_spot_if_stale();
  } catch (const std::exception& e) {
    log_line("spot", "startup refresh failed: " + what_of(e));
  } catch (...) {
    log_line("spot", "startup refresh failed: ");
  }
}

void BackgroundTasks::sms_thread() {
  if (!wait_for(timing_.sms_first_wait)) return;
  while (true) {
    // The two steps are guarded apart: a failed pass still polls.
    try {
      if (hooks_.run_due_reminders) {
        ResultRecord r = hooks_.run_due_reminders();
        auto ran = record_field(r, "ran");
        // The type is checked before std::get, which throws on a mismatch. A pass that did not run
        // leaves no log line.
        if (ran && std::holds_alternative<bool>(*ran) && std::get<bool>(*ran))
          log_line("sms", "daily reminder pass: " + format_record(r));
      }
    } catch (const std::exception& e) {
      log_line("sms", "reminder pass failed: " + what_of(e));
    } catch (...) {
      log_line("sms", "reminder pass failed: ");
    }
    try {
      if (hooks_.poll_delivery_status) {
        ResultRecord r = hooks_.poll_delivery_status();
        auto checked = record_field(r, "checked");
        if (checked && std::holds_alternative<long long>(*checked) && std::get<long long>(*checked) != 0)
          log_line("sms", "delivery status pass: " + format_record(r));
      }
    } catch (const std::exception& e) {
      log_line("sms", "delivery status pass failed: " + what_of(e));
    } catch (...) {
      log_line("sms", "delivery status pass failed: ");
    }
    // Counted from the end of a pass: with the default 86400 seconds, a pass that takes 2 minutes
    // starts the next one 24 hours and 2 minutes after its own start.
    if (!wait_for(timing_.sms_interval)) return;
  }
}

void BackgroundTasks::recovery_thread() {
  if (!wait_for(timing_.recovery_wait)) return;
  try {
    if (!hooks_.record_check_value) return;
    ResultRecord r = hooks_.record_check_value();
    auto recorded = record_field(r, "recorded");
    auto matches = record_field(r, "matches");
    if (recorded && std::holds_alternative<bool>(*recorded) && std::get<bool>(*recorded)) {
      // Of the remaining outcomes, only matches present and false gives the warning; a match, or
      // no matches field, stays silent.
      log_line("recovery", "recorded recovery-key check value");
    } else if (matches && std::holds_alternative<bool>(*matches) && !std::get<bool>(*matches)) {
      log_line("recovery",
               "WARNING: the configured recovery key does NOT match the key this data was encrypted "
               "with \xE2\x80\x94 stored ID photos will not open.");
    }
  } catch (const std::exception& e) {
    log_line("recovery", "check-value record skipped: " + what_of(e));
  } catch (...) {
    log_line("recovery", "check-value record skipped: ");
  }
}

namespace {
// Never destroyed: the threads must not hold up the end of the process.
BackgroundTasks& process_tasks() {
  static BackgroundTasks* tasks = new BackgroundTasks(default_startup_hooks());
  return *tasks;
}
}  // namespace

void refresh_spot_on_startup() { process_tasks().refresh_spot_on_startup(); }
void sms_reminder_scheduler() { process_tasks().sms_reminder_scheduler(); }
void automatic_backups() { process_tasks().automatic_backups(); }
void record_recovery_key_check() { process_tasks().record_recovery_key_check(); }
void multistore_sync() { process_tasks().multistore_sync(); }
void run_startup_hooks() {
  // The spot prices' refresh (at start-up, and when a read finds them
  // stale) runs on a thread of the process's tasks, so that stopping them
  // waits for it rather than ending the process under it. The fetcher's
  // own hour between attempts keeps it to one at a time.
  fetcher::set_refresh_starter([] { process_tasks().run_apart([] { fetcher::_safe_refresh(); }); });
  // Comes after the starter is set, so the spot thread launched here already finds it in place.
  process_tasks().start();
}
void stop_background_tasks() { process_tasks().stop(); }

}  // namespace corvance::server
