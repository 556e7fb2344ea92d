#include "core/costly_work.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors.h"

namespace corvance::costly_work {

namespace {

struct Job {
  const std::function<void()>* work = nullptr;
  std::exception_ptr error;
  bool started = false, done = false;
  bool ahead = false;
};

struct State {
  std::mutex m;
  std::condition_variable queued;  // the workers wait on it
  std::condition_variable moved;   // a job started or ended: its caller waits on it
  std::deque<std::shared_ptr<Job>> waiting;
  int running = 0, peak = 0;
  long long finished = 0, refused = 0;
};

// Left alive at exit: the workers wait on it to the end.
State& state() {
  static auto* s = new State;
  return *s;
}

thread_local bool on_worker = false;
std::once_flag started;

void work_loop() {
  on_worker = true;
  State& s = state();
  std::unique_lock lock(s.m);
  for (;;) {
    s.queued.wait(lock, [&] { return !s.waiting.empty(); });
    std::shared_ptr<Job> job = std::move(s.waiting.front());
    s.waiting.pop_front();
    job->started = true;
    s.peak = std::max(s.peak, ++s.running);
    s.moved.notify_all();
    lock.unlock();
    try {
      (*job->work)();
    } catch (...) {
      job->error = std::current_exception();
    }
    lock.lock();
    --s.running;
    ++s.finished;
    job->done = true;
    s.moved.notify_all();
  }
}

// glibc maps a block of its own only above a threshold that it raises to
// the largest such block freed so far; after one hash it is past 16 MiB,
// and every later hash's block stays in its thread's arena, resident, once
// freed (malloc_trim gives back no arena's top but the main one's). Fixed
// at 4 MiB, every block that large is mapped and unmapped at its free:
// smaller ones are as before, and no request's large buffer stays resident
// after it either.
constexpr int kOwnMappingFrom = 4 << 20;

void start_workers() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  for (int i = 0; i < CHECKS_AT_ONCE; ++i) std::thread(work_loop).detach();
}

[[noreturn]] void refuse() {
  throw HttpError(503, BUSY, {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
}

}  // namespace

void run_task(const std::function<void()>& work, bool ahead) {
  // A job's own costly step must not wait behind the job.
  if (on_worker) return work();
  std::call_once(started, start_workers);
  State& s = state();
  auto job = std::make_shared<Job>();
  job->work = &work;
  job->ahead = ahead;
  std::unique_lock lock(s.m);
  // The jobs waiting ahead come first, in their own order.
  const auto behind = std::find_if(s.waiting.begin(), s.waiting.end(), [](const auto& j) { return !j->ahead; });
  const int waiting_ahead = static_cast<int>(behind - s.waiting.begin());
  if (ahead ? waiting_ahead >= MAX_WAITING_AHEAD
            : static_cast<int>(s.waiting.size()) - waiting_ahead >= MAX_WAITING) {
    ++s.refused;
    refuse();
  }
  if (ahead) s.waiting.insert(behind, job);
  else s.waiting.push_back(job);
  s.queued.notify_one();
  if (!s.moved.wait_for(lock, MAX_WAIT, [&] { return job->started; })) {
    s.waiting.erase(std::find(s.waiting.begin(), s.waiting.end(), job));
    ++s.refused;
    refuse();
  }
  s.moved.wait(lock, [&] { return job->done; });
  if (job->error) std::rethrow_exception(job->error);
}

Stats stats() {
  State& s = state();
  std::lock_guard lock(s.m);
  return {.running = s.running,
          .waiting = static_cast<int>(s.waiting.size()),
          .peak_running = s.peak,
          .finished = s.finished,
          .refused = s.refused};
}

void reset_stats_for_testing() {
  State& s = state();
  std::lock_guard lock(s.m);
  s.peak = s.running;
  s.finished = s.refused = 0;
}

}  // namespace corvance::costly_work
