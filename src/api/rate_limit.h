#pragma once
// Throttle on wrong PINs, per bucket ("ip:<address>" for sign-in,
// "emp:<id>" for PIN-confirmed actions). Four wrong PINs in a streak are
// free; each further one locks the bucket for 30 s, doubling up to 15 min.
// A correct PIN ends the streak; 30 min without a wrong PIN ends it too.
// State lives in this process only.
//
// One PIN check, for any bucket:
//   auto guard = rate_limit::serialized(bucket);   // queue behind the same bucket
//   if (auto w = rate_limit::retry_after(bucket)) refuse 429 (PIN not looked at)
//   if (!pin_ok) { w = rate_limit::record_failure(bucket); refuse 401 }
//   else rate_limit::clear(bucket);
#include <memory>
#include <string>
#include <vector>

namespace corvance::rate_limit {

inline constexpr int FREE_ATTEMPTS = 4;
inline constexpr double BASE_DELAY = 30.0;
inline constexpr double MAX_DELAY = 900.0;
inline constexpr double RESET_AFTER = 1800.0;

struct Lockout {
  std::string bucket;
  int failures = 0;
  long long retry_after = 0;
};

// Holds a bucket's own mutex while alive. The mutex table keeps a bucket only
// while some caller holds or waits for it, so it never grows without bound.
class BucketGuard {
 public:
  BucketGuard(BucketGuard&&) noexcept;
  BucketGuard& operator=(BucketGuard&&) = delete;
  BucketGuard(const BucketGuard&) = delete;
  ~BucketGuard();
  struct Slot;

 private:
  friend BucketGuard serialized(const std::string& bucket);
  BucketGuard(std::string bucket, std::shared_ptr<Slot> slot);
  std::string bucket_;
  std::shared_ptr<Slot> slot_;
};

// Takes (waiting as long as needed) the bucket's mutex.
BucketGuard serialized(const std::string& bucket);

long long retry_after(const std::string& bucket);
long long record_failure(const std::string& bucket);
void clear(const std::string& bucket);
int clear_all();
std::vector<Lockout> locked_buckets();
// A wait worded for a person: "45 seconds", "1 minute", "3 minutes".
std::string describe(long long seconds);

// The throttled PIN check of a PIN-confirmed action (bucket "emp:<id>").
// 429 with Retry-After while locked; 401 "Invalid PIN" (or the lockout
// message when this failure starts a lock) for a wrong PIN, an unknown or an
// inactive employee.
void check_employee_pin(long long employee_id, const std::string& pin);

// The throttle's clock in seconds (monotonic; moved by
// advance_clock_for_testing), for callers that keep failure records of their
// own beside the streaks.
double clock_seconds();
// Keeps the bucket locked for at least `seconds` from now, tracking it when
// it is not tracked yet; never shortens a running lock. Returns the
// remaining lock in whole seconds, rounded up.
long long extend_lock(const std::string& bucket, double seconds);

// Tests: stop the throttle's clock (it then moves only by advance), move it
// forward, and forget everything.
void freeze_clock_for_testing(bool frozen);
void advance_clock_for_testing(double seconds);
void reset_for_testing();
// Number of buckets with a streak or a lock (including spent ones not yet
// pruned), and of bucket mutexes currently held or awaited.
std::size_t tracked_buckets_for_testing();
std::size_t bucket_mutexes_for_testing();

}  // namespace corvance::rate_limit
