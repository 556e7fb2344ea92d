#pragma once
// The process's own stop, as the loops of background work see it: their
// pauses end at once when the process is stopping, a pass of work already
// running is let finish, and none starts after the stop.
#include <chrono>
#include <optional>

namespace corvance::stop_point {

// Sleeps `d`, or less when the process begins stopping meanwhile; false
// when it is stopping.
bool pause(std::chrono::milliseconds d);
template <class Rep, class Period>
bool pause(std::chrono::duration<Rep, Period> d) {
  return pause(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Held while a pass of work runs; the stop waits for it.
class Pass {
 public:
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  Pass(Pass&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ~Pass();

 private:
  friend std::optional<Pass> begin_pass();
  Pass() = default;
  bool held_ = true;
};
// None once the process is stopping: the pass is not started.
std::optional<Pass> begin_pass();

// Begins the stop: every pause ends, no pass begins.
void request();
bool requested();
// Waits for the passes running to end, up to `d`; true when none runs.
bool wait_idle(std::chrono::milliseconds d);

}  // namespace corvance::stop_point
