#pragma once
// Wrong passwords sent with a known device's cookie count against that
// device alone, on the per-address throttle's schedule: four in a streak are
// free, each further one refuses the device for 30 s, doubling up to
// 15 minutes; a right password ends the streak, and so do 30 minutes
// without a wrong one.
//
// Only cookies the Hub gave out reach this table, but a script that signs
// in often can have many: it keeps at most MAX_TRACKED devices, those with
// a streak, a lock or a sign-in under way, and drops the rest as it goes.
// A device that finds it full gets no place, and its sign-in is treated as
// one without a cookie: no lock is ever dropped to make room.
#include <cstddef>
#include <optional>
#include <string>

namespace corvance::hub_device_throttle {

inline constexpr std::size_t MAX_TRACKED = 4096;

struct Admission;
Admission admit(const std::string& id);

// A device's place while its sign-in is checked: the device is kept in the
// table until the place ends.
class Place {
 public:
  Place(Place&& other) noexcept : id_(std::move(other.id_)) { other.id_.clear(); }
  Place& operator=(Place&&) = delete;
  ~Place();
  // A wrong password: the whole seconds of the lock it started (0 if none).
  long long failed();
  void succeeded();

 private:
  friend Admission admit(const std::string& id);
  explicit Place(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

struct Admission {
  long long wait = 0;           // > 0: the device is locked this long
  std::optional<Place> place;  // none while locked, or when the table is full
};

std::size_t tracked_for_testing();
void reset_for_testing();

}  // namespace corvance::hub_device_throttle
