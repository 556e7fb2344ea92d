/*
 * Keeps a queue of recent failure times for each bucket, all under one mutex. Recording and
 * reading both prune to the window first, and a count past the budget becomes a lock held by the
 * rate limiter.
 */
#include "api/signin_budget.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "api/rate_limit.h"

namespace corvance::signin_budget {

namespace {

std::mutex lock_;
std::map<std::string, std::deque<double>> failures_;  // failure times per bucket

// Drops failures older than the window, and buckets left without any.
void prune(double t) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && t - times.front() > rate_limit::RESET_AFTER) times.pop_front();
    // erase gives the next entry, so the loop header has no step of its own.
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

}  // namespace

long long record_failure(const std::string& bucket) {
  const double t = rate_limit::clock_seconds();
  int count;
  {
    std::lock_guard g(lock_);
    prune(t);
    auto& times = failures_[bucket];
    times.push_back(t);
    // Copied out because extend_lock is called after lock_ is let go.
    count = static_cast<int>(times.size());
  }
  const int over = count - SIGNIN_FAILURE_BUDGET;
  if (over <= 0) return 0;
  // The 11th failure gives over = 1 and BASE_DELAY, the 13th four times that; from over = 6 the
  // cap applies without shifting.
  const double delay =
      over >= 6 ? rate_limit::MAX_DELAY
                : std::min(rate_limit::BASE_DELAY * double(1 << (over - 1)), rate_limit::MAX_DELAY);
  return rate_limit::extend_lock(bucket, delay);
}

int failures(const std::string& bucket) {
  const double t = rate_limit::clock_seconds();
  std::lock_guard g(lock_);
  prune(t);
  // Looked up with find, since [] would add an empty bucket for each one asked about.
  auto it = failures_.find(bucket);
  return it == failures_.end() ? 0 : static_cast<int>(it->second.size());
}

void clear_all() {
  std::lock_guard g(lock_);
  failures_.clear();
}

}  // namespace corvance::signin_budget
