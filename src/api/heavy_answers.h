#pragma once
// One bound, for the whole process, on the answers that go on long after
// their handler: the CSV exports, the LEADS file and the backup downloads.
// Each holds its turn until its last byte has gone out (or its client is
// gone, or reads too slowly: see READER_FLOOR): an export holds a database
// connection and a snapshot for all that time.
//
// AT_ONCE answers are sent at once; up to MAX_WAITING more wait in order,
// each for at most MAX_WAIT, holding nothing else meanwhile. One person
// holds at most SHARE_HELD turns and has at most SHARE_WAITING waiting, so
// one sign-in never takes the others' turns; a freed turn goes to the first
// in line within their share. One past either bound is refused with
// HttpError 503 (BUSY, Retry-After RETRY_AFTER_SECONDS), whatever is free.
// Backup downloads (admins' and the owner's) have turns of their own, so
// exports never keep one waiting. When a turn is given back, the allocator
// is told to return the memory its answer freed.
#include <chrono>
#include <memory>
#include <string>

#include "api/write_pace.h"
#include "core/turns.h"

namespace corvance::api::heavy_answers {

// Each export holds one of the pool's 15 connections for its whole read
// (minutes for a slow client): four leave eleven to the counter.
inline constexpr int AT_ONCE = 4;
inline constexpr int MAX_WAITING = 4;
inline constexpr int SHARE_HELD = 2;
inline constexpr int SHARE_WAITING = 2;
// Backup downloads are sent from a file and hold no database connection:
// a few of their own, one of each for a person, so one admin's download
// never keeps the owner's waiting.
inline constexpr int BACKUP_AT_ONCE = 2;
inline constexpr int BACKUP_MAX_WAITING = 2;
inline constexpr int BACKUP_SHARE_HELD = 1;
inline constexpr int BACKUP_SHARE_WAITING = 1;
// About what a full-speed export of the largest range takes.
inline constexpr std::chrono::milliseconds MAX_WAIT{5000};
inline constexpr int RETRY_AFTER_SECONDS = 10;
inline constexpr const char* BUSY =
    "Too many exports and downloads are being sent right now. Try again in a few seconds.";
// A reader that takes less than this over the window (of time spent
// waiting on its writes, once a whole window has passed) is cut and its
// turn given back: the kernel's buffers can't hide a slow one for longer.
inline constexpr WritePace::Floor READER_FLOOR{.bytes_per_second = 16 * 1024, .window = std::chrono::seconds(20)};

// Who asks: one sign-in (the decode turns name a person so too).
struct Holder {
  static Holder employee(long long id) { return {"employee " + std::to_string(id)}; }
  std::string key;
};

// A turn, held by the answer until it has gone out (Response::hold, or the
// stream body's own state). Throws HttpError 503 when refused.
std::shared_ptr<void> take(const Holder& who);
// The same among the backup downloads' own turns.
std::shared_ptr<void> take_backup_download(const Holder& who);

// The rules above as the API description gives them for the routes that
// take a turn, and for the backup download.
std::string described();
std::string described_backup_download();

Turns::Stats stats();
Turns::Stats backup_download_stats();
void reset_stats_for_testing();

}  // namespace corvance::api::heavy_answers
