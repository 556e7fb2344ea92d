/*
 * Judges whether a reader takes an answer too slowly, by comparing the bytes taken over a sliding
 * window of sending time with a floor. Paused time does not count as sending. start() must come
 * first, since it sets the origin and the first sample that below() measures from. The remaining
 * functions read the socket's progress and log cuts at a limited rate.
 */
#include "api/write_pace.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace corvance::api {

void WritePace::start(Clock::time_point now) {
  started_ = now;
  paused_total_ = {};
  paused_at_.reset();
  samples_.clear();
  samples_.push_back({Clock::duration::zero(), 0});
}

// A repeated pause keeps the first moment, so the whole stretch is counted once.
void WritePace::pause(Clock::time_point now) {
  if (!paused_at_) paused_at_ = now;
}

void WritePace::resume(Clock::time_point now) {
  if (!paused_at_) return;
  paused_total_ += std::max(now - *paused_at_, Clock::duration::zero());
  paused_at_.reset();
}

// While paused, time stands still at paused_at_. Started at 0 s, paused at 3 s and resumed at 5 s,
// the result at 9 s is 7 s.
WritePace::Clock::duration WritePace::sending(Clock::time_point now) const {
  const Clock::time_point until = paused_at_ ? *paused_at_ : now;
  return std::max(until - started_ - paused_total_, Clock::duration::zero());
}

// `taken` is a running total, not an increment.
bool WritePace::below(std::uint64_t taken, Clock::time_point now) {
  if (!judged()) return false;
  const Clock::duration at = sending(now);
  const Clock::duration window = floor_.window;
  // A sample is added only when sending time has moved on, so calls during a pause add none.
  if (samples_.empty() || at > samples_.back().at) samples_.push_back({at, taken});
  // The latest sample a whole window back is kept as the window's start.
  while (samples_.size() > 2 && samples_[1].at + window <= at) samples_.pop_front();
  const Sample& from = samples_.front();
  if (from.at + window > at) return false;  // not a whole window yet
  const std::uint64_t need = floor_.bytes_per_second * static_cast<std::uint64_t>(floor_.window.count()) / 1000;
  // The largest jump between samples is credited to the reader, because progress arrives in
  // bursts. With a need of 10000 and a largest step of 3000, the credit is capped at 2500, so 7500
  // bytes pass and 7499 do not.
  std::uint64_t step = 0;
  for (std::size_t i = 1; i < samples_.size(); ++i)
    step = std::max(step, samples_[i].taken - std::min(samples_[i].taken, samples_[i - 1].taken));
  // One step spared, never more than a quarter of the floor.
  step = std::min(step, need / 4);
  const std::uint64_t got = taken - std::min(taken, from.taken);
  return got + step < need;
}

// The minute runs from the first cut counted in it, not from the clock's minute. unsaid_ survives
// the reset of lines_, so the next line printed reports the cuts left out.
std::optional<std::string> FloorCuts::line(std::string_view address, std::uint64_t taken, Clock::duration sending,
                                           Clock::time_point now) {
  if (!minute_from_ || now - *minute_from_ >= std::chrono::minutes(1)) {
    minute_from_ = now;
    lines_ = 0;
  }
  if (lines_ >= CUT_LINES_PER_MINUTE) {
    ++unsaid_;
    return std::nullopt;
  }
  ++lines_;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sending).count();
  std::string out = "a reader too slow for the floor was cut: " + std::string(address.empty() ? "an unknown address" : address) +
                    " took " + std::to_string(taken) + " bytes of the answer in " + std::to_string(seconds) +
                    " s of sending";
  if (unsaid_ > 0)
    out += "; " + std::to_string(unsaid_) + " more were cut since the last line";
  unsaid_ = 0;
  return out;
}

void log_floor_cut(std::string_view address, std::uint64_t taken, WritePace::Clock::duration sending) {
  static std::mutex mu;
  static FloorCuts cuts;
  std::optional<std::string> said;
  {
    // The lock covers the shared counters and the clock reading; the log is written after it is
    // released.
    std::lock_guard lock(mu);
    said = cuts.line(address, taken, sending, WritePace::Clock::now());
  }
  if (said) log_line("http", *said);
}

// Counts bytes the peer has acknowledged, not bytes merely handed to the kernel.
std::optional<std::uint64_t> bytes_taken(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel older than the field gives a shorter record.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

// Limits the unsent data at which the kernel still reports the socket writable, so less of the
// answer waits in its buffer.
void keep_unsent_small(int fd) {
  const int bytes = UNSENT_BYTES;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace corvance::api
