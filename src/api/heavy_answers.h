#pragma once
// The bounds on the answers that go on long after their handler: the CSV
// exports, the LEADS file and the backup downloads.
//
// An export is produced first, into a temporary file of its own (see
// api/spool.h), holding a producer's turn (its snapshot holds one of the
// pool's database connections) only while it is produced, at the
// database's pace; then it is sent from the file holding no turn. AT_ONCE
// exports are produced at once; up to MAX_WAITING more wait in order, each
// for at most MAX_WAIT. One person holds at most SHARE_HELD turns and has
// at most SHARE_WAITING waiting; a freed turn goes to the first in line
// within their share.
//
// An answer being sent holds a socket and a file: SENDING_AT_ONCE for the
// process and SENDING_SHARE for one person, whatever is sent (exports, the
// LEADS file, backup downloads), none of them waiting. A reader that takes
// less than READER_FLOOR is cut. Any refusal is HttpError 503 (BUSY,
// Retry-After RETRY_AFTER_SECONDS), given at once past a share, whatever is
// free. When a producer's turn is given back, the allocator is told to
// return the memory its production freed.
#include <chrono>
#include <memory>
#include <string>

#include "api/write_pace.h"
#include "core/turns.h"

namespace corvance::api::heavy_answers {

// A producer holds one of the pool's 15 connections for the seconds its
// export takes: four leave eleven to the counter.
inline constexpr int AT_ONCE = 4;
inline constexpr int MAX_WAITING = 4;
inline constexpr int SHARE_HELD = 2;
inline constexpr int SHARE_WAITING = 2;
// About what the production of the largest range takes.
inline constexpr std::chrono::milliseconds MAX_WAIT{5000};
// What is being sent costs a socket and an open file (and its disk, see
// api/spool.h): a few for each person, so one person's slow readers never
// keep another's answer out.
inline constexpr int SENDING_AT_ONCE = 32;
inline constexpr int SENDING_SHARE = 4;
inline constexpr int RETRY_AFTER_SECONDS = 10;
inline constexpr const char* BUSY =
    "Too many exports and downloads are being sent right now. Try again in a few seconds.";
// A reader that takes less than this over the window (of time spent
// sending, once a whole window has passed) is cut: counted as the bytes it
// has taken from the socket, never what the kernel holds for it.
inline constexpr WritePace::Floor READER_FLOOR{.bytes_per_second = 16 * 1024, .window = std::chrono::seconds(20)};

// Who asks: one sign-in (the decode turns name a person so too).
struct Holder {
  static Holder employee(long long id) { return {"employee " + std::to_string(id)}; }
  std::string key;
};

// What an export holds: its place among the answers being sent (kept by
// the answer until it has gone out) and its producer's turn (given back
// once the file is written).
struct Turn {
  Holder who;
  std::shared_ptr<void> sending;
  std::shared_ptr<void> producing;
};

// A place to send, then a turn to produce (waiting up to MAX_WAIT). Throws
// HttpError 503 when either is refused.
Turn take(const Holder& who);
// A place to send a file already on disk (a backup download, the LEADS
// file). Throws HttpError 503 when refused.
std::shared_ptr<void> take_sending(const Holder& who);

// The rules above as the API description gives them for the exports, and
// for the answers sent from a file already on disk.
std::string described();
std::string described_sending();

Turns::Stats stats();  // the producers' turns
Turns::Stats sending_stats();
void reset_stats_for_testing();

}  // namespace corvance::api::heavy_answers
