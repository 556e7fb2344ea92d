// The background loops' side of a stop: a pause ends when the stop is asked,
// the stop waits for a pass already running, and no pass starts after it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/stop_point.h"

namespace corvance {
namespace {

using namespace std::chrono_literals;

TEST(StopPoint, APauseEndsAtTheStopAndARunningPassIsWaitedFor) {
  // A loop pausing for an hour, and a pass of work under way.
  auto paused = std::async(std::launch::async, [] { return stop_point::pause(std::chrono::hours(1)); });
  std::promise<void> finish;
  auto running = std::async(std::launch::async, [&] {
    auto pass = stop_point::begin_pass();
    EXPECT_TRUE(pass.has_value());
    finish.get_future().wait();
  });
  while (stop_point::wait_idle(0ms)) std::this_thread::yield();  // the pass has begun

  stop_point::request();
  EXPECT_TRUE(stop_point::requested());
  EXPECT_FALSE(paused.get());                    // woken, told to stop
  EXPECT_FALSE(stop_point::wait_idle(20ms));     // the pass still runs
  EXPECT_FALSE(stop_point::begin_pass().has_value());  // none begins now
  EXPECT_FALSE(stop_point::pause(1ms));

  finish.set_value();
  running.get();
  EXPECT_TRUE(stop_point::wait_idle(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace corvance
