// A paired store's push of a whole 32 MiB body costs the Hub bounded
// memory: the body is opened where it lies, documents past the most a push
// carries are never built, and the memory comes back. Forty pushes at once
// from one store, three rounds, against the real Hub as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "hub/auth.h"
#include "hub_link/paired_store.h"
#include "hub_link/real_hub.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/signing.h"
#include "support/resident_memory.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::uint64_t kMiB = 1u << 20;

// The head of a signed push of `sealed` by `store` (a fresh nonce each
// time).
std::string push_head(const PairedStore& store, const std::string& sealed) {
  std::string head = "POST /api/link/push HTTP/1.1\r\nHost: hub\r\n";
  for (const auto& [k, v] : sync::signing::sign_headers(store.sign, store.node_id, "POST", "/api/link/push", sealed))
    head += k + ": " + v + "\r\n";
  return head + "Content-Type: application/x-qx-sealed\r\nContent-Length: " + std::to_string(sealed.size()) +
         "\r\nConnection: close\r\n\r\n";
}

TEST_F(StoreLinkWithHub, FortyFullPushesAtOnceStayBoundedAndTheMemoryComesBack) {
  RealHub hub(hub_dir_);
  ASSERT_TRUE(hub.up()) << hub.out();
  PairedStore store;
  ASSERT_TRUE(store.pair(hub)) << hub.out();
  const std::size_t full = hub_auth::MAX_SIGNED_BODY - 64;

  // The most documents a body holds, and the most data a push may carry
  // (a thousand records of 14 KiB of text with quotes to escape).
  const std::string contract = R"({"contract":")" + std::string(sync::contract::CONTRACT) + R"(","docs":[)";
  std::string empty_docs = contract;
  while (empty_docs.size() + 5 < full) empty_docs += "{},";
  empty_docs += "{}]}";
  Json records = Json::array();
  for (int i = 0; i < 1000; ++i)
    records.push_back({{"type", "item"},
                       {"id", uuid4()},
                       {"version", "1"},
                       {"deleted", false},
                       {"data", {{"notes", std::string(3000, '"') + std::string(8000, 'n')}}}});
  const std::string full_records = Json{{"contract", std::string(sync::contract::CONTRACT)}, {"docs", records}}.dump();
  ASSERT_LT(full_records.size(), full);

  struct Shape {
    const char* name;
    const std::string* text;
    int status;  // what one push alone gets
  };
  for (const Shape& shape : {Shape{"empty documents", &empty_docs, 413}, Shape{"full records", &full_records, 200}}) {
    SCOPED_TRACE(shape.name);
    const std::string sealed = sync::seal::seal(store.shared, *shape.text, "POST", "/api/link/push");
    auto send = [&](int n) {
      std::vector<TestResponse> answers(static_cast<std::size_t>(n));
      std::vector<std::string> heads;
      for (int i = 0; i < n; ++i) heads.push_back(push_head(store, sealed));
      std::vector<std::thread> senders;
      for (int i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
          RawConnection c(std::stoi(hub.port));
          if (c.write(heads[static_cast<std::size_t>(i)])) c.write(sealed);
          answers[static_cast<std::size_t>(i)] = c.read_response();
        });
      for (auto& t : senders) t.join();
      return answers;
    };
    const auto alone = send(1);
    ASSERT_EQ(alone[0].status, shape.status) << alone[0].body;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::uint64_t idle = status_bytes(hub.pid(), "VmRSS");
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1));
      const std::uint64_t before = status_bytes(hub.pid(), "VmRSS");
      std::vector<TestResponse> answers;
      const std::uint64_t peak = peak_while(hub.pid(), [&] { answers = send(40); });
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const std::uint64_t after = status_bytes(hub.pid(), "VmRSS");
      std::map<int, int> statuses;
      for (const auto& a : answers) {
        ++statuses[a.status];
        // Done, refused for what it is, or busy with a time to come back.
        EXPECT_TRUE(a.status == 200 || (a.status >= 400 && a.status < 500 && a.status != 408) ||
                    (a.status == 503 && !a.header("Retry-After").empty()))
            << a.status << " " << a.body;
      }
      EXPECT_LT(peak, idle + 400 * kMiB) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
      EXPECT_LT(after, before + 60 * kMiB) << "before " << before / kMiB << " MiB, after " << after / kMiB << " MiB";
      EXPECT_GT(statuses[shape.status], 0);
      std::printf("[push flood, %s] round %d: idle %llu MiB, before %llu MiB, peak %llu MiB, after %llu MiB; %d: %d, 503: %d\n",
                  shape.name, round + 1, static_cast<unsigned long long>(idle / kMiB),
                  static_cast<unsigned long long>(before / kMiB), static_cast<unsigned long long>(peak / kMiB),
                  static_cast<unsigned long long>(after / kMiB), shape.status, statuses[shape.status], statuses[503]);
    }
  }
}

}  // namespace
}  // namespace corvance::testing
