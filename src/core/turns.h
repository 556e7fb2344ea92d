#pragma once
// Turns at something only a few may do at once, for the whole process: a
// few hold a turn, up to `max_waiting` more wait in the order they came,
// each for at most its wait, and anyone past that is told no at once. A
// turn may carry a cost, and the turns held together stay within a budget
// of it (a decode's memory). A turn is given back when its holder is
// destroyed, on whatever thread that happens.
//
// With a share set, each turn is taken for a holder (a person), who holds at
// most `share_held` turns and has at most `share_waiting` requests waiting;
// one past that is told no at once, whatever is free. A freed turn goes to
// the first in line whose holder is within their share: one holder's queue
// never keeps the others waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvance {

class Turns {
 public:
  struct Limits {
    int at_once = 1;
    int max_waiting = 0;
    std::size_t budget = 0;  // 0: turns carry no cost
    int share_held = 0;      // 0: no share per holder
    int share_waiting = 0;
  };
  explicit Turns(Limits limits) : limits_(limits) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A held turn; moving it moves the turn.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : of_(other.of_), cost_(other.cost_), holder_(std::move(other.holder_)) {
      other.of_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Turns;
    Turn(Turns* of, std::size_t cost, std::string holder) : of_(of), cost_(cost), holder_(std::move(holder)) {}
    Turns* of_;
    std::size_t cost_;
    std::string holder_;
  };

  // Waits up to `wait` for a turn (and `cost` of the budget, cut to the
  // budget) for `holder`; none when too many wait already, the holder's
  // share is taken, or the wait ran out.
  std::optional<Turn> take(std::chrono::milliseconds wait, std::size_t cost = 0, const std::string& holder = {});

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
  struct Waiter {
    const void* id;
    const std::string* holder;
  };
  struct Share {
    int held = 0, waiting = 0;
  };
  void give_back(std::size_t cost, const std::string& holder);
  bool fits(std::size_t cost) const;
  bool within_share(const std::string& holder) const;
  // The first waiter whose holder may take one more turn; null when none.
  const void* next_in_line() const;
  void forget_if_idle(const std::string& holder);

  const Limits limits_;
  std::mutex m_;
  std::condition_variable moved_;
  std::deque<Waiter> waiting_;  // in order of arrival
  std::map<std::string, Share, std::less<>> shares_;  // only with a share set
  int held_ = 0, peak_ = 0;
  std::size_t spent_ = 0;
  long long refused_ = 0;
};

}  // namespace corvance
