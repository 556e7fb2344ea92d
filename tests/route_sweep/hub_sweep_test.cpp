// Every route of the Hub (the same executable with --hub) under its worst
// input, forty at once, against the real Hub as a child process: a paired
// store's signed calls with whole sealed bodies, the console's searches and
// feeds over the most and largest records the stores can publish, the open
// calls' bodies at their caps. Each flood's peak within 400 MiB of the
// quiet Hub and, 3 s after, back within 60 MiB. The table is the Hub's
// route list, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "core/uuid.h"
#include "hub/app.h"
#include "hub/auth.h"
#include "hub/linkapi.h"
#include "hub_link/paired_store.h"
#include "hub_link/real_hub.h"
#include "integrations/sync/contract.h"
#include "integrations/sync/signing.h"
#include "route_sweep/flood.h"
#include "route_sweep/sweep_table.h"
#include "support/resident_memory.h"

namespace corvance::testing::sweep {
namespace {

using Json = nlohmann::ordered_json;

TEST(HubRouteTable, NamesEveryRouteOfTheHubOnce) {
  expect_table_names_every_route_once(hub_table(), hub_app::app().openapi_json());
}

// The relay origin serves the store API alone: every route of it is one of
// the console application's, flooded there.
TEST(HubRouteTable, TheRelayOriginServesNoRouteOfItsOwn) {
  const auto console = listed_routes(hub_app::app().openapi_json());
  for (const auto& r : listed_routes(hub_app::link_app().openapi_json()))
    EXPECT_NE(std::find(console.begin(), console.end(), r), console.end()) << r;
}

// A paired store's signed call of `sealed`; a fresh nonce for each.
struct Store : PairedStore {
  std::string call(const std::string& path, const std::string& sealed) const {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [k, v] : sync::signing::sign_headers(sign, node_id, "POST", path, sealed))
      headers.emplace_back(k, v);
    return request("POST", path, "application/x-qx-sealed", sealed, "", headers);
  }
};

// A push of `count` records of `type`, each of `text` characters of text
// (quotes to escape among them).
std::string push_of(const std::string& type, int count, std::size_t text) {
  const std::string quotes(text / 4, '"'), letters(text - text / 4 - 1, 'n');
  const std::string acquired = day_back(30) + "T10:00:00";
  Json records = Json::array();
  for (int i = 0; i < count; ++i) {
    Json data = type == "item" ? Json{{"description", "n" + quotes + letters},
                                      {"status", "available"},
                                      {"acquired_at", acquired}}
                               : Json{{"first_name", "n" + quotes},
                                      {"last_name", letters},
                                      {"phone", "+12175550100"}};
    records.push_back(
        {{"type", type}, {"id", uuid4()}, {"version", "1"}, {"deleted", false}, {"data", std::move(data)}});
  }
  return Json{{"contract", std::string(sync::contract::CONTRACT)}, {"docs", records}}.dump();
}

// The most records a push carries, each of the most text a signed call's
// cap leaves it: a thousand of 14 KiB.
std::string full_push(const std::string& type) { return push_of(type, 1000, 11000); }

// Records of the most a pushed record may hold (its data's text just under
// hub_linkapi::MAX_DOC_BYTES), as many as a signed call carries.
constexpr int kLargestPerPush = 15;
std::string largest_push() {
  // The text escaped (each quote twice) and the data's other fields within
  // the record's most.
  const std::size_t text = (hub_linkapi::MAX_DOC_BYTES - 256) * 4 / 5;
  return push_of("item", kLargestPerPush, text);
}

// A year of a store's daily figures up to today, each day's summary as
// large as the body leaves room for.
std::string year_of_rollups() {
  Json days = Json::array();
  for (int d = 365; d >= 1; --d)
    days.push_back({{"date", day_back(d)}, {"summary", {{"notes", std::string(40000, 'n')}, {"sales", "100.00"}}}});
  return Json{{"days", days}, {"loan_book", {{"open", 100}}}, {"today", day_back(0)}}.dump();
}

class HubSweep : public DbTest {
 protected:
  std::filesystem::path dir_ = fresh_scratch_dir("route-sweep-hub");
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(HubSweep, EachRouteUnderItsWorstInputStaysBoundedAndTheMemoryComesBack) {
  RealHub hub(dir_);
  ASSERT_TRUE(hub.up()) << hub.out();
  int port = std::stoi(hub.port);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  const auto setup = c.Post("/api/hub/setup",
                            Json{{"hub_name", "Acme Hub"}, {"username", "owner"}, {"display_name", "The Owner"},
                                 {"password", "a good password"}}
                                .dump(),
                            "application/json");
  ASSERT_TRUE(setup && setup->status == 200) << (setup ? setup->body : "no answer");
  const std::string token = Json::parse(setup->body)["token"];
  Store store;
  ASSERT_TRUE(store.pair(hub)) << hub.out();

  // The stored data: the most items and customers a push carries, pushed
  // twice and once, 300 items of the most a record holds (the Hub's feeds
  // answer the last pushed first), and a year of daily figures.
  const auto sealed_push = [&](const std::string& plain) {
    return sync::seal::seal(store.shared, plain, "POST", "/api/link/push");
  };
  const std::string items = sealed_push(full_push("item"));
  for (const std::string& sealed : {items, sealed_push(full_push("item")), sealed_push(full_push("customer"))}) {
    const Answer a = send_one(port, store.call("/api/link/push", sealed));
    ASSERT_EQ(a.status, 200) << a.start;
  }
  for (int pushed = 0; pushed < 300; pushed += kLargestPerPush) {
    const Answer a = send_one(port, store.call("/api/link/push", sealed_push(largest_push())));
    ASSERT_EQ(a.status, 200) << a.start;
  }
  const std::string rollups = sync::seal::seal(store.shared, year_of_rollups(), "POST", "/api/link/rollups");
  const std::string changes = sync::seal::seal(store.shared, R"({"since":0,"limit":100000})", "POST", "/api/link/changes");

  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const Row& row : hub_table()) {
    if (row.send == Send::skip || !row_chosen(key(row.method, row.path))) continue;
    const std::string name = key(row.method, row.path);
    SCOPED_TRACE(name);
    const std::string target = target_of(row, {{"node_id", store.node_id}});
    std::vector<std::string> requests;
    for (int i = 0; i < kAtOnce; ++i) {
      if (row.send == Send::sealed) {
        const std::string& body = row.what == "push" ? items : row.what == "rollups" ? rollups : changes;
        requests.push_back(store.call(row.path, body));
      } else if (row.send == Send::json_worst) {
        api::Request head;
        head.method = row.method;
        head.path = target;
        head.headers.set("Authorization", "Bearer " + token);
        // A console token can't be checked here: the route's cap is then
        // the JSON cap.
        const api::Admission admitted = hub_app::app().admit(head);
        const std::uint64_t cap =
            admitted.refusal || admitted.max_body_bytes == UINT64_MAX ? hub_app::app().json_body_bytes()
                                                                     : admitted.max_body_bytes;
        ASSERT_LE(cap, 64 * kMiB);
        requests.push_back(request(row.method, target, "application/json",
                                   empty_texts(static_cast<std::size_t>(cap)), token));
      } else {
        requests.push_back(request(row.method, target, "", "", token));
      }
    }
    std::vector<const std::string*> wave;
    for (const auto& r : requests) wave.push_back(&r);
    const auto started = std::chrono::steady_clock::now();
    const Figures f = flood(hub.pid(), port, wave);
    const std::string statuses = statuses_of(f);
    const std::string figures = memory_of(f);
    std::printf("[sweep hub] %s: %s;%s (%s)\n", name.c_str(), figures.c_str(), statuses.c_str(),
                seconds_since(started).c_str());
    std::fflush(stdout);
    EXPECT_FALSE(f.guard_ended) << "past " << mib(kGuardBytes) << " above the quiet server: ended";
    EXPECT_LT(f.peak, f.before + kPeakBound) << figures;
    EXPECT_LT(f.after, f.before + kBackBound) << figures;
    EXPECT_TRUE(f.odd.empty()) << f.odd;
    if (!f.guard_ended) {
      EXPECT_EQ(f.statuses.count(0), 0u) << "connections ended without an answer";
    }
    // Each route's flood is measured on its own: a Hub ended, or left
    // holding what a route kept, starts again for the next.
    if (f.guard_ended || status_bytes(hub.pid(), "VmRSS") == 0 || f.after >= f.before + kBackBound) {
      hub.restart();
      ASSERT_TRUE(hub.up()) << hub.out();
      port = std::stoi(hub.port);
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }
}

}  // namespace
}  // namespace corvance::testing::sweep
