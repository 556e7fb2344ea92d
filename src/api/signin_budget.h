#pragma once
// A second count of wrong sign-in PINs per address. The throttle's streak
// ends at a right PIN so that a clerk who fumbles a few digits is not
// punished, but that would let anyone who knows one PIN alternate a few
// guesses with it and search every PIN. This count ignores successes: once
// an address has more than SIGNIN_FAILURE_BUDGET wrong PINs within the
// throttle's reset window, every further one locks the address's throttle
// bucket on the throttle's own schedule (30 s, doubling, up to 15 minutes),
// so the lock shows in the lockout list and a manager's release ends it.
#include <string>

namespace corvance::signin_budget {

inline constexpr int SIGNIN_FAILURE_BUDGET = 10;

// Counts one wrong PIN for the bucket; returns the whole seconds of the lock
// this failure started (0 while within the budget).
long long record_failure(const std::string& bucket);
// Wrong PINs the bucket has within the window.
int failures(const std::string& bucket);
// Forgets every count (the manager's release).
void clear_all();

}  // namespace corvance::signin_budget
