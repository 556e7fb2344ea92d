#pragma once
// A child process's resident memory, read from /proc, for the tests that
// hold a server to a memory bound.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace corvance::testing {

// What the sanitized build's own bookkeeping (its quarantine of freed
// blocks, shadow memory and red zones) adds to a process's peak beside
// what the code under test holds, in kB (signed, as a peak's difference
// may be below zero).
#ifdef CORVANCE_SANITIZE
inline constexpr long kSanitizerSlackKb = 32 * 1024;
#else
inline constexpr long kSanitizerSlackKb = 0;
#endif
// What the sanitized build's allocator keeps of memory the code has freed
// (it gives its pages back to the system only now and then), for a bound
// that asks whether freed memory went back: up to 128 MiB seen after the
// Hub console's flood of password checks, in kB.
#ifdef CORVANCE_SANITIZE
inline constexpr long kSanitizerKeptKb = 128 * 1024;
#else
inline constexpr long kSanitizerKeptKb = 0;
#endif

// A field of /proc/<pid>/status, in bytes (0 when it can't be read).
std::uint64_t status_bytes(pid_t pid, const std::string& field);

// The highest resident memory the process reaches while `work` runs:
// sampled, and the kernel's own high-water mark, set back first.
template <class Work>
std::uint64_t peak_while(pid_t pid, Work work) {
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{status_bytes(pid, "VmRSS")};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::uint64_t now = status_bytes(pid, "VmRSS");
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), status_bytes(pid, "VmHWM"));
}

}  // namespace corvance::testing
