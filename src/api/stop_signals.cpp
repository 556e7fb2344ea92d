#include "api/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "api/transport.h"
#include "core/log.h"

namespace corvance::api {

namespace {

std::atomic<bool> stopping{false};

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void stop_gracefully(int sig, const std::function<void()>& background) {
  // Draining first: once the line is out, every new request is refused.
  HttpServer::drain_all(kStopGrace);
  log_line("server", std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                         "): finishing the requests in flight, for up to " + std::to_string(kStopGrace.count()) +
                         " s; a second signal ends it at once");
  // The servers stop themselves once their requests are answered, or at the
  // bound; a handler still running then is not waited for.
  const bool drained = HttpServer::wait_all_stopped(kStopGrace + std::chrono::seconds(2));
  if (!drained) log_line("server", "requests still in flight at the bound were cut");
  if (background) {
    // Waiting work wakes at once; a pass in progress finishes first, within
    // a bound; whatever a cut pass had not committed the database rolls
    // back when the process's connections close.
    auto done = std::async(std::launch::async, background);
    if (done.wait_for(kBackgroundGrace) != std::future_status::ready) {
      log_line("server", "background work still running at the bound was cut");
      end_process(drained ? 0 : 1);
    }
  }
  log_line("server", "stopped");
  end_process(drained ? 0 : 1);
}

}  // namespace

void handle_stop_signals(std::function<void()> background) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, background = std::move(background)] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    stopping = true;
    // The second signal is waited for beside the graceful stop.
    std::thread([set] {
      int again = 0;
      if (sigwait(&set, &again) != 0) return;
      log_line("server", "second signal: ending at once");
      end_process(128 + again);
    }).detach();
    stop_gracefully(sig, background);
  }).detach();
}

void wait_for_stop() {
  if (!stopping) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace corvance::api
