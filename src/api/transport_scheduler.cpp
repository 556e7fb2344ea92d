// The scheduler: the loops' threads, the handler slots and the watcher
// that hands a loop held by a slow handler to a spare thread.
#include "api/transport_scheduler.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/log.h"

namespace corvance::api::transport_internal {

namespace {

// A handler still running this long gives its loop to a spare thread; the
// watcher looks this often while handlers run.
constexpr auto kHandOffAfter = std::chrono::milliseconds(2);
constexpr auto kWatchEvery = std::chrono::milliseconds(1);
constexpr std::size_t kWriterSpares = 8;
// With no handler seen for this many looks, the watcher sleeps until the
// next handler starts.
constexpr int kIdleLooks = 200;

thread_local Runner* this_runner = nullptr;

}  // namespace

Workers::Workers(std::vector<std::unique_ptr<Loop>>& loops, int handlers)
    : loops_(loops), slots_(std::max(1, handlers)) {
  // Spares for the handlers, and for bodies whose pieces wait on the
  // database (they hold no slot; the heavy answers' own bound keeps them few).
  const std::size_t n = loops.size() + static_cast<std::size_t>(slots_) + kWriterSpares;
  for (std::size_t i = 0; i < n; ++i) runners_.push_back(std::make_unique<Runner>());
}

void Workers::start(const std::function<bool()>& on_watch) {
  on_watch_ = on_watch;
  for (std::size_t i = 0; i < loops_.size(); ++i) spawn(loops_[i].get());
  watcher_ = std::thread([this] { watch(); });
}

void Workers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    waiting_.store(0);
  }
  spare_cv_.notify_all();
  wake_watcher();
}

void Workers::join() {
  if (watcher_.joinable()) watcher_.join();
  for (std::size_t i = 0; i < spawned_.load(); ++i)
    if (runners_[i]->thread.joinable()) runners_[i]->thread.join();
}

void Workers::enqueue(std::shared_ptr<SlotTicket> t) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(t));
    waiting_.fetch_add(1, std::memory_order_seq_cst);
  }
  grant_waiting();
}

void Workers::enter_handler(Loop& loop) {
  Runner* r = this_runner;
  loop.busy.store(true, std::memory_order_relaxed);
  if (!r) return;
  r->since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  r->phase.store(kInHandler, std::memory_order_seq_cst);
  if (watcher_asleep_.load(std::memory_order_seq_cst)) wake_watcher();
}

bool Workers::leave_handler(Loop& loop) {
  Runner* r = this_runner;
  if (!r) {
    loop.busy.store(false, std::memory_order_relaxed);
    return true;
  }
  int expected = kInHandler;
  if (r->phase.compare_exchange_strong(expected, kOnLoop, std::memory_order_acq_rel)) {
    loop.busy.store(false, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void Workers::wake_watcher() {
  {
    std::lock_guard lock(watch_mutex_);
    watcher_asleep_.store(false, std::memory_order_seq_cst);
    watch_kick_ = true;
  }
  watch_cv_.notify_one();
}

void Workers::spawn(Loop* first) {
  const std::size_t i = spawned_.load();
  if (i >= runners_.size()) return;
  Runner& r = *runners_[i];
  r.loop.store(first);
  r.thread = std::thread([this, &r] { run(r); });
  spawned_.store(i + 1);
}

void Workers::run(Runner& r) {
  this_runner = &r;
  for (;;) {
    if (Loop* mine = r.loop.load()) serve(r, *mine);
    r.loop.store(nullptr);
    r.phase.store(kOnLoop);
    std::unique_lock lock(mutex_);
    ++idle_spares_;
    spare_cv_.wait(lock, [this] { return stopping_ || !handoffs_.empty(); });
    --idle_spares_;
    if (stopping_) return;
    r.loop.store(handoffs_.front());
    handoffs_.pop_front();
  }
}

// An exception out of one connection's completion ends that completion
// only: the thread logs it and goes back to serving.
void Workers::serve(Runner& r, Loop& loop) {
  for (;;) {
    try {
      if (loop.ioc.run_one() == 0) return;  // stopped
    } catch (const std::exception& e) {
      log_line("http", std::string("connection dropped: ") + e.what());
    } catch (...) {
      log_line("http", "connection dropped");
    }
    if (r.phase.load(std::memory_order_acquire) == kReplaced) return;
  }
}

void Workers::grant_waiting() {
  std::vector<std::shared_ptr<SlotTicket>> granted;
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && try_take()) {
      auto t = std::move(queue_.front());
      queue_.pop_front();
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
      int expected = SlotTicket::kWaiting;
      if (t->state.compare_exchange_strong(expected, SlotTicket::kGranted)) {
        granted.push_back(std::move(t));
      } else {
        running_.fetch_sub(1, std::memory_order_seq_cst);  // it gave up waiting
      }
    }
  }
  for (auto& t : granted) t->grant();
}

// Hands each loop whose thread has been inside a handler too long to a
// spare thread, starting one when none waits.
void Workers::watch() {
  int quiet = 0;
  for (;;) {
    {
      std::unique_lock lock(watch_mutex_);
      if (quiet >= kIdleLooks) {
        watcher_asleep_.store(true, std::memory_order_seq_cst);
        if (!any_in_handler()) watch_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return watch_kick_; });
        watcher_asleep_.store(false, std::memory_order_seq_cst);
        quiet = 0;
      } else {
        watch_cv_.wait_for(lock, kWatchEvery, [this] { return watch_kick_; });
      }
      watch_kick_ = false;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const bool busy = on_watch_ && on_watch_();
    const auto now = Clock::now().time_since_epoch().count();
    const auto after = std::chrono::duration_cast<Clock::duration>(kHandOffAfter).count();
    bool any = false;
    for (std::size_t i = 0; i < spawned_.load(); ++i) {
      Runner& r = *runners_[i];
      if (r.phase.load(std::memory_order_acquire) != kInHandler) continue;
      any = true;
      if (now - r.since.load(std::memory_order_relaxed) < after) continue;
      // Read before the runner is let go: once it sees kReplaced it may
      // move on to another loop.
      Loop* loop = r.loop.load();
      int expected = kInHandler;
      if (!loop || !r.phase.compare_exchange_strong(expected, kReplaced, std::memory_order_acq_rel)) continue;
      loop->busy.store(false, std::memory_order_relaxed);
      std::unique_lock lock(mutex_);
      handoffs_.push_back(loop);
      if (idle_spares_ >= static_cast<int>(handoffs_.size())) {
        lock.unlock();
        spare_cv_.notify_one();
      } else {
        lock.unlock();
        try {
          spawn(nullptr);  // it takes the loop from the list
        } catch (const std::exception& e) {
          // The loop waits in the list for the next runner to come free.
          log_line("http", std::string("no thread could be started: ") + e.what());
        }
      }
    }
    quiet = any || busy ? 0 : quiet + 1;
  }
}

bool Workers::any_in_handler() const {
  for (std::size_t i = 0; i < spawned_.load(); ++i)
    if (runners_[i]->phase.load(std::memory_order_seq_cst) == kInHandler) return true;
  return false;
}

}  // namespace corvance::api::transport_internal
