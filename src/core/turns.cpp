#include "core/turns.h"

#include <algorithm>

namespace corvance {

Turns::Turn::~Turn() {
  if (of_) of_->give_back(cost_, holder_);
}

bool Turns::fits(std::size_t cost) const {
  return held_ < limits_.at_once && (limits_.budget == 0 || spent_ + cost <= limits_.budget);
}

bool Turns::within_share(const std::string& holder) const {
  if (limits_.share_held <= 0) return true;
  auto it = shares_.find(holder);
  return it == shares_.end() || it->second.held < limits_.share_held;
}

const void* Turns::next_in_line() const {
  for (const Waiter& w : waiting_)
    if (!w.holder || within_share(*w.holder)) return w.id;
  return nullptr;
}

void Turns::forget_if_idle(const std::string& holder) {
  auto it = shares_.find(holder);
  if (it != shares_.end() && it->second.held == 0 && it->second.waiting == 0) shares_.erase(it);
}

std::optional<Turns::Turn> Turns::take(std::chrono::milliseconds wait, std::size_t cost, const std::string& holder) {
  if (limits_.budget == 0) cost = 0;
  cost = std::min(cost, limits_.budget);
  const bool shared = limits_.share_held > 0;
  std::unique_lock lock(m_);
  // The holder's entry stays while they hold or wait (a map's nodes keep
  // their place), so the waiter below may keep pointers into it.
  Share* mine = nullptr;
  const std::string* key = nullptr;
  if (shared) {
    auto it = shares_.try_emplace(holder).first;
    mine = &it->second;
    key = &it->first;
  }
  auto grant = [&] {
    spent_ += cost;
    peak_ = std::max(peak_, ++held_);
    if (mine) ++mine->held;
    return Turn(this, cost, shared ? holder : std::string());
  };
  auto refuse = [&] {
    ++refused_;
    if (shared) forget_if_idle(holder);
    return std::nullopt;
  };
  // Nobody overtakes those already waiting who may go.
  if (!next_in_line() && within_share(holder) && fits(cost)) return grant();
  if (static_cast<int>(waiting_.size()) >= limits_.max_waiting) return refuse();
  if (mine && mine->waiting >= limits_.share_waiting) return refuse();
  int me = 0;
  waiting_.push_back({&me, key});
  if (mine) ++mine->waiting;
  const bool got = moved_.wait_for(lock, wait, [&] { return next_in_line() == &me && fits(cost); });
  waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.id == &me; }));
  if (mine) --mine->waiting;
  // The next in line may fit where this one did not, or now stands first.
  moved_.notify_all();
  if (!got) return refuse();
  return grant();
}

void Turns::give_back(std::size_t cost, const std::string& holder) {
  {
    std::lock_guard lock(m_);
    --held_;
    spent_ -= cost;
    if (limits_.share_held > 0) {
      if (auto it = shares_.find(holder); it != shares_.end()) --it->second.held;
      forget_if_idle(holder);
    }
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
