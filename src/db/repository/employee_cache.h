#pragma once
// The employee rows of signed-in requests, kept in memory between requests.
//
// Every signed-in request needs its employee's row, and rows change rarely.
// A trigger on `employees` announces every change with a NOTIFY, also a
// change made straight in the database (the command-line tool), and a
// listener thread on a connection of its own forgets the whole cache at
// each notice. The cache is used only while that listener is connected and
// listening: before start_listener(), after stop_listener(), while its
// connection is down and until it listens again on a database the pool was
// pointed at anew (the restore), every lookup reads the database. A
// connection that looks up but has gone silent would hear no notice, so the
// listener proves it alive with a trivial statement every 10 s (the pool's
// silence bound), answered within the pool's check made shorter (2 s of
// silence, then 3 s to ask the database); one it can't prove drops the
// cache at once and is replaced. A change is so honoured within 15 s of
// silence at most.
//
// A row read before a change is never stored after the change's notice: a
// miss stores what it read only when nothing was forgotten since it began.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/schema.h"

namespace corvance::employee_cache {

// The employee with this id, active or not, or nullopt when there is none:
// what employee_repo::get_employee_by_id answers without a session.
std::optional<db::Employee> get_employee(long long employee_id);

// Forgets every cached row (a change this process made itself).
void invalidate();

// Starts the listener thread; does nothing while one runs. The listener
// connects to db::pool::database_url(), makes sure of the trigger, LISTENs,
// and reconnects with a growing pause when its connection fails.
void start_listener();
// Stops the listener and waits for its thread; lookups read the database
// from then on.
void stop_listener();

// Whether lookups are served from the cache.
bool listening();
// Grows at every time the cache is emptied: tests wait on it.
std::uint64_t generation();

// The channel the trigger notifies, and the statements that create (or
// replace) the trigger and its function.
inline constexpr const char* kChannel = "employees_changed";
std::string trigger_sql();

// Test hooks. `after_read` runs on the looking-up thread between the
// database read of a miss and its store; `before_connect` runs on the
// listener thread before each connection attempt; `after_notice` runs on the
// listener thread with each notice's payload once the cache has been
// forgotten for it. Empty functions remove them.
void set_after_read_hook(std::function<void(long long employee_id)> hook);
void set_before_connect_hook(std::function<void()> hook);
void set_after_notice_hook(std::function<void(const std::string& payload)> hook);

}  // namespace corvance::employee_cache
