// Every route of the shop's application under its worst input, forty at
// once from two admins (a person's share applies to each), against the real
// server as a child process: each flood's peak within 400 MiB of the quiet
// server and, 3 s after, back within 60 MiB. The table is the application's
// route list, whole: a route added without its worst input fails the first
// test. The floods run in shards, each a test with a server and a database
// of its own, so they run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http.h"
#include "db/repository/secrets_repo.h"
#include "route_sweep/flood.h"
#include "route_sweep/outside.h"
#include "route_sweep/shop_data.h"
#include "route_sweep/sweep_table.h"
#include "support/loopback_server.h"
#include "support/resident_memory.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance::testing::sweep {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSalt = "route-sweep-salt";
constexpr const char* kDocKey = "route sweep at-rest key";

TEST(ShopRouteTable, NamesEveryRouteOfTheApplicationOnce) {
  expect_table_names_every_route_once(shop_table(), api::app().openapi_json());
}

// The check itself: a route without its row is named, as is a row whose
// route is gone.
TEST(ShopRouteTable, ARouteLeftOutAndARowWithoutARouteAreFound) {
  std::vector<Row> table = shop_table();
  const std::string left_out = key(table.front().method, table.front().path);
  table.erase(table.begin());
  table.push_back({.method = "GET", .path = "/api/nowhere", .send = Send::skip, .what = "no such route at all"});
  const Mismatch m = compare(table, listed_routes(api::app().openapi_json()));
  EXPECT_EQ(m.unlisted, std::vector<std::string>{left_out});
  EXPECT_EQ(m.stale, std::vector<std::string>{"GET /api/nowhere"});
}

TEST(ShopRouteTable, EveryRowIsFloodedOrSaysWhyNot) {
  for (const Row& r : shop_table()) {
    SCOPED_TRACE(key(r.method, r.path));
    if (r.send == Send::skip) {
      EXPECT_GE(r.what.size(), 12u) << "a plain reason";
    }
    if (r.send == Send::form) {
      EXPECT_FALSE(r.form.file_field.empty() && r.form.fields.empty());
    }
  }
  // Each shard floods something.
  std::map<std::string, int> per_shard;
  const auto table = shop_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].send != Send::skip) ++per_shard[shard_of(table[i], i)];
  for (const std::string& s : shop_shards()) EXPECT_GT(per_shard[s], 0) << s;
}

class ShopSweep : public ShopDbTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    db::pool::configure(test_database_url());
    const auto table = shop_table();
    bool year = false, photos = false, documents = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].send == Send::skip || shard_of(table[i], i) != GetParam()) continue;
      if (!row_chosen(key(table[i].method, table[i].path))) continue;
      rows_.push_back(table[i]);
      year |= table[i].stored == Stored::year;
      photos |= table[i].stored == Stored::photos;
      documents |= table[i].stored == Stored::documents;
    }
    admins_[0] = make_signed_in(db::EmployeeRole::admin, "Ann", "Admin");
    admins_[1] = make_signed_in(db::EmployeeRole::admin, "Ben", "Admin");
    clerk_ = make_signed_in(db::EmployeeRole::associate, "Cal", "Clerk");
    ids_ = seed_base(clerk_);
    if (year) seed_year(ids_);
    if (photos) ids_["photo_id"] = std::to_string(seed_photos(ids_));
    // Every outside service a route may call is a fake on loopback at its
    // reply cap, and the shop has an account with each.
    serve_outside(outside_.http);
    outside_.start();
    outside_url_ = outside_.url();
    leads_url_ = outside_url_ + "/leads";
    graphql_url_ = outside_url_ + "/graphql";
    set_up_outside(outside_url_, !year, std::stoll(ids_.at("customer_id")));
    for (const Row& r : rows_)
      if (r.path.find("/publish") != std::string::npos || r.path == "/api/ebay/selling-setup/options") {
        connect_ebay();
        break;
      }
    start_server();
    if (HasFatalFailure()) return;
    if (documents) seed_documents();
    for (const Row& r : rows_)
      if (r.path.find("{filename}") != std::string::npos && r.target.empty()) {
        seed_backup();
        break;
      }
  }

  // A backup of the shard's database, made by the server as an admin's
  // button makes it.
  void seed_backup() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300, 0);
    const httplib::Headers auth{{"Authorization", "Bearer " + admins_[0].token}};
    const auto made = c.Post("/api/backups/create", auth, "", "application/json");
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no answer") << server_->out;
    const auto list = c.Get("/api/backups/list", auth);
    ASSERT_TRUE(list && list->status == 200);
    const auto backups = nlohmann::json::parse(list->body);
    for (const auto& b : backups)
      if (b.value("status", "") == "SUCCESS" && b["filename"].is_string()) ids_["filename"] = b["filename"];
    ASSERT_NE(ids_["filename"], ids_["missing_backup"]) << list->body;
  }
  // The shop's eBay account connected and its seller set-up done, so a
  // publish uploads every photo and lists the item, and the seller's lists
  // are asked for.
  static void connect_ebay() {
    const nlohmann::json token{{"access_token", "SWEEP-TOKEN"},
                               {"expires_in", 7200},
                               {"refresh_token", "SWEEP-REFRESH"},
                               {"_obtained_at", static_cast<long long>(std::time(nullptr))}};
    secrets_repo::set_secret("ebay_oauth_token", token.dump());
    for (const auto& [k, v] : {std::pair<const char*, const char*>{"ebay_fulfillment_policy_id", "FP"},
                               {"ebay_payment_policy_id", "PP"},
                               {"ebay_return_policy_id", "RP"},
                               {"ebay_location_key", "LOC"}})
      setting(k, v);
  }

  void start_server() {
    server_.reset();
    std::map<std::string, const char*> env = data_folder_env(data_.c_str(), test_database_url().c_str());
    env["PIN_SALT"] = kSalt;
    for (const char* var :
         {"ANTHROPIC_BASE_URL", "EBAY_API_BASE", "EBAY_AUTH_BASE", "EBAY_MEDIA_BASE", "GOLDAPI_BASE", "TWILIO_API_BASE"})
      env[var] = outside_url_.c_str();
    env["EBAY_GRAPHQL_URL"] = graphql_url_.c_str();
    env["LEADS_PRODUCTION_URL"] = leads_url_.c_str();
    env["LEADS_SANDBOX_URL"] = leads_url_.c_str();
    env["ANTHROPIC_API_KEY"] = "sk-sweep";
    env["DOC_ENCRYPTION_KEY"] = kDocKey;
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

  // Ten documents of 10 MiB, through the server so they are sealed under
  // its own key.
  void seed_documents() {
    const std::string path = "/api/customers/" + ids_.at("customer_id") + "/documents";
    for (unsigned i = 0; i < 10; ++i) {
      const std::string body = form_body({{"doc_type", "id"}}, "file", "image/jpeg", noise(10 * kMiB - 4096, 40 + i));
      const Answer a = send_one(port_, request("POST", path, std::string("multipart/form-data; boundary=") + kFormBoundary,
                                               body, admins_[0].token));
      ASSERT_EQ(a.status, 200) << a.start;
      if (i == 0) {
        const std::string start = a.start;
        const auto at = start.find("\"id\":");
        ASSERT_NE(at, std::string::npos) << start;
        ids_["doc_id"] = std::to_string(std::stoll(start.substr(at + 5)));
      }
    }
  }

  // What a flood of `row` sends, once per admin.
  std::vector<std::string> requests(const Row& row) const {
    const std::string target = target_of(row, ids_);
    std::vector<std::string> out;
    for (const SignedIn& who : admins_) {
      std::string type, body;
      switch (row.send) {
        case Send::json_worst: {
          type = "application/json";
          api::Request head;
          head.method = row.method;
          head.path = target.substr(0, target.find('?'));
          head.headers.set("Authorization", "Bearer " + who.token);
          head.headers.set("Content-Type", type);
          const std::uint64_t cap = api::app().admit(head).max_body_bytes;
          EXPECT_LE(cap, 64 * kMiB) << "a JSON cap past any flood's size";
          body = empty_texts(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 64 * kMiB)));
          break;
        }
        case Send::json:
          type = "application/json";
          body = fill(row.what, ids_);
          break;
        case Send::form: {
          type = std::string("multipart/form-data; boundary=") + kFormBoundary;
          std::vector<std::pair<std::string, std::string>> fields;
          for (const auto& [k, v] : row.form.fields) fields.emplace_back(k, fill(v, ids_));
          std::size_t bytes = row.form.file_bytes;
          if (!bytes) {
            api::Request head;
            head.method = row.method;
            head.path = target.substr(0, target.find('?'));
            head.headers.set("Authorization", "Bearer " + who.token);
            const std::uint64_t cap = std::min<std::uint64_t>(api::app().admit(head).max_body_bytes, 10 * kMiB);
            bytes = static_cast<std::size_t>(cap) - 8192;
          }
          const std::string file = row.form.file ? row.form.file(bytes) : noise(bytes, 9);
          body = form_body(fields, row.form.file_field, row.form.file_type, file);
          break;
        }
        case Send::read:
        case Send::sealed:
        case Send::skip: break;
      }
      out.push_back(request(row.method, target, type, body, who.token));
    }
    return out;
  }

  std::vector<Row> rows_;
  LoopbackServer outside_;
  std::string outside_url_, leads_url_, graphql_url_;
  ScopedEnv salt_{"PIN_SALT", kSalt};
  // Secrets written here are read there.
  ScopedEnv doc_key_{"DOC_ENCRYPTION_KEY", kDocKey};
  fs::path data_ = fresh_scratch_dir("route-sweep");
  SignedIn admins_[2], clerk_;
  Ids ids_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

TEST_P(ShopSweep, EachRouteUnderItsWorstInputStaysBoundedAndTheMemoryComesBack) {
  if (rows_.empty() && std::getenv("CORVANCE_SWEEP_ROWS")) GTEST_SKIP() << "no chosen row in this shard";
  ASSERT_FALSE(rows_.empty());
  // The first flood starts from a server that has been quiet as long as
  // each later one's.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const Row& row : rows_) {
    const std::string name = key(row.method, row.path);
    SCOPED_TRACE(name);
    const std::vector<std::string> two = requests(row);
    std::vector<const std::string*> wave;
    for (int i = 0; i < kAtOnce; ++i) wave.push_back(&two[static_cast<std::size_t>(i) % two.size()]);
    const auto started = std::chrono::steady_clock::now();
    const Figures f = flood(server_->pid(), port_, wave);
    const std::string statuses = statuses_of(f);
    const std::string figures = memory_of(f);
    std::printf("[sweep %s] %s: %s;%s (%s)\n", GetParam().c_str(), name.c_str(), figures.c_str(), statuses.c_str(),
                seconds_since(started).c_str());
    std::fflush(stdout);
    EXPECT_FALSE(f.guard_ended) << "past " << mib(kGuardBytes) << " above the quiet server: ended";
    EXPECT_LT(f.peak, f.before + kPeakBound) << figures;
    EXPECT_LT(f.after, f.before + kBackBound) << figures;
    EXPECT_TRUE(f.odd.empty()) << f.odd;
    if (!f.guard_ended) {
      EXPECT_EQ(f.statuses.count(0), 0u) << "connections ended without an answer";
    }
    // Each route's flood is measured on its own: a server ended, or left
    // holding what a route kept, starts again for the next.
    if (f.guard_ended || status_bytes(server_->pid(), "VmRSS") == 0 || f.after >= f.before + kBackBound) {
      start_server();
      ASSERT_FALSE(HasFatalFailure());
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ShopSweep, ::testing::ValuesIn(shop_shards()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvance::testing::sweep
