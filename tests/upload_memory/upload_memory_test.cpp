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


// Stored files going out, and the other heavy requests beside them: a
// download holds a piece at a time (a sealed ID image its reserved whole),
// the pool keeps no grown buffer, and the memory comes back after each
// round. The server's pool closes what it opened beyond its five kept once
// the flood is over.
class DownloadFlood : public UploadFlood {
 protected:
  void SetUp() override {
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    second_ = make_signed_in(db::EmployeeRole::associate);
  }

  static std::string get_request(const std::string& path, const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\n\r\n";
  }

  // A stored file the server keeps, as a clerk would have stored it.
  long long stored_photo(std::size_t bytes) {
    return committed(db::ItemPhoto{.item_id = item_id_, .content_type = "image/jpeg",
                                   .byte_size = static_cast<int>(bytes), .image_data = noise(bytes, 11)})
        .id;
  }
  long long stored_document(std::size_t bytes) {
    const long long customer = committed(db::Customer{.first_name = "Ada", .last_name = "Flood"}).id;
    // Through the server, so it is sealed under the server's own key.
    const std::string up = upload_request("/api/customers/" + std::to_string(customer) + "/documents", "file",
                                          "image/jpeg", noise(bytes, 13), clerk_.token);
    RawConnection c(port_);
    c.write(up);
    const TestResponse r = c.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body)["id"].get<long long>() : 0;
  }

  struct Answer {
    std::string path;  // what was asked
    TestResponse res;
  };
  // Each request on a connection of its own, all at once.
  std::vector<Answer> all_at_once(const std::vector<std::pair<std::string, std::string>>& requests) {
    std::vector<Answer> out(requests.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < requests.size(); ++i)
      senders.emplace_back([&, i] {
        RawConnection c(port_);
        out[i].path = requests[i].first;
        c.write(requests[i].second);
        out[i].res = c.read_response();
      });
    for (auto& t : senders) t.join();
    return out;
  }

  // Every answer 200 (a download whole), 4xx, or 503 with Retry-After.
  static std::map<int, int> check_answers(const std::vector<Answer>& answers,
                                          const std::map<std::string, std::size_t>& whole) {
    std::map<int, int> statuses;
    for (const auto& a : answers) {
      const int st = a.res.status;
      ++statuses[st];
      const bool fine = st == 200 || (st >= 400 && st < 500) || (st == 503 && !a.res.header("Retry-After").empty());
      EXPECT_TRUE(fine) << a.path << ": " << st << " " << a.res.body.substr(0, 200);
      if (st != 200) continue;
      EXPECT_FALSE(a.res.cut_short) << a.path;
      if (auto w = whole.find(a.path); w != whole.end()) {
        EXPECT_EQ(a.res.body.size(), w->second) << a.path;
      }
    }
    return statuses;
  }

  // kRounds rounds of `requests` at once: the peak under 400 MiB above idle
  // and the server within 60 MiB of idle 3 s after each.
  void rounds(const char* what, std::uint64_t idle, const std::vector<std::pair<std::string, std::string>>& requests,
              const std::map<std::string, std::size_t>& whole) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round + 1));
      std::vector<Answer> answers;
      const std::uint64_t peak = peak_while(server_->pid(), [&] { answers = all_at_once(requests); });
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const std::uint64_t after = status_bytes(server_->pid(), "VmRSS");
      const auto mib = [](std::uint64_t b) { return std::to_string(b / kMiB) + " MiB"; };
      const std::string figures = "idle " + mib(idle) + ", peak " + mib(peak) + ", after " + mib(after);
      EXPECT_LT(peak, idle + 400 * kMiB) << figures;
      EXPECT_LT(after, idle + 60 * kMiB) << figures;
      const std::map<int, int> statuses = check_answers(answers, whole);
      std::string counts;
      for (const auto& [st, n] : statuses) counts += " " + std::to_string(st) + ": " + std::to_string(n) + ";";
      std::printf("[download flood] %s round %d: %s;%s\n", what, round + 1, figures.c_str(), counts.c_str());
      served_ += statuses.count(200) ? statuses.at(200) : 0;
    }
  }

  // The server's pooled sessions as the database counts them (its lock and
  // its listener carry names of their own), this process's pool emptied
  // first.
  long long server_pool_sessions() {
    db::pool::dispose();
    return db::read_once(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND pid <> pg_backend_pid() AND application_name = '' AND backend_type = 'client backend'")[0][0]
        .int64();
  }
  // Back to the five kept once the overflow's quiet spell (10 s) is over,
  // with nothing asked of the server meanwhile.
  void expect_pool_back_to_minimum() {
    long long n = 0;
    for (int i = 0; i < 60; ++i) {
      n = server_pool_sessions();
      if (n <= db::pool::kMaxIdle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_LE(n, db::pool::kMaxIdle);
  }

  // The server's resident set once a quiet server has served one of each.
  std::uint64_t idle_after(const std::vector<std::pair<std::string, std::string>>& warm) {
    for (const auto& w : warm) check_answers(all_at_once({w}), {});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return status_bytes(server_->pid(), "VmRSS");
  }

  SignedIn second_;
  int served_ = 0;
};

TEST_F(DownloadFlood, FortyPhotoAndFortyIdImageDownloadsAtOnceStayBoundedAndThePoolShrinksBack) {
  constexpr std::size_t kFile = 10 * kMiB - 4096;
  const std::string photo = "/api/items/photos/" + std::to_string(stored_photo(kFile)) + "/image";
  const long long doc_id = stored_document(kFile);
  ASSERT_GT(doc_id, 0);
  const std::string doc = "/api/documents/" + std::to_string(doc_id) + "/image";
  const std::map<std::string, std::size_t> whole{{photo, kFile}, {doc, kFile}};

  // Two associates, half each.
  std::vector<std::pair<std::string, std::string>> photos, docs;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string& token = i % 2 ? second_.token : clerk_.token;
    photos.emplace_back(photo, get_request(photo, token));
    docs.emplace_back(doc, get_request(doc, token));
  }
  const std::uint64_t idle = idle_after({photos[0], docs[0]});
  ASSERT_GT(idle, 0u);
  rounds("photos", idle, photos, whole);
  rounds("ID images", idle, docs, whole);
  EXPECT_GT(served_, 0);
  expect_pool_back_to_minimum();
}

TEST_F(DownloadFlood, UploadsScansDownloadsAndExportsAtOnceFromTwoClerksStayBounded) {
  constexpr std::size_t kFile = 10 * kMiB - 4096;
  const std::string photo = "/api/items/photos/" + std::to_string(stored_photo(kFile)) + "/image";
  const long long doc_id = stored_document(kFile);
  ASSERT_GT(doc_id, 0);
  const std::string doc = "/api/documents/" + std::to_string(doc_id) + "/image";
  const std::string upload_path = "/api/items/" + std::to_string(item_id_) + "/photos";
  const std::string scan_path = "/api/customers/scan-barcode-image";
  const std::string export_path = "/api/transactions/export.csv";
  const std::string photo_bytes = noise(kFile, 3), scan_png = noise_png(3200);

  std::vector<std::pair<std::string, std::string>> mixed, warm;
  for (const SignedIn* who : {&clerk_, &second_}) {
    const std::pair<std::string, std::string> kinds[] = {
        {upload_path, upload_request(upload_path, "files", "image/jpeg", photo_bytes, who->token)},
        {scan_path, upload_request(scan_path, "file", "image/png", scan_png, who->token)},
        {photo, get_request(photo, who->token)},
        {doc, get_request(doc, who->token)},
    };
    for (const auto& k : kinds)
      for (int i = 0; i < kAtOnce / 8; ++i) mixed.push_back(k);
    for (int i = 0; i < 2; ++i) mixed.emplace_back(export_path, get_request(export_path, who->token));
    if (warm.empty()) {
      warm.assign(std::begin(kinds), std::end(kinds));
      warm.emplace_back(export_path, get_request(export_path, who->token));
    }
  }
  const std::uint64_t idle = idle_after(warm);
  ASSERT_GT(idle, 0u);
  rounds("mixed", idle, mixed, {{photo, kFile}, {doc, kFile}});
  EXPECT_GT(served_, 0);
}

}  // namespace
}  // namespace corvance::testing
