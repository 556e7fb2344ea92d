#pragma once
// SIGTERM and SIGINT, what a service manager and Ctrl-C send: the first
// stops the process gracefully, a second ends it at once. The shop's and
// the Hub's start share it: it stops every HTTP server of the process.
#include <chrono>
#include <functional>

namespace corvance::api {

// How long the requests in flight may take to finish once a stop is asked.
inline constexpr std::chrono::seconds kStopGrace{15};
// How long background work in progress may take after that.
inline constexpr std::chrono::seconds kBackgroundGrace{5};

// Call before any thread is started (threads inherit the signal mask).
// Blocks the two signals and waits for them on a thread of its own. At the
// first, every HTTP server of the process drains (HttpServer::drain_all
// with kStopGrace), then `background` runs (it stops the background work;
// up to kBackgroundGrace), and the process ends with status 0 (1 when
// requests were still running at the bound). At a second, the process ends
// at once with 128 + the signal's number.
void handle_stop_signals(std::function<void()> background = {});

// For the thread that served: once serving has returned because of a stop,
// waits here for the stop to end the process, so that no static is torn
// down under threads still finishing. Returns at once otherwise.
void wait_for_stop();

}  // namespace corvance::api
