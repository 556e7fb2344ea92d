#pragma once
// For the transport's own sources only: the scheduler. It owns the event
// loops (one io_context each, run by one thread at a time), the threads
// that run them, the handler slots (at most `handlers` at once, the rest
// waiting in order) and the watcher that hands a loop held by a slow
// handler to a spare thread. It knows nothing of HTTP: a connection asks
// it for a slot and tells it when a handler starts and ends.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvance::api::transport_internal {

using Clock = std::chrono::steady_clock;

// An io_context and the connections given to it. One thread runs it at a
// time: the thread that took it last, which gives it up only when a
// handler holds it (see Runner).
struct alignas(64) Loop {
  std::atomic<int> open{0};       // connections living on this loop
  std::atomic<bool> busy{false};  // its thread is inside a handler
  std::atomic<int> in_flight{0};  // requests read (the head at least) and not yet answered
  // The default concurrency hint: a completion posted by a thread that
  // left the loop wakes the one that runs it now.
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
};

// A thread of the server. It runs a loop's completions one at a time; while
// it is inside a handler, the watcher may give its loop to a spare thread,
// and the handler's thread, once done, posts the rest of the request to
// the loop and becomes a spare itself.
enum Phase : int { kOnLoop, kInHandler, kReplaced };
struct alignas(64) Runner {
  std::atomic<int> phase{kOnLoop};
  std::atomic<Clock::rep> since{0};  // when the handler started
  // Written by this runner only; read by the watcher while the runner is
  // in a handler, when it can't change.
  std::atomic<Loop*> loop{nullptr};
  std::thread thread;
};

// A request waiting for a handler slot: whichever of the grant and the
// deadline comes first wins it.
struct SlotTicket {
  enum : int { kWaiting, kGranted, kExpired };
  std::atomic<int> state{kWaiting};
  std::function<void()> grant;  // posts the request's next step to its loop
};

// The threads of one server, the slots of its handlers and the watcher.
class Workers {
 public:
  Workers(std::vector<std::unique_ptr<Loop>>& loops, int handlers);

  // One thread per loop, and the watcher.
  // `on_watch` runs at each look; while it answers true the watcher keeps
  // looking every millisecond.
  void start(const std::function<bool()>& on_watch);
  void stop();
  void join();

  // ---- handler slots

  // Requests wait for a slot: a new one queues behind them.
  bool queued() const { return waiting_.load(std::memory_order_seq_cst) > 0; }
  bool try_take() {
    int n = running_.load(std::memory_order_relaxed);
    while (n < slots_)
      if (running_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) return true;
    return false;
  }
  void release() {
    running_.fetch_sub(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) > 0) grant_waiting();
  }
  // The ticket's grant runs once a slot is its own (on any thread).
  void enqueue(std::shared_ptr<SlotTicket> t);

  // ---- a handler on this thread

  // Called on a loop's thread as a handler starts.
  void enter_handler(Loop& loop);
  // True when this thread still runs the loop; false when the loop went to
  // another thread meanwhile (the rest must then be posted to it).
  bool leave_handler(Loop& loop);

  void wake_watcher();

 private:
  void spawn(Loop* first);
  void run(Runner& r);
  static void serve(Runner& r, Loop& loop);
  void grant_waiting();
  void watch();
  bool any_in_handler() const;

  std::vector<std::unique_ptr<Loop>>& loops_;
  const int slots_;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::atomic<std::size_t> spawned_{0};  // written by the starter, then the watcher only
  std::atomic<int> running_{0};
  std::atomic<int> waiting_{0};
  std::mutex mutex_;  // the queue, the hand-offs and the spares
  std::deque<std::shared_ptr<SlotTicket>> queue_;
  std::deque<Loop*> handoffs_;
  int idle_spares_ = 0;
  bool stopping_ = false;
  std::condition_variable spare_cv_;
  std::function<bool()> on_watch_;
  std::thread watcher_;
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_kick_ = false;
  std::atomic<bool> watcher_asleep_{false};
};

}  // namespace corvance::api::transport_internal
