#pragma once
// For the transport's own sources: the rules of the bodies budget (see
// api/request_budget.h), apart from the connection that reads the bodies.
//
// One budget of `cap` bytes is split in two pools:
// - the strangers' pool (a sixteenth of the cap) for requests whose sender
//   the head does not make known, each client address holding at most a
//   quarter of it;
// - the rest for known senders (signed-in employees, stores, the Hub's
//   console), one person holding at most a quarter of the cap, and requests
//   that hold more than 1 MiB leaving an eighth of the cap (at most 32 MiB)
//   to the smaller ones.
// A known sender's request that would need more than everything a large
// request may take of the known pool takes all of it, and one that would
// pass the person's share is taken only while that person holds nothing
// else; a stranger's that would pass the address's cap is refused. A
// server's budget lies within the process's (every server of the process
// shares it), each with the same rules.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/request_budget.h"

namespace corvance::api::request_budget {

// What one budget's rules come to, for its cap.
struct Figures {
  std::uint64_t cap = 0;
  std::uint64_t strangers = 0;    // the strangers' pool
  std::uint64_t per_address = 0;  // one address's most, within it
  std::uint64_t known = 0;        // the known senders' pool
  std::uint64_t share = 0;        // one person's most, within it
  std::uint64_t kept_for_small = 0;
};
Figures figures_for(std::uint64_t cap);

// A request holding more than this is large: it leaves kept_for_small
// untaken.
inline constexpr std::uint64_t kSmallRequest = 1u << 20;

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t cap, BodyBudget* whole = nullptr) : cap_(cap), whole_(whole) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The most one request of `sender` may hold in all, here and in the
  // whole's, when it holds `total` (large or not).
  std::uint64_t most(const Sender& sender, std::uint64_t total) const;
  // `n` more for a request of `sender` that holds `held` already; false
  // (nothing taken) when a rule would be passed.
  bool take(const Sender& sender, std::uint64_t held, std::uint64_t n);
  void give(const Sender& sender, std::uint64_t n);
  // The cap becomes `cap` when that is larger.
  void raise_to(std::uint64_t cap);

 private:
  bool take_here(const Sender& sender, std::uint64_t held, std::uint64_t n);
  void give_here(const Sender& sender, std::uint64_t n);
  std::uint64_t most_here(const Sender& sender, std::uint64_t total) const;

  mutable std::mutex mu_;
  std::uint64_t cap_;
  BodyBudget* const whole_;
  std::uint64_t strangers_used_ = 0, known_used_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_address_, by_person_;
};

// The process's budget: the largest of its servers' (each raises it to its
// own as it starts serving).
BodyBudget& process_budget();

// What one request holds of a budget, from its head until its handler is
// done. Used by one connection at a time.
class Place {
 public:
  explicit Place(BodyBudget& budget) : budget_(budget) {}
  ~Place() { release(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // A new request, of `sender`; what the one before held is given back.
  void begin(Sender sender);
  // `n` more (for a known sender no more than the most the request may
  // take: past it, the rest is taken as held); false when the budget can't
  // give them now.
  bool reserve(std::uint64_t n);
  // At least `total` in all, grown by `step` at least at a time.
  bool hold_at_least(std::uint64_t total, std::uint64_t step);
  void release();
  std::uint64_t reserved() const { return reserved_; }

 private:
  BodyBudget& budget_;
  Sender sender_;
  std::uint64_t reserved_ = 0;
};

}  // namespace corvance::api::request_budget
