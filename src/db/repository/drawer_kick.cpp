/*
 * Holds one mutex-guarded hook for the whole process.
 */
#include "db/repository/drawer_kick.h"

#include <mutex>

namespace corvance::drawer_kick {

namespace {

std::mutex mu;
Hook current;

}  // namespace

void set_hook(Hook hook) {
  std::lock_guard lock(mu);
  current = std::move(hook);
}

void cash_moved() {
  Hook hook;
  {
    std::lock_guard lock(mu);
    // Copied so the hook runs unlocked and may itself call set_hook without deadlock.
    hook = current;
  }
  if (hook) hook();
}

}  // namespace corvance::drawer_kick
