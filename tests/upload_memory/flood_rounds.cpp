/*
 * Sends the same burst of requests to the server process round after round and builds the raw
 * HTTP/1.1 text of such requests. Resident memory is read before, during and after a burst; the
 * checks on it don't stop the run, so later rounds still go ahead after a failure. The caller
 * measures the idle baseline beforehand.
 */
#include "upload_memory/flood_rounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace corvance::testing {

std::uint64_t MemoryFlood::quiet_rss() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return status_bytes(server_->pid(), "VmRSS");
}

int MemoryFlood::run_rounds(const std::vector<const std::string*>& flood, std::uint64_t idle,
                            const std::string& tag) {
  int served = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(tag + " round " + std::to_string(round + 1));
    const std::uint64_t before = status_bytes(server_->pid(), "VmRSS");
    Tally tally;
    const std::uint64_t peak = peak_while(server_->pid(), [&] { tally = send_at_once(flood); });
    const std::uint64_t after = quiet_rss();
    const auto mib = [](std::uint64_t b) { return std::to_string(b / kMiB) + " MiB"; };
    const std::string figures = "idle " + mib(idle) + ", before " + mib(before) + ", peak " +
                                mib(peak) + ", after " + mib(after);
    // The peak is held to the one idle figure, so memory kept from earlier rounds uses up the
    // allowance: with idle 100 MiB and a round beginning at 150, the peak must stay under 500, not
    // 550.
    EXPECT_LT(peak, idle + 400 * kMiB) << figures;
    EXPECT_LT(after, before + 60 * kMiB) << figures;
    EXPECT_TRUE(tally.odd.empty()) << tally.odd;
    EXPECT_EQ(tally.busy_without_retry, 0);
    // Indexing a status nobody received adds it as 0, so a round with no 200 adds nothing.
    served += tally.statuses[200];
    std::printf("[%s] round %d: %s; 200: %d, 503: %d\n", tag.c_str(), round + 1, figures.c_str(),
                tally.statuses[200], tally.statuses[503]);
  }
  return served;
}

std::string post_request(const std::string& path, const std::string& type, const std::string& body,
                         const std::string& token) {
  std::string out =
      "POST " + path + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token + "\r\n";
  // An empty type drops this header alone; Content-Length is still sent, as 0 for an empty body.
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace corvance::testing
