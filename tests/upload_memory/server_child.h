#pragma once
// The shop server run as a child process for tests of its memory: the
// server started on the test database with a clerk signed in and an item
// seeded, requests sent at once over sockets of their own, and the server's
// resident memory read from /proc while they are served.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/resident_memory.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing {

inline constexpr std::uint64_t kMiB = 1u << 20;
inline constexpr int kAtOnce = 40;
inline constexpr int kRounds = 3;
inline constexpr const char* kBoundary = "floodBoundary41";
// Tokens made here must pass there.
inline constexpr const char* kSalt = "upload-memory-test-salt";

// `n` bytes of noise, the same for the same seed.
std::string noise(std::size_t n, unsigned seed);
void png_chunk(std::string& out, const char* type, const std::string& data);
// A grey PNG of noise: a real picture with no barcode, hardly compressible.
std::string noise_png(std::uint32_t side);
std::string upload_request(const std::string& path, const std::string& field,
                           const std::string& type, const std::string& data,
                           const std::string& token);

struct Tally {
  std::map<int, int> statuses;
  int busy_without_retry = 0;
  std::string odd;  // the first answer that was none of the expected
};

class UploadFlood : public ShopDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Each request on a connection of its own, all at once.
  Tally send_at_once(const std::vector<const std::string*>& requests);

  ScopedEnv salt_{"PIN_SALT", kSalt};
  std::filesystem::path data_ = fresh_scratch_dir("upload-flood");
  SignedIn clerk_;
  long long item_id_ = 0;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

}  // namespace corvance::testing
