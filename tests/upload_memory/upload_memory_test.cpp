// A flood of large uploads costs the shop server bounded memory, and the
// memory comes back once the flood is over. The server runs as a process of
// its own, so its resident memory is its alone; the uploads come at once
// over sockets, as a tablet that re-sends its photos sends them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "db/session.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr int kAtOnce = 40;
constexpr int kRounds = 3;
constexpr const char* kBoundary = "floodBoundary41";
// Tokens made here must pass there.
constexpr const char* kSalt = "upload-memory-test-salt";

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A grey PNG of noise: a real picture with no barcode, hardly compressible.
std::string noise_png(std::uint32_t side) {
  std::string rows;
  const std::string pixels = noise(std::size_t{side} * side, 7);
  for (std::uint32_t y = 0; y < side; ++y) {
    rows.push_back('\0');  // no filter
    rows.append(pixels, std::size_t{y} * side, side);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
            static_cast<uLong>(rows.size()), 1);
  packed.resize(packed_size);
  std::string ihdr;
  for (std::uint32_t v : {side, side})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  std::string out = "\x89PNG\r\n\x1a\n";
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

std::string upload_request(const std::string& path, const std::string& field, const std::string& type,
                           const std::string& data, const std::string& token) {
  const std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                           "\"; filename=\"picture\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--" +
                           kBoundary + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A field of /proc/<pid>/status, in bytes (0 when it can't be read).
std::uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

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
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), status_bytes(pid, "VmHWM"));
}

struct Tally {
  std::map<int, int> statuses;
  int busy_without_retry = 0;
  std::string odd;  // the first answer that was none of the expected
};

class UploadFlood : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    db::pool::configure(test_database_url());
    clerk_ = make_signed_in(db::EmployeeRole::associate);
    item_id_ = item({.description = "Camera"}).id;
    std::map<std::string, const char*> env = data_folder_env(data_.c_str(), test_database_url().c_str());
    env["PIN_SALT"] = kSalt;
    server_ = std::make_unique<Process>(std::vector<std::string>{}, env);
    port_ = server_->port_after(kShopPlainHttp);
    ASSERT_GT(port_, 0) << server_->out;
    httplib::Client c("127.0.0.1", port_);
    ASSERT_TRUE(get_when_up(c, "/api/health")) << server_->out;
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(data_);
  }

  // Each request on a connection of its own, all at once.
  Tally send_at_once(const std::vector<const std::string*>& requests) {
    std::vector<TestResponse> answers(requests.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < requests.size(); ++i)
      senders.emplace_back([&, i] {
        RawConnection c(port_);
        c.write(*requests[i]);  // a refusal may come before the body has gone
        answers[i] = c.read_response();
      });
    for (auto& t : senders) t.join();
    Tally t;
    for (const auto& a : answers) {
      ++t.statuses[a.status];
      if (a.status == 503 && a.header("Retry-After").empty()) ++t.busy_without_retry;
      if (a.status != 200 && a.status != 422 && a.status != 503 && t.odd.empty())
        t.odd = std::to_string(a.status) + " " + a.body;
    }
    return t;
  }

  ScopedEnv salt_{"PIN_SALT", kSalt};
  fs::path data_ = fresh_scratch_dir("upload-flood");
  SignedIn clerk_;
  long long item_id_ = 0;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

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
