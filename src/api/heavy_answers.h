#pragma once
// One bound, for the whole process, on the answers that go on long after
// their handler: the CSV exports, the LEADS file and the backup downloads.
// Each holds its turn until its last byte has gone out (or its client is
// gone), however slowly the client reads: an export holds a database
// connection and a snapshot for all that time.
//
// AT_ONCE answers are sent at once; up to MAX_WAITING more wait in order,
// each for at most MAX_WAIT, holding nothing else meanwhile. One past that
// is refused with HttpError 503 (BUSY, Retry-After RETRY_AFTER_SECONDS).
// When a turn is given back, the allocator is told to return the memory
// its answer freed.
#include <chrono>
#include <memory>

#include "core/turns.h"

namespace corvance::api::heavy_answers {

// Each export holds one of the pool's 15 connections for its whole read
// (minutes for a slow client): four leave eleven to the counter.
inline constexpr int AT_ONCE = 4;
inline constexpr int MAX_WAITING = 4;
// About what a full-speed export of the largest range takes.
inline constexpr std::chrono::milliseconds MAX_WAIT{5000};
inline constexpr int RETRY_AFTER_SECONDS = 10;
inline constexpr const char* BUSY =
    "Too many exports and downloads are being sent right now. Try again in a few seconds.";

// A turn, held by the answer until it has gone out (Response::hold, or the
// stream body's own state). Throws HttpError 503 when refused.
std::shared_ptr<void> take();

Turns::Stats stats();
void reset_stats_for_testing();

}  // namespace corvance::api::heavy_answers
