#include "core/allocator.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvance::allocator {

namespace {
// A fixed threshold also stops glibc moving it (and the trim threshold) on.
constexpr int kLargeBlock = 1 << 20;

// How long after the last ask the freed pages are handed back once more:
// by then the request's body and its answer, which the transport lets go
// after the handler is done (and after its own trim), are freed too.
constexpr std::chrono::milliseconds kLater{500};

// One thread, started at the first ask, that trims once more a moment
// after each burst of asks; stopped and joined when the process exits.
class LaterTrim {
 public:
  void ask() {
    std::lock_guard lock(mu_);
    if (stop_) return;
    due_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }
  ~LaterTrim() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || due_; });
      if (stop_) return;
      // An ask during the wait leaves due_ set: one more round after it.
      due_ = false;
      if (cv_.wait_for(lock, kLater, [this] { return stop_; })) return;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
};

LaterTrim& later_trim() {
  static LaterTrim t;
  return t;
}

}  // namespace

void give_back_large_blocks() { mallopt(M_MMAP_THRESHOLD, kLargeBlock); }

void give_back_freed() {
  malloc_trim(0);
  later_trim().ask();
}

}  // namespace corvance::allocator
