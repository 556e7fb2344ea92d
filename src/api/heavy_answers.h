#pragma once
// The bounds on the answers that go on long after their handler: the CSV
// exports, the LEADS file and the backup downloads.
//
// An export is produced first, into a temporary file of its own (see
// api/spool.h), holding a producer's turn (its snapshot holds one of the
// pool's database connections) only while it is produced, at the
// database's pace; then it is sent from the file holding no turn.
//
// AT_ONCE exports are produced at once. A person holds one turn, and a
// second (SHARE_HELD) only while no one who holds fewer waits: a freed turn
// goes to whoever in line holds the fewest, the first of them in order of
// arrival. Up to MAX_WAITING more wait, each until a turn is theirs, however
// long the productions ahead take, within MAX_WAIT. The last LINE_KEPT
// places go only to a person's first ask (one who holds no turn and waits
// for none); and when every place is taken, such an ask takes the place of
// someone's ask beyond their first (refused then), so whoever holds nothing
// gets into the line unless it holds MAX_WAITING people's first asks. A
// person has at most SHARE_WAITING asks in line. A waiter whose client has
// gone leaves the line at once, and a production whose reader has gone
// stops at its next piece, its turn given back. Refused, 503 (BUSY_WRITING)
// with a Retry-After of when the soonest production in progress is
// likely to end, when a place in the line frees.
//
// An answer being sent costs an open file (and its disk, bounded by
// api/spool.h) and the socket it already has: SENDING_AT_ONCE in all,
// SENDING_SHARE for one person, whatever is sent (exports, the LEADS file,
// backup downloads), none of them waiting; the last SENDING_KEPT places go
// only to a person who is sending nothing, so that others' slow readers
// never keep anyone's first answer out. Refused, 503 (BUSY_SENDING, or
// SHARE_SENDING past the person's own share), at once. A reader that takes
// less than READER_FLOOR is cut. When a producer's turn is given back, the
// allocator is told to return the memory its production freed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/write_pace.h"
#include "core/turns.h"

namespace corvance::api::heavy_answers {

// A producer holds one of the pool's 15 connections for the seconds its
// export takes: four leave eleven to the counter.
inline constexpr int AT_ONCE = 4;
inline constexpr int SHARE_HELD = 2;
// Each one waiting holds a handler (of the transport's 48) and nothing
// else: with the four producing, 20 at most, 28 left to the counter.
inline constexpr int MAX_WAITING = 16;
inline constexpr int LINE_KEPT = 8;
inline constexpr int SHARE_WAITING = 2;
// How often a waiter looks whether its client has gone.
inline constexpr std::chrono::milliseconds GONE_LOOK{100};
// Far past what the largest production takes (half a minute for a million
// transactions), so that a wait ends when the productions ahead do; only a
// production that has stalled keeps a waiter this long.
inline constexpr std::chrono::seconds MAX_WAIT{300};
// Told when no production has ended yet to reckon from.
inline constexpr int RETRY_AFTER_SECONDS = 10;
inline constexpr const char* BUSY_WRITING =
    "Too many exports are being written right now. Try again once they are done.";
// To a client that hung up (what it may still read of it, if it only
// half-closed).
inline constexpr const char* CLIENT_GONE =
    "The connection was closed before the export was written, so it was not written. Ask again to have it.";
// What is being sent costs an open file and a socket the transport bounds
// already: so many places that people, not places, run out (SENDING_SHARE
// each); the last SENDING_KEPT of them for someone who is sending nothing.
inline constexpr int SENDING_AT_ONCE = 256;
inline constexpr int SENDING_KEPT = 64;
inline constexpr int SENDING_SHARE = 4;
inline constexpr int SENDING_RETRY_AFTER_SECONDS = 10;
inline constexpr const char* BUSY_SENDING =
    "Too many exports and downloads are being sent right now. Try again in a few seconds.";
inline constexpr const char* SHARE_SENDING =
    "You already have as many exports and downloads being sent as one person may. Try again once one of them "
    "has gone out.";
// A reader that takes less than this over the window (of time spent
// sending, once a whole window has passed) is cut: counted as the bytes it
// has taken from the socket, never what the kernel holds for it.
inline constexpr WritePace::Floor READER_FLOOR{.bytes_per_second = 16 * 1024, .window = std::chrono::seconds(20)};

// Who asks: one sign-in (the decode turns name a person so too).
struct Holder {
  static Holder employee(long long id) { return {"employee " + std::to_string(id)}; }
  std::string key;
};

// Answers whether the asker's client has hung up (Request::client_gone);
// empty: never.
using Gone = std::function<bool()>;

// What an export holds: its place among the answers being sent (kept by
// the answer until it has gone out) and its producer's turn (given back
// once the file is written), and how to tell its reader has gone.
struct Turn {
  Holder who;
  std::shared_ptr<void> sending;
  std::shared_ptr<void> producing;
  Gone gone;
};

// A place to send, then a turn to produce (waiting in line, while `gone`
// answers false). Throws HttpError 503 when either is refused, or when the
// client has gone (CLIENT_GONE).
Turn take(const Holder& who, Gone gone = {});
// Between the pieces of a production: when its reader has gone, gives the
// turn back (counted as given up, not as a production that ended) and
// throws HttpError 503 (CLIENT_GONE).
void stop_if_gone(Turn& turn);
// A place to send a file already on disk (a backup download, the LEADS
// file). Throws HttpError 503 when refused.
std::shared_ptr<void> take_sending(const Holder& who);

// The rules above as the API description gives them for the exports, and
// for the answers sent from a file already on disk.
std::string described();
std::string described_sending();

Turns::Stats stats();  // the producers' turns
// Asks that left the line, and productions that stopped, because their
// client had gone, since the last reset.
long long given_up();
Turns::Stats sending_stats();
void reset_stats_for_testing();

}  // namespace corvance::api::heavy_answers
