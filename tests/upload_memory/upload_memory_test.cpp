// A flood of large uploads costs the shop server bounded memory, and the
// memory comes back once the flood is over. The server runs as a process of
// its own, so its resident memory is its alone; the uploads come at once
// over sockets, as a tablet that re-sends its photos sends them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "upload_memory/server_child.h"

namespace corvance::testing {
namespace {

TEST_F(UploadFlood, FortyPhotosAndFortyScansAtOnceStayBoundedAndTheMemoryComesBack) {
  const std::string photo = upload_request("/api/items/" + std::to_string(item_id_) + "/photos", "files",
                                           "image/jpeg", noise(10 * kMiB - 4096, 3), clerk_.token);
  const std::string scan =
      upload_request("/api/customers/scan-barcode-image", "file", "image/png", noise_png(3200), clerk_.token);
  ASSERT_LT(scan.size(), 10 * kMiB + 4096);
  ASSERT_GT(scan.size(), 9 * kMiB);

  // One of each first: what a quiet server holds once it has served them.
  ASSERT_EQ(send_at_once({&photo}).statuses[200], 1);
  ASSERT_EQ(send_at_once({&scan}).statuses[422], 1);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t idle = status_bytes(server_->pid(), "VmRSS");
  ASSERT_GT(idle, 0u);

  std::vector<const std::string*> flood;
  for (int i = 0; i < kAtOnce; ++i) {
    flood.push_back(&photo);
    flood.push_back(&scan);
  }
  int served = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const std::uint64_t before = status_bytes(server_->pid(), "VmRSS");
    Tally tally;
    const std::uint64_t peak = peak_while(server_->pid(), [&] { tally = send_at_once(flood); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint64_t after = status_bytes(server_->pid(), "VmRSS");
    const auto mib = [](std::uint64_t b) { return std::to_string(b / kMiB) + " MiB"; };
    const std::string figures = "idle " + mib(idle) + ", before " + mib(before) + ", peak " + mib(peak) +
                                ", after " + mib(after);
    EXPECT_LT(peak, idle + 400 * kMiB) << figures;
    EXPECT_LT(after, before + 60 * kMiB) << figures;
    EXPECT_TRUE(tally.odd.empty()) << tally.odd;
    EXPECT_EQ(tally.busy_without_retry, 0);
    served += tally.statuses[200] + tally.statuses[422];
    std::printf("[upload flood] round %d: %s; 200: %d, 422: %d, 503: %d\n", round + 1, figures.c_str(),
                tally.statuses[200], tally.statuses[422], tally.statuses[503]);
  }
  // Busy is an answer, but a flood is still served, some of it.
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace corvance::testing
