// The console's activity feed and searches over the largest records a store
// can push (a megabyte of data each, its description most of it, quotes to
// escape among it), forty at once against the real Hub as a child process:
// each answer is written as its records are read, so the Hub holds a page
// and a piece per request, whatever the answer's size. Each flood's peak
// within 400 MiB of the quiet Hub and, 3 s after, back within 60 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "hub/linkapi.h"
#include "hub_link/paired_store.h"
#include "hub_link/real_hub.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/signing.h"
#include "route_sweep/flood.h"
#include "support/resident_memory.h"

namespace corvance::testing::sweep {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kItems = 300, kCustomers = 40, kPerPush = 12;

// A record's data of `type` whose text is just under the most a push
// takes: a description (or a last name) of quotes and letters.
Json largest(const std::string& type, int i) {
  const std::string quotes(64 * 1024, '"');
  Json data = type == "item" ? Json{{"description", ""}, {"status", "available"}, {"acquired_at", "2026-12-01T10:00:00"}}
                             : Json{{"first_name", "Ann" + std::to_string(i)}, {"last_name", ""}, {"is_banned", false}};
  const char* text = type == "item" ? "description" : "last_name";
  const std::size_t rest = hub_linkapi::MAX_DOC_BYTES - 64 - data.dump().size() - 2 * quotes.size();
  data[text] = quotes + std::string(rest, 'n');
  return data;
}

std::string push_of(const std::string& type, int from, int n) {
  Json docs = Json::array();
  for (int i = from; i < from + n; ++i)
    docs.push_back({{"type", type}, {"id", uuid4()}, {"version", "1"}, {"deleted", false}, {"data", largest(type, i)}});
  return Json{{"contract", std::string(sync::contract::CONTRACT)}, {"docs", docs}}.dump();
}

class HubRecords : public DbTest {
 protected:
  std::filesystem::path dir_ = fresh_scratch_dir("route-sweep-hub-records");
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(HubRecords, TheFeedAndTheSearchesOverTheLargestRecordsStayBoundedAndTheMemoryComesBack) {
  RealHub hub(dir_);
  ASSERT_TRUE(hub.up()) << hub.out();
  const int port = std::stoi(hub.port);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  const auto setup = c.Post("/api/hub/setup",
                            Json{{"hub_name", "Acme Hub"}, {"username", "owner"}, {"display_name", "The Owner"},
                                 {"password", "a good password"}}
                                .dump(),
                            "application/json");
  ASSERT_TRUE(setup && setup->status == 200) << (setup ? setup->body : "no answer");
  const std::string token = Json::parse(setup->body)["token"];
  PairedStore store;
  ASSERT_TRUE(store.pair(hub)) << hub.out();

  for (const auto& [type, count] : {std::pair<std::string, int>{"item", kItems}, {"customer", kCustomers}})
    for (int from = 0; from < count; from += kPerPush) {
      const std::string sealed =
          sync::seal::seal(store.shared, push_of(type, from, std::min(kPerPush, count - from)), "POST", "/api/link/push");
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& [k, v] : sync::signing::sign_headers(store.sign, store.node_id, "POST", "/api/link/push", sealed))
        headers.emplace_back(k, v);
      const Answer a = send_one(port, request("POST", "/api/link/push", "application/x-qx-sealed", sealed, "", headers));
      ASSERT_EQ(a.status, 200) << a.start;
    }
  ASSERT_EQ(hub.value("SELECT count(*) FROM documents WHERE data_bytes > 1000000"), std::to_string(kItems + kCustomers));

  // The feed alone answers every event whole; then each list forty at
  // once, of which the spool's disk for one person takes what fits (the
  // others are refused before they read, 503 with Retry-After).
  const std::uint64_t record = hub_linkapi::MAX_DOC_BYTES - 64 * 1024 - 64;
  const std::string feed = request("GET", "/api/hub/activity?limit=300", "", "", token);
  const Answer alone = send_one(port, feed);
  ASSERT_EQ(alone.status, 200) << alone.start;
  EXPECT_GT(alone.body_bytes, record * kItems);
  for (const std::string target : {"/api/hub/activity?limit=300", "/api/hub/inventory?status=all&limit=100",
                                   "/api/hub/customers?limit=1000"}) {
    SCOPED_TRACE(target);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string one = request("GET", target, "", "", token);
    const std::vector<const std::string*> wave(kAtOnce, &one);
    const Figures f = flood(hub.pid(), port, wave);
    const std::string figures = memory_of(f);
    std::printf("[hub records] %s: %s;%s\n", target.c_str(), figures.c_str(), statuses_of(f).c_str());
    std::fflush(stdout);
    ASSERT_FALSE(f.guard_ended) << "past " << mib(kGuardBytes) << " above the quiet server: ended";
    EXPECT_LT(f.peak, f.before + kPeakBound) << figures;
    EXPECT_LT(f.after, f.before + kBackBound) << figures;
    EXPECT_TRUE(f.odd.empty()) << f.odd;
    EXPECT_GT(f.statuses.count(200), 0u) << "none answered";
    EXPECT_EQ(f.statuses.count(0), 0u) << "connections ended without an answer";
  }
}

}  // namespace
}  // namespace corvance::testing::sweep
