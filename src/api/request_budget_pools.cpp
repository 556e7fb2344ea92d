#include "api/request_budget_pools.h"

#include <algorithm>

namespace corvance::api::request_budget {

namespace {

constexpr std::uint64_t kMostKeptForSmall = 32u << 20;

bool known(const Sender& s) { return !s.person.empty(); }

// Whether `n` more fits under `limit` beside `used`.
bool fits(std::uint64_t used, std::uint64_t n, std::uint64_t limit) { return n <= limit && used <= limit - n; }

void add(std::unordered_map<std::string, std::uint64_t>& held, const std::string& key, std::uint64_t n) {
  held[key] += n;
}

void remove(std::unordered_map<std::string, std::uint64_t>& held, const std::string& key, std::uint64_t n) {
  auto it = held.find(key);
  if (it == held.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) held.erase(it);
}

std::uint64_t held_by(const std::unordered_map<std::string, std::uint64_t>& held, const std::string& key) {
  auto it = held.find(key);
  return it == held.end() ? 0 : it->second;
}

}  // namespace

Figures figures_for(std::uint64_t cap) {
  Figures f;
  f.cap = cap;
  f.strangers = cap / 16;
  // A quarter: an open route's largest body, parsed, fits one address.
  f.per_address = f.strangers / 4;
  f.known = cap - f.strangers;
  f.share = cap / 4;
  f.kept_for_small = std::min(kMostKeptForSmall, cap / 8);
  return f;
}

std::uint64_t BodyBudget::most_here(const Sender& sender, std::uint64_t total) const {
  const Figures f = figures_for(cap_);
  if (!known(sender)) return f.per_address;
  return f.known - (total > kSmallRequest ? f.kept_for_small : 0);
}

std::uint64_t BodyBudget::most(const Sender& sender, std::uint64_t total) const {
  std::uint64_t here;
  {
    std::lock_guard lock(mu_);
    here = most_here(sender, total);
  }
  return whole_ ? std::min(here, whole_->most(sender, total)) : here;
}

bool BodyBudget::take_here(const Sender& sender, std::uint64_t held, std::uint64_t n) {
  std::lock_guard lock(mu_);
  const Figures f = figures_for(cap_);
  if (!known(sender)) {
    if (!fits(strangers_used_, n, f.strangers) || !fits(held_by(by_address_, sender.address), n, f.per_address))
      return false;
    strangers_used_ += n;
    add(by_address_, sender.address, n);
    return true;
  }
  const std::uint64_t total = held + n;
  const std::uint64_t limit = f.known - (total > kSmallRequest ? f.kept_for_small : 0);
  if (!fits(known_used_, n, limit)) return false;
  // A person's requests hold at most a share together; one that needs more
  // is taken while it is all that person holds.
  const std::uint64_t person = held_by(by_person_, sender.person);
  const bool alone = person <= held;
  if (!alone && !fits(person, n, f.share)) return false;
  known_used_ += n;
  add(by_person_, sender.person, n);
  return true;
}

void BodyBudget::give_here(const Sender& sender, std::uint64_t n) {
  std::lock_guard lock(mu_);
  if (!known(sender)) {
    strangers_used_ -= std::min(strangers_used_, n);
    remove(by_address_, sender.address, n);
    return;
  }
  known_used_ -= std::min(known_used_, n);
  remove(by_person_, sender.person, n);
}

bool BodyBudget::take(const Sender& sender, std::uint64_t held, std::uint64_t n) {
  if (!take_here(sender, held, n)) return false;
  if (whole_ && !whole_->take(sender, held, n)) {
    give_here(sender, n);
    return false;
  }
  return true;
}

void BodyBudget::give(const Sender& sender, std::uint64_t n) {
  give_here(sender, n);
  if (whole_) whole_->give(sender, n);
}

void BodyBudget::raise_to(std::uint64_t cap) {
  std::lock_guard lock(mu_);
  cap_ = std::max(cap_, cap);
}

BodyBudget& process_budget() {
  static BodyBudget whole(0);
  return whole;
}

void Place::begin(Sender sender) {
  release();
  sender_ = std::move(sender);
}

bool Place::reserve(std::uint64_t n) {
  const std::uint64_t total = n > UINT64_MAX - reserved_ ? UINT64_MAX : reserved_ + n;
  const std::uint64_t most = budget_.most(sender_, total);
  // A stranger's cap is a cap: what would pass it is never taken as held
  // (no stranger's route takes as much; a head check that failed might).
  if (!known(sender_) && total > most) return false;
  const std::uint64_t target = std::min(total, most);
  if (target <= reserved_) return true;
  const std::uint64_t more = target - reserved_;
  if (!budget_.take(sender_, reserved_, more)) return false;
  reserved_ += more;
  return true;
}

bool Place::hold_at_least(std::uint64_t total, std::uint64_t step) {
  if (total <= reserved_) return true;
  return reserve(std::max(total - reserved_, step));
}

void Place::release() {
  if (reserved_ == 0) return;
  budget_.give(sender_, reserved_);
  reserved_ = 0;
}

}  // namespace corvance::api::request_budget
