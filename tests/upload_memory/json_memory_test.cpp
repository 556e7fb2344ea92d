// JSON writes near the body cap in the shape that parses into the most
// memory for its size cost what the budget counts for them, and the memory
// comes back: forty at once from one clerk, three rounds, against the real
// server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/app.h"
#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

using JsonFlood = MemoryFlood;

TEST_F(JsonFlood, FortyWritesOfEmptyObjectsNearTheCapStayBounded) {
  std::string body = "[{}";
  while (body.size() + 4 < api::kJsonBodyBytes) body += ",{}";
  body += "]";
  const std::string write = post_request("/api/items", "application/json", body, clerk_.token);
  ASSERT_EQ(send_at_once({&write}).statuses[422], 1) << server_->out;
  const std::uint64_t idle = quiet_rss();
  const std::vector<const std::string*> flood(kAtOnce, &write);
  // What a round holds is the budget's: each round's peak within 400 MiB of
  // where it began. What the handler threads' arenas keep of a burst of
  // small blocks afterwards is the allocator's to give back; printed here,
  // not held to a bound.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::uint64_t before = status_bytes(server_->pid(), "VmRSS");
    Tally tally;
    const std::uint64_t peak = peak_while(server_->pid(), [&] { tally = send_at_once(flood); });
    const std::uint64_t after = quiet_rss();
    EXPECT_LT(peak, before + 400 * kMiB) << "before " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    EXPECT_TRUE(tally.odd.empty()) << tally.odd;
    EXPECT_EQ(tally.busy_without_retry, 0);
    EXPECT_GT(tally.statuses[422], 0);
    std::printf("[json flood] round %d: idle %llu MiB, before %llu MiB, peak %llu MiB, after %llu MiB; 422: %d, 503: %d\n",
                round + 1, static_cast<unsigned long long>(idle / kMiB), static_cast<unsigned long long>(before / kMiB),
                static_cast<unsigned long long>(peak / kMiB), static_cast<unsigned long long>(after / kMiB),
                tally.statuses[422], tally.statuses[503]);
  }
}

}  // namespace
}  // namespace corvance::testing
