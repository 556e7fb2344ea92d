#pragma once
// The till springs open after a committed cash movement. The repositories
// only say that cash moved; what opens the drawer (the receipt printer of
// the acting register, or the shop's) is wired in by the server layer, so no
// repository reaches for hardware itself.
#include <functional>

namespace corvance::drawer_kick {

using Hook = std::function<void()>;

// Replaces the hook; an empty one turns kicks off.
void set_hook(Hook hook);

// Runs the hook once, on the caller's thread (where the request's register
// binding is visible). Call it after the commit, once per operation. Errors
// of the hook reach the caller.
void cash_moved();

}  // namespace corvance::drawer_kick
