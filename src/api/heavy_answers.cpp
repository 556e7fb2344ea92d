#include "api/heavy_answers.h"

#include <malloc.h>

#include <string>

#include "core/errors.h"

namespace corvance::api::heavy_answers {

namespace {

Turns& exports() {
  static Turns t({.at_once = AT_ONCE,
                  .max_waiting = MAX_WAITING,
                  .share_held = SHARE_HELD,
                  .share_waiting = SHARE_WAITING});
  return t;
}

Turns& backup_downloads() {
  static Turns t({.at_once = BACKUP_AT_ONCE,
                  .max_waiting = BACKUP_MAX_WAITING,
                  .share_held = BACKUP_SHARE_HELD,
                  .share_waiting = BACKUP_SHARE_WAITING});
  return t;
}

// The turn, and the memory its answer leaves behind given back after it:
// glibc keeps freed blocks in its arenas, and an export's pages of rows
// and text would otherwise stay resident.
struct Held {
  explicit Held(Turns::Turn t) : turn(std::move(t)) {}
  ~Held() { ::malloc_trim(0); }
  Turns::Turn turn;
};

std::shared_ptr<void> take_from(Turns& turns, const Holder& who) {
  auto turn = turns.take(MAX_WAIT, 0, who.key);
  if (!turn) throw HttpError(503, BUSY, {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
  return std::make_shared<Held>(std::move(*turn));
}

std::string n(long long v) { return std::to_string(v); }

std::string floor_rule() {
  return "A reader taking less than " + n(static_cast<long long>(READER_FLOOR.bytes_per_second / 1024)) +
         " KiB/s on average over " + n(READER_FLOOR.window.count() / 1000) +
         " s of sending (judged once that long has gone) is cut, the file left without its end, and its turn "
         "given back.";
}

std::string busy_rule() {
  return "503 with Retry-After: " + n(RETRY_AFTER_SECONDS) + " and \"" + BUSY + "\"";
}

}  // namespace

std::shared_ptr<void> take(const Holder& who) { return take_from(exports(), who); }
std::shared_ptr<void> take_backup_download(const Holder& who) { return take_from(backup_downloads(), who); }

std::string described() {
  return "One of the heavy answers (the CSV exports and the LEADS file): " + n(AT_ONCE) +
         " are sent at once for the whole server, each until its last byte has gone out, and one signed-in "
         "person holds at most " + n(SHARE_HELD) + " of them. Up to " + n(MAX_WAITING) + " more wait in order (" +
         n(SHARE_WAITING) + " of one person's at most), each for at most " + n(MAX_WAIT.count() / 1000) +
         " s; a freed turn goes to the first in line within their share. Past that, or past the person's "
         "share whatever is free: " + busy_rule() + ". " + floor_rule();
}

std::string described_backup_download() {
  return "Backup downloads have turns of their own, never behind the exports: " + n(BACKUP_AT_ONCE) +
         " at once, " + n(BACKUP_SHARE_HELD) + " per person; up to " + n(BACKUP_MAX_WAITING) +
         " more wait in order (" + n(BACKUP_SHARE_WAITING) + " per person), each for at most " +
         n(MAX_WAIT.count() / 1000) + " s. Past that: " + busy_rule() + ". " + floor_rule();
}

Turns::Stats stats() { return exports().stats(); }
Turns::Stats backup_download_stats() { return backup_downloads().stats(); }
void reset_stats_for_testing() {
  exports().reset_stats();
  backup_downloads().reset_stats();
}

}  // namespace corvance::api::heavy_answers
