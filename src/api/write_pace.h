#pragma once
// How fast a client takes a long answer, counted as the bytes it has taken
// from the socket (what its end has acknowledged), never as the pieces the
// kernel took: a write completes once its bytes are in the send buffer,
// and a reader's own buffer fills at once, so neither tells a slow reader
// from a fast one. Only the time spent sending counts: the server's own
// time writing the next piece (a page read from the database) is left out.
//
// Started when the body starts; told, about once a second, what the reader
// has taken by then. A reader is below the floor once a whole window of
// sending has passed and what it took over the last window (at least that
// long) is less than `bytes_per_second` over the window, with one step of
// the reader's receive window to spare: a reader's end takes bytes in
// steps of up to half its buffer as it frees room, so a reader just above
// the floor may lag by one step when it is judged. No floor (the default):
// never below.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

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

  bool judged() const { return floor_.bytes_per_second > 0 && floor_.window.count() > 0; }
  // The body starts at `now`.
  void start(Clock::time_point now);
  // The server writes the next piece from `now` (its time is not the
  // reader's), and is done with it at `now`.
  void pause(Clock::time_point now);
  void resume(Clock::time_point now);
  // The reader has taken `taken` bytes of the body by `now`: whether it is
  // below the floor.
  bool below(std::uint64_t taken, Clock::time_point now);
  // The time spent sending by `now`, the server's own left out.
  Clock::duration sending_time(Clock::time_point now) const { return sending(now); }

 private:
  Clock::duration sending(Clock::time_point now) const;
  struct Sample {
    Clock::duration at;  // sending time
    std::uint64_t taken;
  };

  Floor floor_{};
  Clock::time_point started_{};
  Clock::duration paused_total_{};
  std::optional<Clock::time_point> paused_at_;
  std::deque<Sample> samples_;
};

// What the log says of readers cut below the floor: one line a cut (the
// reader's address, what it took and over how long), at most
// CUT_LINES_PER_MINUTE in a minute, so that a crowd of slow readers never
// floods the log; the cuts past that are counted, and the next line says
// how many went unsaid.
inline constexpr int CUT_LINES_PER_MINUTE = 3;
class FloorCuts {
 public:
  using Clock = WritePace::Clock;
  // The line for a cut at `now`, or none when this minute's lines are spent.
  std::optional<std::string> line(std::string_view address, std::uint64_t taken, Clock::duration sending,
                                  Clock::time_point now);

 private:
  std::optional<Clock::time_point> minute_from_;
  int lines_ = 0;
  std::uint64_t unsaid_ = 0;
};
// Logs a cut ("[http] ...") through the process's one FloorCuts; from any
// thread.
void log_floor_cut(std::string_view address, std::uint64_t taken, WritePace::Clock::duration sending);

// The bytes the peer of TCP socket `fd` has acknowledged since it opened
// (what its reader has taken, or its end holds for it); none when the
// socket can't tell.
std::optional<std::uint64_t> bytes_taken(int fd);

// Lets the kernel hold at most UNSENT_BYTES of a socket's answer not yet
// sent, so its writes complete as the reader takes them, not at once into a
// send buffer of megabytes. Best effort: a socket that refuses keeps its
// buffer.
inline constexpr int UNSENT_BYTES = 128 * 1024;
void keep_unsent_small(int fd);

}  // namespace corvance::api
