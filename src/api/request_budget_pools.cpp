#include "api/request_budget_pools.h"

#include <algorithm>

namespace corvance::api::request_budget {

namespace {

constexpr std::uint64_t kMostForSmall = 32u << 20;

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
  // Strangers' parts are sized as people's are: four busy addresses leave
  // an eighth of the room to one that holds nothing. An open route's
  // largest body, parsed, still fits one address.
  f.per_address = (f.strangers - f.strangers / 8) / 4;
  f.small = std::min(kMostForSmall, cap / 8);
  f.large = cap - f.strangers - f.small;
  // Four people at their most leave an eighth of each room to anyone else.
  f.small_share = (f.small - f.small / 8) / 4;
  f.large_share = (f.large - f.large / 8) / 4;
  return f;
}

std::uint64_t BodyBudget::most_here(Room room) const {
  const Figures f = figures_for(cap_);
  switch (room) {
    case Room::strangers: return f.per_address;
    case Room::small: return f.small_share;
    case Room::large: return f.large_share;
    case Room::own: break;
  }
  return UINT64_MAX;
}

std::uint64_t BodyBudget::most(const Sender& sender, Room room) const {
  std::uint64_t here;
  {
    std::lock_guard lock(mu_);
    here = most_here(room);
  }
  return whole_ ? std::min(here, whole_->most(sender, room)) : here;
}

Taken BodyBudget::take_here(const Sender& sender, Room room, std::uint64_t held, std::uint64_t n) {
  std::lock_guard lock(mu_);
  const Figures f = figures_for(cap_);
  switch (room) {
    case Room::strangers:
      if (!fits(held_by(by_address_, sender.address), n, f.per_address)) return Taken::past_share;
      if (!fits(strangers_used_, n, f.strangers)) return Taken::room_full;
      strangers_used_ += n;
      add(by_address_, sender.address, n);
      return Taken::given;
    case Room::own:
      // One at a time: a request that holds nothing yet finds it empty.
      if (held == 0 && own_used_ > 0) return Taken::room_full;
      own_used_ += n;
      return Taken::given;
    case Room::small:
    case Room::large: {
      const bool small = room == Room::small;
      std::uint64_t& used = small ? small_used_ : large_used_;
      auto& by_person = small ? small_by_person_ : large_by_person_;
      if (!fits(held_by(by_person, sender.person), n, small ? f.small_share : f.large_share))
        return Taken::past_share;
      if (!fits(used, n, small ? f.small : f.large)) return Taken::room_full;
      used += n;
      add(by_person, sender.person, n);
      return Taken::given;
    }
  }
  return Taken::room_full;
}

void BodyBudget::give_here(const Sender& sender, Room room, std::uint64_t n) {
  std::lock_guard lock(mu_);
  switch (room) {
    case Room::strangers:
      strangers_used_ -= std::min(strangers_used_, n);
      remove(by_address_, sender.address, n);
      return;
    case Room::own:
      own_used_ -= std::min(own_used_, n);
      return;
    case Room::small:
      small_used_ -= std::min(small_used_, n);
      remove(small_by_person_, sender.person, n);
      return;
    case Room::large:
      large_used_ -= std::min(large_used_, n);
      remove(large_by_person_, sender.person, n);
      return;
  }
}

Taken BodyBudget::take(const Sender& sender, Room room, std::uint64_t held, std::uint64_t n) {
  const Taken here = take_here(sender, room, held, n);
  if (here != Taken::given || !whole_) return here;
  const Taken there = whole_->take(sender, room, held, n);
  if (there != Taken::given) give_here(sender, room, n);
  return there;
}

void BodyBudget::give(const Sender& sender, Room room, std::uint64_t n) {
  give_here(sender, room, n);
  if (whole_) whole_->give(sender, room, n);
}

void BodyBudget::raise_to(std::uint64_t cap) {
  std::lock_guard lock(mu_);
  cap_ = std::max(cap_, cap);
}

BodyBudget& process_budget() {
  static BodyBudget whole(0);
  return whole;
}

void Place::begin(Sender sender, Room room) {
  release();
  sender_ = std::move(sender);
  room_ = room;
}

bool Place::reserve(std::uint64_t n) {
  if (n == 0) return true;
  past_share_ = false;
  if (n > UINT64_MAX - reserved_) {
    past_share_ = true;
    return false;
  }
  const std::uint64_t total = reserved_ + n;
  // Grown past the small line (its handler reserving more), the request is
  // large now, and moves there whole. Past its sender's part of the large
  // room it is refused: the room of its own is only for the routes that
  // name it (a restore, an import), taken from the head.
  const Room want = room_ == Room::small && total > kSmallRequest ? Room::large : room_;
  if (want == Room::large && total > budget_.most(sender_, Room::large)) {
    past_share_ = true;
    return false;
  }
  if (want != room_) {
    const Taken taken = budget_.take(sender_, want, 0, total);
    if (taken != Taken::given) {
      past_share_ = taken == Taken::past_share;
      return false;
    }
    budget_.give(sender_, room_, reserved_);
    room_ = want;
    reserved_ = total;
    return true;
  }
  const Taken taken = budget_.take(sender_, room_, reserved_, n);
  if (taken != Taken::given) {
    past_share_ = taken == Taken::past_share;
    return false;
  }
  reserved_ += n;
  return true;
}

bool Place::hold_at_least(std::uint64_t total) {
  if (total <= reserved_) return true;
  return reserve(total - reserved_);
}

void Place::keep_at_most(std::uint64_t total) {
  if (total >= reserved_) return;
  budget_.give(sender_, room_, reserved_ - total);
  reserved_ = total;
}

void Place::release() {
  if (reserved_ == 0) return;
  budget_.give(sender_, room_, reserved_);
  reserved_ = 0;
}

}  // namespace corvance::api::request_budget
