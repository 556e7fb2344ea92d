#pragma once
// Turns at something only a few may do at once, for the whole process: a
// few hold a turn, up to `max_waiting` more wait in the order they came,
// each for at most its wait, and anyone past that is told no at once. A
// turn may carry a cost, and the turns held together stay within a budget
// of it (a decode's memory). A turn is given back when its holder is
// destroyed, on whatever thread that happens.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace corvance {

class Turns {
 public:
  struct Limits {
    int at_once = 1;
    int max_waiting = 0;
    std::size_t budget = 0;  // 0: turns carry no cost
  };
  explicit Turns(Limits limits) : limits_(limits) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A held turn; moving it moves the turn.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : of_(other.of_), cost_(other.cost_) { other.of_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Turns;
    Turn(Turns* of, std::size_t cost) : of_(of), cost_(cost) {}
    Turns* of_;
    std::size_t cost_;
  };

  // Waits up to `wait` for a turn (and `cost` of the budget, cut to the
  // budget); none when too many wait already or the wait ran out.
  std::optional<Turn> take(std::chrono::milliseconds wait, std::size_t cost = 0);

  struct Stats {
    int held = 0;
    int waiting = 0;
    int peak_held = 0;  // the most at once since the last reset
    long long refused = 0;
  };
  Stats stats();
  // Forgets the peak and the count of refusals (the turns held stay).
  void reset_stats();

 private:
  void give_back(std::size_t cost);
  bool fits(std::size_t cost) const;

  const Limits limits_;
  std::mutex m_;
  std::condition_variable moved_;
  std::deque<const void*> waiting_;  // in order of arrival
  int held_ = 0, peak_ = 0;
  std::size_t spent_ = 0;
  long long refused_ = 0;
};

}  // namespace corvance
