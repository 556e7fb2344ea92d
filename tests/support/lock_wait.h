#pragma once
// Races made deterministic: a test holds a lock from a connection of its
// own, starts the racing request, and waits here until that request is
// queued behind the lock before letting it go.
#include <chrono>
#include <thread>

#include "db/session.h"

namespace corvance::testing {

// True once some connection to this test's database waits for an advisory
// lock; gives up (false) after `limit`.
inline bool wait_for_advisory_waiter(std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    db::Session s;
    auto r = s.exec(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    if (r.at(0)[0].int64() > 0) return true;
    s.rollback();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace corvance::testing
