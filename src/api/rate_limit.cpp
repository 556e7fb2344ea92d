/*
 * Counts wrong PINs per bucket in one in-process list and turns long streaks into timed locks.
 * check_employee_pin walks the full path: take the bucket's own mutex through serialized, ask
 * retry_after, verify the PIN, then record_failure or clear. lock_ covers just the table work,
 * while the bucket's mutex spans the whole check, so parallel guesses at one bucket can't slip
 * past before the first is counted. Times are seconds on one clock, which the testing functions
 * can freeze or move.
 */
#include "api/rate_limit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "db/repository/employee_repo.h"

namespace corvance::rate_limit {

namespace {

struct Entry {
  int failures = 0;
  // Clock second at which the lock ends; 0.0 stands for no lock, since now() lies past it.
  double until = 0.0;
  double last = 0.0;
};

std::atomic<double> clock_offset{0.0};
std::atomic<bool> clock_frozen{false};
std::atomic<double> frozen_at{0.0};

double steady_seconds() {
  using namespace std::chrono;
  return 1.0 + duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Monotonic seconds, always positive (so 0.0 is always in the past).
double now() {
  return (clock_frozen.load() ? frozen_at.load() : steady_seconds()) + clock_offset.load();
}

std::mutex lock_;  // guards state_ and mutexes_
// Buckets in the order they entered (a returning bucket enters at the end).
std::vector<std::pair<std::string, Entry>> state_;
std::map<std::string, std::shared_ptr<BucketGuard::Slot>> mutexes_;

auto find_entry(const std::string& bucket) {
  return std::find_if(state_.begin(), state_.end(), [&](const auto& e) { return e.first == bucket; });
}

// Whole seconds, rounded up; the tiny epsilon keeps float noise in
// (t + 900) - t from reading as 901.
long long ceil_seconds(double remaining) {
  // A remainder of 29.2 reads as 30; one of a microsecond or less reads as 0, so callers take the
  // bucket as open.
  return remaining > 0 ? static_cast<long long>(std::ceil(remaining - 1e-6)) : 0;
}

// Drops streaks that are over and no longer locked. Caller holds lock_.
void prune(double t) {
  // The second test matters for a lock set by extend_lock, which may outlast the 1800 s; dropping
  // its entry would end the lock early.
  std::erase_if(state_, [&](const auto& e) {
    return t - e.second.last > RESET_AFTER && t >= e.second.until;
  });
}

}  // namespace

struct BucketGuard::Slot {
  std::mutex mutex;
  int users = 0;  // holders and waiters; guarded by lock_
};

BucketGuard::BucketGuard(std::string bucket, std::shared_ptr<Slot> slot)
    : bucket_(std::move(bucket)), slot_(std::move(slot)) {}

BucketGuard::BucketGuard(BucketGuard&& o) noexcept
    : bucket_(std::move(o.bucket_)), slot_(std::move(o.slot_)) {}

BucketGuard::~BucketGuard() {
  // A guard that was moved from has no slot and must not unlock or count down a second time.
  if (!slot_) return;
  slot_->mutex.unlock();
  std::lock_guard g(lock_);
  // At zero nobody holds or awaits the mutex, so the table can let it go; slot_ keeps the Slot
  // itself alive until this guard is gone.
  if (--slot_->users == 0) mutexes_.erase(bucket_);
}

BucketGuard serialized(const std::string& bucket) {
  std::shared_ptr<BucketGuard::Slot> slot;
  {
    std::lock_guard g(lock_);
    auto& s = mutexes_[bucket];
    if (!s) s = std::make_shared<BucketGuard::Slot>();
    // Counted before the wait, so a leaving holder sees the waiter and keeps the table entry.
    // Otherwise a third caller would get a fresh mutex and run beside the waiter.
    ++s->users;
    slot = s;
  }
  // Waits with lock_ released: the current holder needs lock_ in retry_after and record_failure,
  // so keeping it here would deadlock.
  slot->mutex.lock();
  return BucketGuard(bucket, std::move(slot));
}

long long retry_after(const std::string& bucket) {
  double t = now();
  std::lock_guard g(lock_);
  auto it = find_entry(bucket);
  if (it == state_.end()) return 0;
  return ceil_seconds(it->second.until - t);
}

long long record_failure(const std::string& bucket) {
  double t = now();
  std::lock_guard g(lock_);
  prune(t);
  auto it = find_entry(bucket);
  if (it != state_.end() && t - it->second.last > RESET_AFTER) {
    state_.erase(it);
    it = state_.end();
  }
  if (it == state_.end()) {
    state_.emplace_back(bucket, Entry{0, 0.0, t});
    it = std::prev(state_.end());
  }
  Entry& e = it->second;
  e.failures += 1;
  e.last = t;
  // Failure 5 gives over = 1 and a 30 s lock, failure 6 gives 60 s, failure 9 gives 480 s, and
  // failure 10 reaches the 900 s cap.
  int over = e.failures - FREE_ATTEMPTS;
  if (over > 0) {
    // From the sixth lock on the cap applies; never shift past that.
    double delay = over >= 6 ? MAX_DELAY : std::min(BASE_DELAY * double(1 << (over - 1)), MAX_DELAY);
    e.until = t + delay;
  }
  // With no lock set, until is 0.0 and the difference negative, which comes out as 0: the caller's
  // sign that the streak is still free.
  return ceil_seconds(e.until - t);
}

void clear(const std::string& bucket) {
  std::lock_guard g(lock_);
  auto it = find_entry(bucket);
  if (it != state_.end()) state_.erase(it);
}

int clear_all() {
  std::lock_guard g(lock_);
  int n = static_cast<int>(state_.size());
  state_.clear();
  return n;
}

std::vector<Lockout> locked_buckets() {
  double t = now();
  std::lock_guard g(lock_);
  std::vector<Lockout> out;
  for (const auto& [name, e] : state_)
    if (e.until > t) out.push_back({name, e.failures, ceil_seconds(e.until - t)});
  return out;
}

std::string describe(long long seconds) {
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  // Rounds up so the wait is not understated: 60 stays 1 minute, 61 becomes 2.
  long long minutes = (seconds + 59) / 60;
  return minutes == 1 ? "1 minute" : std::to_string(minutes) + " minutes";
}

void check_employee_pin(long long employee_id, const std::string& pin) {
  const std::string bucket = "emp:" + std::to_string(employee_id);
  // Held until the function leaves, by a throw too, so a second request for this employee waits
  // and then finds this one's failure already recorded.
  BucketGuard guard = serialized(bucket);
  // A locked bucket refuses even a correct PIN, and the refusal itself does not add to the streak.
  if (long long wait = retry_after(bucket); wait > 0)
    throw HttpError(429,
                    "Too many incorrect PINs. Try again in " + describe(wait) +
                        ", or ask a manager to clear the lockout.",
                    {{"Retry-After", std::to_string(wait)}});
  if (!employee_repo::verify_pin(employee_id, pin)) {
    long long wait = record_failure(bucket);
    if (wait > 0) throw HttpError(401, "Too many incorrect PINs. Try again in " + describe(wait) + ".");
    throw HttpError(401, "Invalid PIN");
  }
  clear(bucket);
}

double clock_seconds() { return now(); }

long long extend_lock(const std::string& bucket, double seconds) {
  double t = now();
  std::lock_guard g(lock_);
  auto it = find_entry(bucket);
  if (it == state_.end()) {
    // Starts with no failures, so the lock uses up none of the free attempts.
    state_.emplace_back(bucket, Entry{0, 0.0, t});
    it = std::prev(state_.end());
  }
  // With 20 s left, asking for 5 keeps the 20; asking for 60 makes it 60.
  it->second.until = std::max(it->second.until, t + seconds);
  return ceil_seconds(it->second.until - t);
}

void advance_clock_for_testing(double seconds) {
  double cur = clock_offset.load();
  // A failed exchange reloads cur, so advances made at the same time add up instead of overwriting
  // each other.
  while (!clock_offset.compare_exchange_weak(cur, cur + seconds)) {
  }
}

void freeze_clock_for_testing(bool frozen) {
  // Whole seconds, so that test steps add up exactly.
  frozen_at = std::floor(steady_seconds());
  // Freezing and unfreezing both drop the advances made so far.
  clock_offset = 0.0;
  clock_frozen = frozen;
}

// Leaves the clock and the bucket mutexes as they are, so guards still held stay valid.
void reset_for_testing() { clear_all(); }

std::size_t tracked_buckets_for_testing() {
  std::lock_guard g(lock_);
  return state_.size();
}

std::size_t bucket_mutexes_for_testing() {
  std::lock_guard g(lock_);
  return mutexes_.size();
}

}  // namespace corvance::rate_limit
