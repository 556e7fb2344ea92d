// The reading-rate floor of long answers, on a clock of the test's own: a
// reader is judged on the bytes it has taken over a window of time spent
// sending, its end taking them in steps as its receive window opens, after
// its buffer took a first burst.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "api/write_pace.h"

namespace corvance::api {
namespace {

using namespace std::chrono_literals;
using Clock = WritePace::Clock;

constexpr WritePace::Floor kFloor{.bytes_per_second = 16 * 1024, .window = 20s};

struct Reader {
  const char* name;
  double bytes_per_second;  // after `fast_for_s` at 1 MB/s, if any
  double step;              // its end takes bytes in steps this large
  double fast_for_s = 0;
  double server_s = 0;      // the server's own time after each second of sending
  std::optional<double> cut_after_s = std::nullopt;  // sending time; none: never cut
};

// The sending time at which the reader is cut (asked once a second, as the
// transport does), none when it reaches 200 s.
std::optional<double> run(const Reader& r) {
  WritePace pace(kFloor);
  Clock::time_point now{};
  pace.start(now);
  const double burst = 256 * 1024;  // its receive buffer fills at once
  for (int s = 1; s <= 200; ++s) {
    now += 1s;
    const double fast = std::min<double>(s, r.fast_for_s);
    const double read = fast * 1e6 + (s - fast) * r.bytes_per_second;
    const auto taken = static_cast<std::uint64_t>(burst + std::floor(read / r.step) * r.step);
    if (pace.below(taken, now)) return s;
    if (r.server_s > 0) {
      pace.pause(now);
      now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.server_s));
      EXPECT_FALSE(pace.below(taken, now));  // nothing judged meanwhile
      pace.resume(now);
    }
  }
  return std::nullopt;
}

TEST(WritePace, OnlyReadersBelowTheFloorAreCut) {
  const Reader readers[] = {
      {"stops reading", 0, 1, 0, 0, 20.0},
      {"4 KiB/s", 4 * 1024, 4096, 0, 0, 20.0},
      {"8 KiB/s, steps of 16 KiB", 8 * 1024, 16 * 1024, 0, 0, 20.0},
      {"12 KiB/s, steps of 64 KiB", 12 * 1024, 64 * 1024, 0, 0, 21.0},
      // Just above the floor, whatever steps its window opens in.
      {"17 KiB/s, steps of 64 KiB", 17 * 1024, 64 * 1024},
      {"17 KiB/s, steps of 1 KiB", 17 * 1024, 1024},
      {"18 KiB/s, steps of 48 KiB", 18 * 1024, 48 * 1024},
      {"19 KiB/s, steps of 32 KiB", 19 * 1024, 32 * 1024},
      {"20 KiB/s, steps of 64 KiB", 20 * 1024, 64 * 1024},
      {"a fast reader", 50e6, 64 * 1024},
      // The server's own time between pieces is not the reader's.
      {"17 KiB/s, 10 s of the server's after each second", 17 * 1024, 16 * 1024, 0, 10},
      // A fast start is no credit for long: one that then stops is cut a
      // window later.
      {"fast for 30 s, then stops", 0, 64 * 1024, 30, 0, 50.0},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    const auto cut = run(r);
    ASSERT_EQ(cut.has_value(), r.cut_after_s.has_value()) << cut.value_or(-1);
    if (cut) {
      EXPECT_NEAR(*cut, *r.cut_after_s, 1.01);
    }
  }
}

TEST(WritePace, WithoutAFloorNoReaderIsBelow) {
  WritePace pace;
  Clock::time_point now{};
  pace.start(now);
  for (int i = 0; i < 100; ++i) {
    now += 10s;
    EXPECT_FALSE(pace.below(0, now));
  }
}

// A cut is said in one line, at most a few a minute; those past that are
// counted in the next line said.
TEST(WritePace, CutsAreSaidAFewAMinuteWithACountOfTheRest) {
  FloorCuts cuts;
  const Clock::time_point t0{};
  struct Cut {
    Clock::duration at;
    std::optional<std::string> said;
  };
  const std::string took = " took 4096 bytes of the answer in 20 s of sending";
  const Cut table[] = {
      {0s, "a reader too slow for the floor was cut: 127.0.0.9" + took},
      {1s, "a reader too slow for the floor was cut: 127.0.0.9" + took},
      {2s, "a reader too slow for the floor was cut: 127.0.0.9" + took},
      {3s, std::nullopt},
      {59s, std::nullopt},
      {60s, "a reader too slow for the floor was cut: 127.0.0.9" + took + "; 2 more were cut since the last line"},
      {61s, "a reader too slow for the floor was cut: 127.0.0.9" + took},
  };
  for (const Cut& c : table) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.at).count());
    EXPECT_EQ(cuts.line("127.0.0.9", 4096, 20s, t0 + c.at), c.said);
  }
}

}  // namespace
}  // namespace corvance::api
