// Listing drafts from an item's saved photos cost bounded memory: the
// writer's key is asked for before any photo is read, and Claude's request
// is sent as its photos are read, a piece of one photo at a time. Forty
// drafts at once of an item with ten photos of 5 MB, from two clerks,
// against the real server; and one draft of six photos of 10 MB, Claude
// slow to answer, while the admin's import analyses and restore uploads
// are served beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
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

constexpr int kLargePhotos = 6;
constexpr std::size_t kLargePhotoBytes = 10 * kMiB - 4096;
constexpr int kAdminRequests = 20;

// Claude answers a draft of six stored photos of 10 MB only once the test
// lets it (15 s at most): meanwhile the admin works.
class SlowDraft : public MemoryFlood {
 protected:
  void SetUp() override {
    claude_.http.set_payload_max_length(128 * kMiB);
    claude_.http.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      check(req.body);
      {
        std::unique_lock lock(mu_);
        asked_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(15), [this] { return released_; });
      }
      res.set_content(R"({"content":[{"type":"text","text":"{\"title\":\"Camera\"}"}]})", "application/json");
    });
    claude_.start();
    base_.emplace("ANTHROPIC_BASE_URL", claude_.url().c_str());
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < kLargePhotos; ++i) {
      photos_.push_back(noise(kLargePhotoBytes, 70 + i));
      item_photo_repo::add_photo(item_id_, photos_.back(), "image/jpeg");
    }
    admin_ = make_signed_in(db::EmployeeRole::admin);
  }
  void TearDown() override {
    release();
    UploadFlood::TearDown();
  }
  // The request as it reached Claude: the six photos whole and in order.
  void check(const std::string& body) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    bool whole = !j.is_discarded() && j["messages"][0]["content"].size() == kLargePhotos + 1;
    for (int i = 0; whole && i < kLargePhotos; ++i)
      whole = j["messages"][0]["content"][i]["source"]["data"] == security::base64_encode(photos_[i]);
    photos_whole_ = whole;
  }
  bool wait_until_asked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string admin_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& filename, const std::string& file) const {
    std::vector<FormPart> parts;
    for (const auto& [name, value] : fields) parts.push_back(form_field(name, value));
    parts.push_back(form_file("file", filename, "text/plain", file));
    const auto [body, type] = multipart_body(parts);
    return post_request(path, type, body, admin_.token);
  }

  LoopbackServer claude_;
  ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-slow"};
  std::optional<ScopedEnv> base_;
  std::vector<std::string> photos_;
  SignedIn admin_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
  std::atomic<bool> photos_whole_{false};
};

// The draft holds a piece of one photo at a time and takes nobody's room:
// while Claude thinks, every one of the admin's import analyses and
// restore uploads is served.
TEST_F(SlowDraft, TheAdminsImportAndRestoreAreServedWhileClaudeThinks) {
  const std::string draft = post_request(
      "/api/ebay/items/" + std::to_string(item_id_) + "/generate?source=claude", "", "", clerk_.token);
  const std::string analysis = admin_form("/api/migration/analyze", {{"entity", "customers"}}, "customers.csv",
                                          "first_name,last_name\nAnn,Lee\n");
  const std::string restore = admin_form("/api/backups/upload-restore", {}, "shop.sql", "not a backup\n");
  const std::uint64_t idle = quiet_rss();
  std::map<int, int> analyses, restores;
  TestResponse drafted;
  const std::uint64_t peak = peak_while(server_->pid(), [&] {
    std::thread clerk([&] {
      RawConnection c(port_);
      c.write(draft);
      drafted = c.read_response();
    });
    if (wait_until_asked()) {
      for (int i = 0; i < kAdminRequests; ++i)
        for (const auto& [request, tally] : {std::pair{&analysis, &analyses}, std::pair{&restore, &restores}}) {
          RawConnection c(port_);
          c.write(*request);
          ++(*tally)[c.read_response().status];
        }
    }
    release();
    clerk.join();
  });
  EXPECT_EQ(drafted.status, 200) << drafted.body;
  EXPECT_TRUE(photos_whole_.load());
  EXPECT_EQ(analyses[200], kAdminRequests) << "503: " << analyses[503];
  // Not confirmed: answered by the restore itself (nothing restored),
  // which had its room.
  EXPECT_EQ(restores[200], kAdminRequests) << "503: " << restores[503];
  EXPECT_LT(peak, idle + 60 * kMiB) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  std::printf("[slow draft] idle %llu MiB, peak %llu MiB; analyses 200: %d, restores 200: %d\n",
              static_cast<unsigned long long>(idle / kMiB), static_cast<unsigned long long>(peak / kMiB),
              analyses[200], restores[200]);
}

}  // namespace
}  // namespace corvance::testing
