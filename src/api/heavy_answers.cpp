#include "api/heavy_answers.h"

#include <malloc.h>

#include <string>

#include "api/spool.h"
#include "core/errors.h"

namespace corvance::api::heavy_answers {

namespace {

Turns& producers() {
  static Turns t({.at_once = AT_ONCE,
                  .max_waiting = MAX_WAITING,
                  .share_held = SHARE_HELD,
                  .share_waiting = SHARE_WAITING});
  return t;
}

// Nobody waits for a place to send: one is free at once, or the person has
// enough being sent already.
Turns& sending() {
  static Turns t({.at_once = SENDING_AT_ONCE, .max_waiting = 0, .share_held = SENDING_SHARE, .share_waiting = 0});
  return t;
}

// The turn, and the memory its production leaves behind given back after
// it: glibc keeps freed blocks in its arenas, and an export's pages of rows
// and text would otherwise stay resident.
struct Held {
  explicit Held(Turns::Turn t, bool trim) : turn(std::move(t)), trim(trim) {}
  ~Held() {
    if (trim) ::malloc_trim(0);
  }
  Turns::Turn turn;
  bool trim;
};

[[noreturn]] void refuse() {
  throw HttpError(503, BUSY, {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
}

std::string n(long long v) { return std::to_string(v); }

std::string floor_rule() {
  return "A reader taking less than " + n(static_cast<long long>(READER_FLOOR.bytes_per_second / 1024)) +
         " KiB/s on average over " + n(READER_FLOOR.window.count() / 1000) +
         " s of sending (counted as what it has taken, judged once that long has gone), or nothing for 30 s, is "
         "cut: the connection is reset, so what it got can't be taken for the whole file.";
}

std::string busy_rule() {
  return "503 with Retry-After: " + n(RETRY_AFTER_SECONDS) + " and \"" + BUSY + "\"";
}

std::string sending_rule() {
  return "Being sent, an answer holds no turn: one signed-in person has at most " + n(SENDING_SHARE) +
         " answers being sent at once (exports, LEADS files and backup downloads together), the server " +
         n(SENDING_AT_ONCE) + "; past that, " + busy_rule() + " at once.";
}

}  // namespace

Turn take(const Holder& who) {
  Turn t{.who = who, .sending = take_sending(who), .producing = nullptr};
  auto turn = producers().take(MAX_WAIT, 0, who.key);
  if (!turn) refuse();
  t.producing = std::make_shared<Held>(std::move(*turn), true);
  return t;
}

std::shared_ptr<void> take_sending(const Holder& who) {
  auto place = sending().take(std::chrono::milliseconds(0), 0, who.key);
  if (!place) refuse();
  return std::make_shared<Held>(std::move(*place), false);
}

std::string described() {
  return "One of the heavy answers (the CSV exports): the file is written out first, from one snapshot, then "
         "sent with its length. " + n(AT_ONCE) +
         " are written at once for the whole server, one signed-in person's at most " + n(SHARE_HELD) +
         ", each holding its turn only while it is written; up to " + n(MAX_WAITING) + " more wait in order (" +
         n(SHARE_WAITING) + " of one person's at most), each for at most " + n(MAX_WAIT.count() / 1000) +
         " s; a freed turn goes to the first in line within their share. Past that, or past the person's share "
         "whatever is free: " + busy_rule() + ". " + sending_rule() + " The files being sent take at most " +
         n(static_cast<long long>(spool::PER_PERSON_BYTES >> 20)) + " MiB of disk for one person and " +
         n(static_cast<long long>(spool::TOTAL_BYTES >> 20)) +
         " MiB in all; past that, 503 with Retry-After: " + n(spool::RETRY_AFTER_SECONDS) + " and \"" +
         spool::BUSY + "\"; a full disk, 507. " + floor_rule();
}

std::string described_sending() { return "Sent from the file on disk. " + sending_rule() + " " + floor_rule(); }

Turns::Stats stats() { return producers().stats(); }
Turns::Stats sending_stats() { return sending().stats(); }
void reset_stats_for_testing() {
  producers().reset_stats();
  sending().reset_stats();
}

}  // namespace corvance::api::heavy_answers
