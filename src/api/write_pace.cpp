#include "api/write_pace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace corvance::api {

namespace {
// Writes within this much writing time of each other are counted as one.
constexpr int kSlicesPerWindow = 40;
}  // namespace

std::chrono::milliseconds WritePace::begin(std::chrono::milliseconds limit, Clock::time_point now) {
  began_ = now;
  if (!judged()) return limit;
  const Clock::duration window = floor_.window;
  while (!gone_.empty() && gone_.front().at + window <= spent_) {
    in_window_ -= gone_.front().bytes;
    gone_.pop_front();
  }
  const std::uint64_t need =
      floor_.bytes_per_second * static_cast<std::uint64_t>(floor_.window.count()) / 1000;
  // Writing time at which the window, with nothing more gone out, holds
  // less than the floor's: now, or when the entry that keeps it above
  // leaves the window. Never within the first window.
  Clock::duration cut = spent_;
  std::uint64_t left = in_window_;
  for (const Gone& g : gone_) {
    if (left < need) break;
    left -= g.bytes;
    cut = g.at + window;
  }
  cut = std::max(cut, window);
  const auto allowed = std::chrono::ceil<std::chrono::milliseconds>(cut - spent_);
  return std::min(limit, allowed);
}

void WritePace::done(std::uint64_t bytes, Clock::time_point now) {
  spent_ += std::max(now - began_, Clock::duration::zero());
  if (!judged()) return;
  in_window_ += bytes;
  const Clock::duration slice = Clock::duration(floor_.window) / kSlicesPerWindow;
  if (!gone_.empty() && spent_ - gone_.back().first_at < slice) {
    gone_.back().at = spent_;
    gone_.back().bytes += bytes;
    return;
  }
  gone_.push_back({spent_, spent_, bytes});
}

void keep_unsent_small(int fd) {
  const int bytes = UNSENT_BYTES;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace corvance::api
