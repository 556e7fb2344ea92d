/*
 * Holds the failure streaks of known devices in memory, under one mutex. admit either reports a
 * wait or hands out a Place, the caller reports the password's outcome on that Place, and its
 * destructor lets the entry be pruned again.
 */
#include "hub/device_throttle.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "api/rate_limit.h"

namespace corvance::hub_device_throttle {

namespace {

struct Entry {
  int failures = 0;
  double last = 0.0, until = 0.0;
  int busy = 0;  // places held
};

std::mutex lock_;
std::map<std::string, Entry> devices_;

// Rounds up, so 0.2 s left reads as 1; the 1e-6 keeps floating-point residue from turning
// 30.0000001 into 31.
long long whole_seconds(double remaining) {
  return remaining > 0 ? static_cast<long long>(std::ceil(remaining - 1e-6)) : 0;
}

// An entry with busy above 0 is kept whatever its age, as a Place still refers to it.
bool spent(const Entry& e, double t) {
  return e.busy == 0 && t >= e.until && (e.failures == 0 || t - e.last > rate_limit::RESET_AFTER);
}

// Caller holds lock_.
void prune(double t) {
  std::erase_if(devices_, [&](const auto& d) { return spent(d.second, t); });
}

}  // namespace

Admission admit(const std::string& id) {
  const double t = rate_limit::clock_seconds();
  std::lock_guard g(lock_);
  prune(t);
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    // Wait 0 with no place tells the caller the table is full, as opposed to locked.
    if (devices_.size() >= MAX_TRACKED) return {};
    it = devices_.emplace(id, Entry{}).first;
  }
  Entry& e = it->second;
  if (long long wait = whole_seconds(e.until - t); wait > 0) return {.wait = wait, .place = std::nullopt};
  ++e.busy;
  return {.wait = 0, .place = Place(id)};
}

Place::~Place() {
  // A moved-from Place has an empty id, so busy drops once, with the last holder.
  if (id_.empty()) return;
  std::lock_guard g(lock_);
  auto it = devices_.find(id_);
  if (it != devices_.end()) --it->second.busy;
}

long long Place::failed() {
  const double t = rate_limit::clock_seconds();
  std::lock_guard g(lock_);
  Entry& e = devices_[id_];  // kept by this place
  if (e.failures > 0 && t - e.last > rate_limit::RESET_AFTER) e.failures = 0;
  e.failures += 1;
  e.last = t;
  // On the header's schedule the fifth failure locks for 30 s, the ninth for 30 * 16 = 480 s and
  // the tenth for the 15-minute cap. From six over, the shift is skipped, so a long streak can't
  // overflow it.
  const int over = e.failures - rate_limit::FREE_ATTEMPTS;
  if (over > 0)
    e.until = t + (over >= 6 ? rate_limit::MAX_DELAY
                             : std::min(rate_limit::BASE_DELAY * double(1 << (over - 1)), rate_limit::MAX_DELAY));
  return whole_seconds(e.until - t);
}

void Place::succeeded() {
  std::lock_guard g(lock_);
  Entry& e = devices_[id_];
  // The entry itself stays while the place is held; with no failures and no lock it is pruned
  // afterwards.
  e.failures = 0;
  e.until = 0.0;
}

std::size_t tracked_for_testing() {
  std::lock_guard g(lock_);
  prune(rate_limit::clock_seconds());
  return devices_.size();
}

void reset_for_testing() {
  std::lock_guard g(lock_);
  devices_.clear();
}

}  // namespace corvance::hub_device_throttle
