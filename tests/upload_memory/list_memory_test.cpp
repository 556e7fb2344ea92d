// Clerks listing every customer and item of a grown shop are all answered,
// two and then eight at once, in a loop beside an admin's import analysis,
// and the server holds a page of rows and a piece of text for each list
// rather than its whole answer: every list and every analysis 200, the
// peak bounded. (Built whole, each list reserved some four times its text,
// past a clerk's part: one list went at a time, and the others and the
// analysis were told to wait.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upload_memory/flood_rounds.h"

namespace corvance::testing {
namespace {

// A shop past where a list built whole no longer fit a clerk's part:
// 20,000 customers (some 14 MiB of answer) and 12,000 items with
// 2,000-character notes (some 32 MiB).
constexpr int kCustomers = 20000;
constexpr int kItems = 12000;

constexpr const char* kSeedCustomers =
    "INSERT INTO customers (first_name, last_name, phone, address, city, state, zip_code, email, notes, created_at) "
    "SELECT 'First' || g, (ARRAY['Smith', 'Jones', 'Ölund', 'Lee'])[1 + g % 4], '555-' || lpad((g % 10000)::text, 4, '0'), "
    "g || ' Main Street', 'Lansing', 'MI', '48901', 'c' || g || '@example.com', repeat('n', 100 + g % 200), "
    "timestamp '2021-01-01' + g * interval '1 minute' FROM generate_series(1, $1::int) g";
constexpr const char* kSeedItems =
    "INSERT INTO items (description, status, notes, asking_price, acquired_at) "
    "SELECT 'Item ' || g, 'available', repeat('x', 2000), 10 + g % 90, timestamp '2021-01-01' + g * interval '1 hour' "
    "FROM generate_series(1, $1::int) g";

class ListFlood : public MemoryFlood {
 protected:
  void SetUp() override {
    UploadFlood::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = make_signed_in(db::EmployeeRole::admin);
    for (int i = 0; i < 8; ++i)
      clerks_.push_back(make_signed_in(db::EmployeeRole::associate, "Clerk", std::to_string(i)));
    db::Session s;
    s.exec(kSeedCustomers, kCustomers);
    s.exec(kSeedItems, kItems);
    s.commit();
    std::string csv = "first_name,last_name,phone\n";
    while (csv.size() < (2u << 20)) csv += "Ann,Import " + std::to_string(csv.size()) + ",555-0100\n";
    auto [body, type] = multipart_body({form_field("entity", "customers"), form_file("file", "people.csv", "text/csv", csv)});
    analysis_ = post_request("/api/migration/analyze", type, body, admin_.token);
  }

  static std::string get_request(const std::string& path, const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: shop\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\n\r\n";
  }

  TestResponse send(const std::string& request) const {
    RawConnection c(port_);
    c.write(request);
    return c.read_response();
  }

  struct Served {
    std::map<int, int> lists, analyses;
    std::string odd;  // the first answer that was not a whole 200
  };

  // `clerks` clerks listing the customers and the items in turn, and the
  // admin's analysis, each in a loop for `how_long`.
  Served run(int clerks, std::chrono::seconds how_long) {
    Served out;
    std::mutex m;
    const auto until = std::chrono::steady_clock::now() + how_long;
    const auto note = [&](std::map<int, int>& tally, const TestResponse& r, std::size_t whole) {
      std::lock_guard lock(m);
      ++tally[r.status];
      if ((r.status != 200 || r.cut_short || (whole && r.body.size() != whole)) && out.odd.empty())
        out.odd = std::to_string(r.status) + " " + r.body.substr(0, 200);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < clerks; ++i)
      threads.emplace_back([&, i] {
        const std::string lists[] = {get_request("/api/customers", clerks_[i].token),
                                     get_request("/api/items", clerks_[i].token)};
        const std::size_t whole[] = {customers_bytes_, items_bytes_};
        for (int n = i; std::chrono::steady_clock::now() < until; ++n) note(out.lists, send(lists[n % 2]), whole[n % 2]);
      });
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) note(out.analyses, send(analysis_), 0);
    });
    for (auto& t : threads) t.join();
    return out;
  }

  SignedIn admin_;
  std::vector<SignedIn> clerks_;
  std::string analysis_;
  std::size_t customers_bytes_ = 0, items_bytes_ = 0;
};

TEST_F(ListFlood, ClerksListingAGrownShopBesideAnImportAreAllAnswered) {
  // Once alone, to warm the server and learn the answers' lengths.
  const TestResponse customers = send(get_request("/api/customers", clerks_[0].token));
  ASSERT_EQ(customers.status, 200) << customers.body.substr(0, 300);
  const TestResponse items = send(get_request("/api/items", clerks_[0].token));
  ASSERT_EQ(items.status, 200) << items.body.substr(0, 300);
  ASSERT_EQ(send(analysis_).status, 200);
  customers_bytes_ = customers.body.size();
  items_bytes_ = items.body.size();
  const std::uint64_t idle = quiet_rss();
  struct Phase {
    int clerks;
    std::chrono::seconds how_long;
  };
  for (const Phase phase : {Phase{2, std::chrono::seconds(5)}, Phase{8, std::chrono::seconds(8)}}) {
    SCOPED_TRACE(std::to_string(phase.clerks) + " clerks");
    Served served;
    const std::uint64_t peak = peak_while(server_->pid(), [&] { served = run(phase.clerks, phase.how_long); });
    EXPECT_TRUE(served.odd.empty()) << served.odd;
    EXPECT_EQ(served.lists.size(), 1u);
    EXPECT_GT(served.lists[200], phase.clerks);
    EXPECT_EQ(served.analyses.size(), 1u);
    EXPECT_GT(served.analyses[200], 0);
    // Built whole, one list at a time held some 170 MiB above idle (e596a97);
    // a page and a piece each, eight lists and the analysis stay well
    // within that.
    EXPECT_LT(peak, idle + (100 + kSanitizerSlackKb / 1024) * kMiB)
        << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    std::printf("[list flood] %d clerks: %d lists and %d analyses answered 200 (%zu and %zu bytes a list), "
                "idle %llu MiB, peak %llu MiB\n",
                phase.clerks, served.lists[200], served.analyses[200], customers_bytes_, items_bytes_,
                static_cast<unsigned long long>(idle / kMiB), static_cast<unsigned long long>(peak / kMiB));
  }
}

}  // namespace
}  // namespace corvance::testing
