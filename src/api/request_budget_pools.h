#pragma once
// For the transport's own sources: the rules of the bodies budget (see
// api/request_budget.h), apart from the connection that reads the bodies.
//
// One budget of `cap` bytes is split in rooms:
// - the strangers' room (a sixteenth of the cap) for requests whose sender
//   the head does not make known, each client address (an IPv6 one by its
//   /64, request_budget::address_key) holding at most a fourth of seven
//   eighths of it, so four busy addresses leave an eighth to anyone else;
// - for known senders (signed-in employees, stores, the Hub's console) the
//   rest, split in a room for small requests (an eighth of the cap, at most
//   32 MiB) and one for large requests (whatever may come to hold more than
//   1 MiB; a small one whose handler reserves past that moves there whole):
//   each request keeps to its own, so neither kind can keep the other out.
//   One person holds at most a fourth of seven eighths of each room, so
//   four busy people leave an eighth of it to anyone else.
// No request holds more than its sender's part of its room. Beside them,
// the room of its own: one request at a time of the routes that name it
// (a backup to restore, an import), taken from the head and held to its
// route's cap alone; no other request is ever moved into it. A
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
  std::uint64_t strangers = 0;    // the strangers' room
  std::uint64_t per_address = 0;  // one address's most, within it
  std::uint64_t small = 0;        // the known senders' small requests
  std::uint64_t large = 0;        // and their large ones
  std::uint64_t small_share = 0;  // one person's most in each
  std::uint64_t large_share = 0;
};
Figures figures_for(std::uint64_t cap);

// A request that may come to hold more than this is large.
inline constexpr std::uint64_t kSmallRequest = 1u << 20;

// Which room a request draws on, decided from its head.
enum class Room { strangers, small, large, own };
// What a take came to: given, or refused because the room is full (others
// hold it) or because the sender's part of it is.
enum class Taken { given, room_full, past_share };

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t cap, BodyBudget* whole = nullptr) : cap_(cap), whole_(whole) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The most one request of `sender` may hold in `room`, here and in the
  // whole's (UINT64_MAX for the room of its own).
  std::uint64_t most(const Sender& sender, Room room) const;
  // `n` more for a request of `sender` in `room` that holds `held` already;
  // nothing is taken when a rule would be passed.
  Taken take(const Sender& sender, Room room, std::uint64_t held, std::uint64_t n);
  void give(const Sender& sender, Room room, std::uint64_t n);
  // The cap becomes `cap` when that is larger.
  void raise_to(std::uint64_t cap);

 private:
  Taken take_here(const Sender& sender, Room room, std::uint64_t held, std::uint64_t n);
  void give_here(const Sender& sender, Room room, std::uint64_t n);
  std::uint64_t most_here(Room room) const;

  mutable std::mutex mu_;
  std::uint64_t cap_;
  BodyBudget* const whole_;
  std::uint64_t strangers_used_ = 0, small_used_ = 0, large_used_ = 0, own_used_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_address_, small_by_person_, large_by_person_;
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

  // A new request, of `sender`, in `room`; what the one before held is
  // given back.
  void begin(Sender sender, Room room);
  // `n` more; false (nothing taken) when the budget can't give them now.
  bool reserve(std::uint64_t n);
  // Whether the last refusal was for the sender's part of the room, which
  // only the sender's own requests hold (rather than for a full room).
  bool refused_for_share() const { return past_share_; }
  // At least `total` in all.
  bool hold_at_least(std::uint64_t total);
  // Gives back what is held past `total`.
  void keep_at_most(std::uint64_t total);
  void release();
  std::uint64_t reserved() const { return reserved_; }
  // The most this request may ever hold (UINT64_MAX in the room of its own).
  std::uint64_t most() const { return budget_.most(sender_, room_); }
  Room room() const { return room_; }

 private:
  BodyBudget& budget_;
  Sender sender_;
  Room room_ = Room::small;
  std::uint64_t reserved_ = 0;
  bool past_share_ = false;
};

}  // namespace corvance::api::request_budget
