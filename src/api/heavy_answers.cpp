#include "api/heavy_answers.h"

#include <malloc.h>

#include <string>

#include "core/errors.h"

namespace corvance::api::heavy_answers {

namespace {

Turns& turns() {
  static Turns t({.at_once = AT_ONCE, .max_waiting = MAX_WAITING});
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

}  // namespace

std::shared_ptr<void> take() {
  auto turn = turns().take(MAX_WAIT);
  if (!turn) throw HttpError(503, BUSY, {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
  return std::make_shared<Held>(std::move(*turn));
}

Turns::Stats stats() { return turns().stats(); }
void reset_stats_for_testing() { turns().reset_stats(); }

}  // namespace corvance::api::heavy_answers
