// Many photos in one upload are all stored, one at a time: the body goes to
// disk as it arrives and each photo is read from there in its turn, so an
// upload of twenty 10 MB photos holds about one of them, and eight clerks'
// uploads of ten at once about eight. The server runs as a process of its
// own, its resident memory read from /proc; the uploads come over sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db/session.h"
#include "upload_memory/server_child.h"

namespace corvance::testing {
namespace {

// A form of `n` photos of `bytes` each under `files`, as a phone's browser
// sends them: each photo's bytes its own.
std::string photos_body(int n, std::size_t bytes) {
  std::string body;
  body.reserve(static_cast<std::size_t>(n) * (bytes + 200) + 64);
  for (int i = 0; i < n; ++i) {
    for (const std::string_view piece :
         {std::string_view("--"), std::string_view(kBoundary),
          std::string_view("\r\nContent-Disposition: form-data; name=\"files\"; filename=\"IMG_"),
          std::string_view(std::to_string(1000 + i)), std::string_view(".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n")})
      body.append(piece);
    body += noise(bytes, 100 + static_cast<unsigned>(i));
    body += "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class ManyPhotos : public UploadFlood {
 protected:
  std::string path() const { return "/api/items/" + std::to_string(item_id_) + "/photos"; }
  // One upload of `body`, its head and then its body written.
  TestResponse upload(const std::string& token, const std::string& body) const {
    RawConnection c(port_);
    c.write("POST " + path() + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    c.write(body);
    return c.read_response();
  }
  long long stored() const {
    return db::read_once("SELECT count(*) FROM item_photos WHERE item_id = $1", item_id_)[0][0].int64();
  }
  // What a quiet server holds once it has stored one photo of 10 MB.
  std::uint64_t idle() const {
    EXPECT_EQ(upload(clerk_.token, photos_body(1, 10 * kMiB - 4096)).status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return status_bytes(server_->pid(), "VmRSS");
  }
  static std::string mib(std::uint64_t b) { return std::to_string(b / kMiB) + " MiB"; }
};

TEST_F(ManyPhotos, SixPhonePhotosAndTwentyOfTenMegabytesInOneUploadAreStoredOneAtATime) {
  const std::uint64_t quiet = idle();
  ASSERT_GT(quiet, 0u);
  struct Case {
    int photos;
    std::size_t bytes;
  } cases[] = {{6, 4'000'000}, {20, 10 * kMiB - 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.photos) + " photos of " + std::to_string(c.bytes) + " bytes");
    const std::string body = photos_body(c.photos, c.bytes);
    const long long before = stored();
    TestResponse r;
    const std::uint64_t peak = peak_while(server_->pid(), [&] { r = upload(clerk_.token, body); });
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const auto answer = nlohmann::json::parse(r.body);
    ASSERT_EQ(answer.size(), static_cast<std::size_t>(c.photos));
    EXPECT_EQ(answer[0]["filename"], "IMG_1000.jpg");
    EXPECT_EQ(answer[c.photos - 1]["byte_size"], c.bytes);
    EXPECT_EQ(stored() - before, c.photos);
    const std::string figures = "idle " + mib(quiet) + ", peak " + mib(peak);
    EXPECT_LT(peak, quiet + 60 * kMiB + kSanitizerSlackKb * 1024) << figures;
    std::printf("[many photos] %d of %zu bytes (a body of %zu): %s\n", c.photos, c.bytes, body.size(), figures.c_str());
  }
}

TEST_F(ManyPhotos, EightClerksUploadingTenPhotosOfTenMegabytesAtOnceAreAllStored) {
  std::vector<SignedIn> clerks;
  for (int i = 0; i < 8; ++i) clerks.push_back(make_signed_in(db::EmployeeRole::associate));
  const std::string body = photos_body(10, 10 * kMiB - 4096);
  const std::uint64_t quiet = idle();
  ASSERT_GT(quiet, 0u);
  const long long before = stored();
  std::vector<TestResponse> answers(clerks.size());
  const std::uint64_t peak = peak_while(server_->pid(), [&] {
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < clerks.size(); ++i)
      senders.emplace_back([&, i] { answers[i] = upload(clerks[i].token, body); });
    for (auto& t : senders) t.join();
  });
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
    if (a.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(a.body).size(), 10u);
    }
  }
  EXPECT_EQ(stored() - before, 80);
  const std::string figures = "idle " + mib(quiet) + ", peak " + mib(peak);
  EXPECT_LT(peak, quiet + 400 * kMiB + kSanitizerSlackKb * 1024) << figures;
  std::printf("[many photos] eight clerks' ten of 10 MiB at once: %s\n", figures.c_str());
}

}  // namespace
}  // namespace corvance::testing
