#pragma once
// How fast a client takes a long answer, judged from the writes that have
// gone out: a write completes once its bytes are in the kernel's send
// buffer, so the first few megabytes go at once whatever the reader does,
// and only the average over a window shows a slow one. The window counts
// only the time spent waiting on writes, never the server's own time
// writing the next piece (a page read from the database).
//
// Told when each write begins and when it has gone out; at each begin it
// answers how long that write may take before the bytes gone out within
// the last `window` of writing fall below `bytes_per_second` over the
// window. Judged only once a whole window of writing has passed. No floor
// (the default): every write gets its whole limit.
#include <chrono>
#include <cstdint>
#include <deque>

namespace corvance::api {

class WritePace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Floor {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
  };
  WritePace() = default;
  explicit WritePace(Floor floor) : floor_(floor) {}

  // A write begins at `now`: the time it may take, `limit` at most, none
  // left when the reader is already below the floor.
  std::chrono::milliseconds begin(std::chrono::milliseconds limit, Clock::time_point now);
  // The write begun last has gone out at `now`, `bytes` of it.
  void done(std::uint64_t bytes, Clock::time_point now);

 private:
  // Bytes gone out, by the writing time when the last of them went; writes
  // close together share one, so a fast reader's window stays a few dozen.
  struct Gone {
    Clock::duration first_at, at;
    std::uint64_t bytes;
  };
  bool judged() const { return floor_.bytes_per_second > 0 && floor_.window.count() > 0; }

  Floor floor_{};
  Clock::duration spent_{};  // writing time before the write in progress
  Clock::time_point began_{};
  std::deque<Gone> gone_;
  std::uint64_t in_window_ = 0;
};

// Lets the kernel hold at most UNSENT_BYTES of a socket's answer not yet
// sent, so its writes complete as the reader takes them, not at once into a
// send buffer of megabytes. Best effort: a socket that refuses keeps its
// buffer.
inline constexpr int UNSENT_BYTES = 128 * 1024;
void keep_unsent_small(int fd);

}  // namespace corvance::api
