#include "core/turns.h"

#include <algorithm>

namespace corvance {

Turns::Turn::~Turn() {
  if (of_) of_->give_back(cost_);
}

bool Turns::fits(std::size_t cost) const {
  return held_ < limits_.at_once && (limits_.budget == 0 || spent_ + cost <= limits_.budget);
}

std::optional<Turns::Turn> Turns::take(std::chrono::milliseconds wait, std::size_t cost) {
  if (limits_.budget == 0) cost = 0;
  cost = std::min(cost, limits_.budget);
  std::unique_lock lock(m_);
  auto grant = [&] {
    spent_ += cost;
    peak_ = std::max(peak_, ++held_);
    return Turn(this, cost);
  };
  // Nobody overtakes those already waiting.
  if (waiting_.empty() && fits(cost)) return grant();
  if (static_cast<int>(waiting_.size()) >= limits_.max_waiting) {
    ++refused_;
    return std::nullopt;
  }
  int me = 0;
  waiting_.push_back(&me);
  const bool got = moved_.wait_for(lock, wait, [&] { return waiting_.front() == &me && fits(cost); });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
  // The next in line may fit where this one did not, or now stands first.
  moved_.notify_all();
  if (!got) {
    ++refused_;
    return std::nullopt;
  }
  return grant();
}

void Turns::give_back(std::size_t cost) {
  {
    std::lock_guard lock(m_);
    --held_;
    spent_ -= cost;
  }
  moved_.notify_all();
}

Turns::Stats Turns::stats() {
  std::lock_guard lock(m_);
  return {.held = held_, .waiting = static_cast<int>(waiting_.size()), .peak_held = peak_, .refused = refused_};
}

void Turns::reset_stats() {
  std::lock_guard lock(m_);
  peak_ = held_;
  refused_ = 0;
}

}  // namespace corvance
