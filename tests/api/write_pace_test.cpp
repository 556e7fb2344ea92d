// The reading-rate floor of long answers, on a clock of the test's own: a
// reader is judged on the bytes its writes completed over a window of time
// spent waiting on them, after the kernel's buffers took a first burst.
#include <gtest/gtest.h>

#include <optional>

#include "api/write_pace.h"

namespace corvance::api {
namespace {

using namespace std::chrono_literals;
using Clock = WritePace::Clock;
using Ms = std::chrono::milliseconds;

constexpr std::uint64_t kPiece = 64 * 1024;
constexpr WritePace::Floor kFloor{.bytes_per_second = 16 * 1024, .window = 20s};

struct Reader {
  const char* name;
  double bytes_per_second;  // 0: stops reading after the first burst
  Ms server_time;           // spent writing each next piece, between writes
  std::optional<double> cut_after_s;  // writing time, none: never cut
};

// The writing time at which the answer is cut, none when it reaches 200 s.
std::optional<double> run(const Reader& r) {
  WritePace pace(kFloor);
  Clock::time_point now{};
  double writing = 0;
  // The send and receive buffers take 4 MiB at once.
  for (int i = 0; i < 64; ++i) {
    pace.begin(30s, now);
    now += 1ms;
    writing += 0.001;
    pace.done(kPiece, now);
  }
  while (writing < 200) {
    const Ms allowed = pace.begin(30s, now);
    EXPECT_LE(allowed, 30s);
    const double takes = r.bytes_per_second > 0 ? kPiece / r.bytes_per_second : 1e9;
    if (takes * 1000 > static_cast<double>(allowed.count())) return writing + allowed.count() / 1000.0;
    const auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(takes));
    now += d;
    writing += takes;
    pace.done(kPiece, now);
    now += r.server_time;
  }
  return std::nullopt;
}

TEST(WritePace, ReadersBelowTheFloorAreCutOnceTheBurstLeavesTheWindow) {
  const Reader readers[] = {
      {"stops reading", 0, 0ms, 20.0},
      {"4 KiB/s", 4 * 1024, 0ms, 20.0},
      {"8 KiB/s", 8 * 1024, 0ms, 20.0},
      {"12 KiB/s", 12 * 1024, 0ms, 20.0},
      {"24 KiB/s", 24 * 1024, 0ms, std::nullopt},
      // The server's own time between pieces is not the reader's.
      {"24 KiB/s, 10 s to write each piece", 24 * 1024, 10000ms, std::nullopt},
      {"a fast reader", 50e6, 0ms, std::nullopt},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    const auto cut = run(r);
    ASSERT_EQ(cut.has_value(), r.cut_after_s.has_value()) << cut.value_or(-1);
    if (cut) {
      EXPECT_NEAR(*cut, *r.cut_after_s, 0.6);
    }
  }
}

TEST(WritePace, WithoutAFloorEveryWriteHasItsLimit) {
  WritePace pace;
  Clock::time_point now{};
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(pace.begin(30s, now), 30s);
    now += 10s;
    pace.done(1, now);
  }
}

}  // namespace
}  // namespace corvance::api
