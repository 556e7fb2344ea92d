#pragma once
// One bound, for the whole process, on work that costs far more than a
// request should: a password hash takes 16 MiB and tens of milliseconds of
// a core, and anyone who can reach a sign-in can ask for one. The work runs
// on the bound's own few threads. When they start, the process's malloc is
// told to map every block of 4 MiB or more apart, so a hash's memory goes
// back to the system as soon as the hash frees it.
//
// CHECKS_AT_ONCE jobs run at once; up to MAX_WAITING more wait in order, each
// for at most MAX_WAIT. A job past that is refused with HttpError 503 (BUSY,
// Retry-After RETRY_AFTER_SECONDS) before any of it runs. The caller's
// thread waits for its job; it should hold nothing another request needs
// (a pooled database connection, a table lock) while it does.
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvance::costly_work {

// Each check needs 16 MiB and most of a core for ~70 ms: two keep the peak
// at 32 MiB and leave the other cores to the stores and the console even on
// a small machine, and still clear some 25 checks a second, far more than a
// company's console users ask for.
inline constexpr int CHECKS_AT_ONCE = 2;
// Cleared in four check times (~0.3 s on a quiet machine).
inline constexpr int MAX_WAITING = 8;
// Long enough for a person's check behind a few others on a loaded machine;
// short enough that a flood's excess is answered at once.
inline constexpr std::chrono::milliseconds MAX_WAIT{2000};
inline constexpr int RETRY_AFTER_SECONDS = 2;
inline constexpr const char* BUSY =
    "Too many password checks are waiting. Try again in a few seconds.";

// Work asked for by a caller already known to be no flood (a sign-in from
// a device that signed in before) waits ahead of the rest, in places of its
// own: a queue full of strangers' work never turns it away. It still runs
// on the same threads, CHECKS_AT_ONCE at most.
inline constexpr int MAX_WAITING_AHEAD = 4;

// Runs `work` on one of the bound's threads (inline when called from one)
// and waits for it; its exceptions reach the caller.
void run_task(const std::function<void()>& work, bool ahead = false);

template <class F>
std::invoke_result_t<F&> run(F&& work, bool ahead = false) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_task(work, ahead);
  } else {
    std::optional<R> out;
    run_task([&] { out.emplace(work()); }, ahead);
    return std::move(*out);
  }
}
template <class F>
std::invoke_result_t<F&> run_ahead(F&& work) {
  return run(std::forward<F>(work), true);
}

struct Stats {
  int running = 0;
  int waiting = 0;
  int peak_running = 0;  // the most at once since the last reset
  long long finished = 0;
  long long refused = 0;
};
Stats stats();
// Forgets the peak and the counts (the jobs under way stay).
void reset_stats_for_testing();

}  // namespace corvance::costly_work
