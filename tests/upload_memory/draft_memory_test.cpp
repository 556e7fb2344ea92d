// Listing drafts from an item's saved photos cost bounded memory: the
// writer's key is asked for before any photo is read, the photos are read
// in pieces straight into the writer's request, and what that request holds
// is reserved before the first photo is read. Forty drafts at once of an
// item with ten photos of 5 MB, from two clerks, against the real server
// (Claude's request of six photos of 10 MB would pass what one person may
// hold of the bodies budget: it would be answered 503 alone).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/item_photo_repo.h"
#include "integrations/ai/ebay_lister.h"
#include "support/loopback_server.h"
#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

constexpr int kPhotos = 10;

class DraftFlood : public MemoryFlood {
 protected:
  void SetUp() override {
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < kPhotos; ++i)
      item_photo_repo::add_photo(item_id_, noise(5 * kMiB - 4096, 20 + i), "image/jpeg");
    other_clerk_ = make_signed_in(db::EmployeeRole::associate);
  }
  // Forty drafts of the item, half from each clerk.
  std::vector<std::string> drafts() const {
    std::vector<std::string> out;
    const std::string path =
        "/api/ebay/items/" + std::to_string(item_id_) + "/generate?source=claude";
    for (int i = 0; i < kAtOnce; ++i)
      out.push_back(post_request(path, "", "", i % 2 ? clerk_.token : other_clerk_.token));
    return out;
  }
  ScopedEnv no_key_{"ANTHROPIC_API_KEY", nullptr};
  SignedIn other_clerk_;
};

std::vector<const std::string*> pointers(const std::vector<std::string>& requests) {
  std::vector<const std::string*> out;
  for (const auto& r : requests) out.push_back(&r);
  return out;
}

TEST_F(DraftFlood, WithoutAKeyNoPhotoIsRead) {
  const std::vector<std::string> flood = drafts();
  ASSERT_EQ(send_at_once({flood.data()}).statuses[503], 1);
  const std::uint64_t idle = quiet_rss();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    Tally tally;
    const std::uint64_t peak =
        peak_while(server_->pid(), [&] { tally = send_at_once(pointers(flood)); });
    // Nothing of the photos: the answers' own few MiB at most.
    EXPECT_LT(peak, idle + 40 * kMiB)
        << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    EXPECT_EQ(tally.statuses[503], kAtOnce);
    std::printf("[draft, no key] round %d: idle %llu MiB, peak %llu MiB\n", round + 1,
                static_cast<unsigned long long>(idle / kMiB),
                static_cast<unsigned long long>(peak / kMiB));
  }
}

// Claude's stand-in reads each request whole and answers a draft.
class ConfiguredDraftFlood : public DraftFlood {
 protected:
  void SetUp() override {
    claude_.http.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls_;
      if (req.body.find(R"("media_type":"image/jpeg","data":")") == std::string::npos)
        res.status = 400;
      res.set_content(R"({"content":[{"type":"text","text":"{\"title\":\"Camera\"}"}]})",
                      "application/json");
    });
    claude_.start();
    base_.emplace("ANTHROPIC_BASE_URL", claude_.url().c_str());
    DraftFlood::SetUp();
  }
  LoopbackServer claude_;
  std::atomic<int> calls_{0};
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-flood"};
  std::optional<ScopedEnv> base_;
};

TEST_F(ConfiguredDraftFlood, FortyDraftsAtOnceStayBoundedAndTheMemoryComesBack) {
  const std::vector<std::string> flood = drafts();
  ASSERT_EQ(send_at_once({flood.data()}).statuses[200], 1) << server_->out;
  const std::uint64_t idle = quiet_rss();
  ASSERT_GT(idle, 0u);
  // Busy is an answer, but some drafts are written.
  EXPECT_GT(run_rounds(pointers(flood), idle, "draft flood"), 0);
  EXPECT_GT(calls_.load(), 1);
}

}  // namespace
}  // namespace corvance::testing
