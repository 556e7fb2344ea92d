/*
 * One mutex guards the stop flag and the count of running passes, and one condition variable wakes
 * both pause() and wait_idle(). The flag is never cleared.
 */
#include "core/stop_point.h"

#include <condition_variable>
#include <mutex>

namespace corvance::stop_point {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  int passes = 0;
};

State& state() {
  static State* s = new State;  // outlives every thread that pauses on it
  return *s;
}

}  // namespace

bool pause(std::chrono::milliseconds d) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.cv.wait_for(lock, d, [&] { return s.stopping; });
  return !s.stopping;
}

std::optional<Pass> begin_pass() {
  State& s = state();
  // Flag and count share this lock, so once request() has set the flag the count can only fall.
  std::lock_guard lock(s.mutex);
  if (s.stopping) return std::nullopt;
  ++s.passes;
  return Pass();
}

Pass::~Pass() {
  // A moved-from Pass must leave here: begin_pass() destroys its temporary while still holding the
  // mutex, and locking again would deadlock.
  if (!held_) return;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    --s.passes;
  }
  s.cv.notify_all();
}

void request() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.cv.notify_all();
}

bool requested() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.stopping;
}

bool wait_idle(std::chrono::milliseconds d) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, d, [&] { return s.passes == 0; });
}

}  // namespace corvance::stop_point
