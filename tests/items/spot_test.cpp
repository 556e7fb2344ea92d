// Spot prices against a fake GoldAPI on 127.0.0.1: fetching and parsing,
// storing, the stale check with its cool-down, the routes and the offer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>

#include "db/repository/settings_repo.h"
#include "integrations/kitco/fetcher.h"
#include "items/fixtures.h"
#include "support/answer_check.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace corvance {
namespace {

using namespace items_test;
using testing::LoopbackServer;
using testing::ScopedEnv;

// GoldAPI's answers by symbol: status and body; unset symbols answer 500.
class FakeGoldApi {
 public:
  // The route is registered before start(), so no request can arrive while the handler is still
  // missing. The handler runs on the server's threads and shares the members below with the test
  // thread.
  FakeGoldApi() {
    server_.http.Get(R"(/api/(\w+)/USD)", [this](const httplib::Request& req, httplib::Response& res) {
      // Sleeps before taking the lock, so a slow answer never blocks answer() or calls(). That is
      // also why delay_ is atomic: it is read outside mu_.
      std::this_thread::sleep_for(delay_.load());
      std::lock_guard lock(mu_);
      const std::string symbol = req.matches[1];
      // The call is recorded before the lookup, so a symbol that ends in a 500 counts as called
      // too.
      calls_.push_back(symbol);
      last_key_ = req.get_header_value("x-access-token");
      auto it = answers_.find(symbol);
      if (it == answers_.end()) {
        res.status = 500;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    server_.start();
  }
  // Each answer waits this long first.
  void delay(std::chrono::milliseconds d) { delay_ = d; }
  // A later answer for the same symbol replaces the earlier one, so a test can change the price
  // between fetches while the server is running.
  void answer(const std::string& symbol, const std::string& body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[symbol] = {status, body};
  }
  // Hands out a copy made under the lock; a reference would let the caller read the vector while a
  // handler appends to it.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string last_key() {
    std::lock_guard lock(mu_);
    return last_key_;
  }
  // Ends in /api because the route above expects /api/<symbol>/USD; the fetcher adds the rest to
  // GOLDAPI_BASE.
  std::string base() const { return server_.url("/api"); }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> calls_;
  std::string last_key_;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

// Base of the spot tests: a database, the fake API, no key unless a test sets one, and a refresh
// starter that only counts. A test therefore sees when a background refresh would start without a
// thread running.
class Spot : public ItemsDb {
 protected:
  void SetUp() override {
    ItemsDb::SetUp();
    // The base SetUp may skip the test; the sign-in below would then have nothing to work on.
    if (IsSkipped()) return;
    // The time of the last attempt lives in the fetcher, not in the fixture, and would carry over
    // from the test before. Zero means no cool-down is running.
    fetcher::set_last_attempt_ts(0);
    fetcher::set_refresh_starter([this] { ++starts_; });
    client_.with_token(make_signed_in(EmployeeRole::associate).token);
  }
  // The starter set above captures this fixture, so it has to go before the fixture is destroyed.
  // An empty function puts the real one back.
  void TearDown() override { fetcher::set_refresh_starter({}); }

  // Stores a price with a chosen age. It commits in a session of its own so that the routes, which
  // read through other sessions, can see the row.
  static void price_row(db::Metal metal, const char* price, Timestamp at) {
    db::Session s;
    db::insert(s, db::SpotPrice{.metal = metal, .price_per_troy_oz = Decimal(price), .fetched_at = at});
    s.commit();
  }

  FakeGoldApi goldapi_;
  // Both variables are overridden for every test, so a key in the developer's environment can't
  // reach the fetcher. A test that needs them declares its own ScopedEnv, which ends before these
  // do.
  ScopedEnv base_{"GOLDAPI_BASE", nullptr};
  ScopedEnv key_{"GOLDAPI_KEY", nullptr};
  // Atomic because the starter can be called from several request threads at once.
  std::atomic<int> starts_{0};
  TestClient client_;
};

// Covers three outcomes: a price, a quiet "no price", and a failure that prints one line. An
// unknown metal is a fourth case and throws.
TEST_F(Spot, FetchParsesThePriceMemberAndQuantizesHalfEven) {
  ScopedEnv base("GOLDAPI_BASE", goldapi_.base().c_str());
  ScopedEnv key("GOLDAPI_KEY", "secret-key");
  // Ties at the fifth decimal go to the even digit: 2345.67885 becomes 2345.6788, while 2345.67895
  // becomes 2345.6790. A price sent as a string is accepted; zero, a missing member, an empty
  // string and false all mean no price.
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"price": 2345.67885})", "2345.6788"}, {R"({"price": 2345.67895})", "2345.6790"},
      {R"({"price": 2400})", "2400.0000"},       {R"({"price": "2345.5"})", "2345.5000"},
      {R"({"price": 0})", std::nullopt},         {R"({"metal": "XAU"})", std::nullopt},
      {R"({"price": ""})", std::nullopt},        {R"({"price": false})", std::nullopt},
  };
  for (const auto& c : cases) {
    goldapi_.answer("XAU", c.body);
    ::testing::internal::CaptureStdout();
    // The capital letter is deliberate: metal names are matched in any case, and this one still
    // asks for XAU.
    auto price = fetcher::fetch_spot_price("Gold");
    // A well-formed reply without a usable price prints nothing, unlike the failures further down.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.body;
    ASSERT_EQ(price.has_value(), c.expected.has_value()) << c.body;
    if (price) {
      EXPECT_EQ(price->to_plain(), *c.expected) << c.body;
    }
  }
  EXPECT_EQ(goldapi_.last_key(), "secret-key");

  // A reply nesting without end is refused before it is parsed.
  const std::string deep = R"({"price": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // Four ways to fail: an error status, a body that isn't JSON, a price that isn't a number, and
  // the deep nesting. Each must give no price instead of an exception.
  for (auto [status, body] : {std::pair<int, std::string>{401, R"({"error": "bad key"})"}, {200, "not json"},
                              {200, R"({"price": "lots"})"}, {200, deep}}) {
    goldapi_.answer("XAU", body, status);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(fetcher::fetch_spot_price("gold").has_value());
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(out.rfind("GoldAPI error for gold: ", 0), 0u) << out;
    // The message goes to the log, so the key must not be part of it.
    EXPECT_EQ(out.find("secret-key"), std::string::npos);
  }

  // The count is taken first to show below that an unknown metal is rejected before any request
  // goes out.
  const auto calls = goldapi_.calls().size();
  ::testing::internal::CaptureStdout();
  try {
    fetcher::fetch_spot_price("palladium");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown metal: palladium");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(goldapi_.calls().size(), calls);
}

TEST_F(Spot, WithoutAKeyNothingIsCalled) {
  // The base points at the fake even here, so a call made by mistake would be recorded and fail
  // the test.
  ScopedEnv base("GOLDAPI_BASE", goldapi_.base().c_str());
  ::testing::internal::CaptureStdout();
  auto all = fetcher::fetch_all_spot_prices();
  const std::string line =
      "No GoldAPI key configured (set it in Settings, or GOLDAPI_KEY in the environment)\n";
  // One line for each of the three metals, since each fetch looks for the key itself.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line + line + line);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "gold");
  EXPECT_EQ(all[2].first, "platinum");
  for (const auto& [name, price] : all) EXPECT_FALSE(price.has_value()) << name;

  ::testing::internal::CaptureStdout();
  // The refresh and the stale check look for the key up front and stay quiet, where fetching all
  // prices prints a line per metal.
  EXPECT_FALSE(fetcher::refresh_spot_prices());
  fetcher::maybe_refresh_if_stale();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(starts_, 0);
  // No attempt is noted without a key, so once one is added the first stale read needn't wait out
  // a cool-down.
  EXPECT_EQ(fetcher::_last_attempt_ts(), 0);
  EXPECT_TRUE(goldapi_.calls().empty());

  auto r = client_.post("/api/spot/fetch");
  ASSERT_EQ(r.status, 200);
  // A missing key is an expected state and not an HTTP error: status 200, with ok false and a
  // reason to show.
  EXPECT_EQ(r.json(), (Json{{"ok", false},
                            {"reason", "No GoldAPI key set \xE2\x80\x94 add one in Settings to "
                                       "enable live spot prices."},
                            {"prices", Json::object()}}));
}

TEST_F(Spot, RefreshStoresWhatCameBack) {
  ScopedEnv base("GOLDAPI_BASE", goldapi_.base().c_str());
  ScopedEnv key("GOLDAPI_KEY", "k");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(fetcher::refresh_spot_prices());  // all three fail
  ::testing::internal::GetCapturedStdout();
  // A failed fetch leaves no row behind, not even an empty one.
  EXPECT_EQ(count("SELECT count(*) FROM spot_prices"), 0);

  // Silver is left unset and keeps answering 500, so this refresh succeeds only in part.
  goldapi_.answer("XAU", R"({"price": 2000.5})");
  goldapi_.answer("XPT", R"({"price": 950})");
  ::testing::internal::CaptureStdout();
  // One price is enough for true; false means that nothing came back, as above.
  EXPECT_TRUE(fetcher::refresh_spot_prices());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count("SELECT count(*) FROM spot_prices"), 2);
  EXPECT_EQ(fetcher::get_latest_spot_price(db::Metal::gold)->price_per_troy_oz, Decimal("2000.5"));
  EXPECT_FALSE(fetcher::get_latest_spot_price(db::Metal::silver).has_value());

  // Nothing to store still commits the caller's session.
  db::Session s;
  // Written through the open session and not committed here, so the row lasts only if
  // store_spot_prices commits that session.
  s.exec("INSERT INTO settings (key, value) VALUES ('spot_max_age_hours', '5')");
  EXPECT_TRUE(fetcher::store_spot_prices({{"gold", std::nullopt}}, &s).empty());
  s.close();
  // Read after the session is closed: without the commit the insert would have been rolled back
  // and 5 would not be found.
  EXPECT_EQ(settings_repo::spot_max_age_hours(), 5);
  // Storing reports an unknown metal with a different exception type than fetching does, which
  // throws std::invalid_argument.
  EXPECT_THROW(fetcher::store_spot_prices({{"copper", Decimal(1)}}), std::out_of_range);
}

// Follows starts_ through the check's two conditions: the newest price must be too old, and the
// last attempt must be long enough ago. Each step changes one of them and holds the other still.
TEST_F(Spot, StaleCheckHonoursAgeLimitAndCooldown) {
  ScopedEnv key("GOLDAPI_KEY", "k");
  fetcher::maybe_refresh_if_stale();  // nothing stored: stale
  EXPECT_EQ(starts_, 1);
  const double first = fetcher::_last_attempt_ts();
  EXPECT_GT(first, 0);
  fetcher::maybe_refresh_if_stale();  // within the hour
  EXPECT_EQ(starts_, 1);
  // Moves the last attempt back ten minutes instead of waiting; that is still inside the
  // cool-down, so nothing starts.
  fetcher::set_last_attempt_ts(first - 600);
  fetcher::maybe_refresh_if_stale();
  EXPECT_EQ(starts_, 1);
  // A full 3600 seconds back ends the cool-down. No price has been stored in the meantime, so a
  // second refresh starts.
  fetcher::set_last_attempt_ts(first - 3600);
  fetcher::maybe_refresh_if_stale();
  EXPECT_EQ(starts_, 2);

  // 23.9 hours old is fresh, 24 is stale; any metal's row counts.
  price_row(db::Metal::gold, "2000", utc_now() - std::chrono::minutes(23 * 60 + 54));
  // Clears the cool-down, so that only the price's age can hold the next refresh back.
  fetcher::set_last_attempt_ts(0);
  fetcher::maybe_refresh_if_stale();
  EXPECT_EQ(starts_, 2);
  // With a limit of zero hours any stored price is stale. The last attempt needs no reset here:
  // the check before found a fresh price and noted no attempt.
  settings_repo::set_setting("spot_max_age_hours", std::string("0"));
  fetcher::maybe_refresh_if_stale();
  EXPECT_EQ(starts_, 3);
  settings_repo::set_setting("spot_max_age_hours", std::string(""));
  // Six more minutes bring the row to the full 24 hours, where it counts as stale.
  exec("UPDATE spot_prices SET fetched_at = fetched_at - interval '6 minutes'");
  // The start just above noted a new attempt, which would otherwise block this one.
  fetcher::set_last_attempt_ts(0);
  fetcher::maybe_refresh_if_stale();
  EXPECT_EQ(starts_, 4);
}

// Nothing is stored, so every reader finds the prices stale. Only one may start a refresh, which
// means that checking the last attempt and noting the new one must happen as a single step.
TEST_F(Spot, ConcurrentStaleReadsStartOneRefresh) {
  ScopedEnv key("GOLDAPI_KEY", "k");
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      // Threads only count their successes; the expectations run on the test thread after the
      // join.
      if (client_.get("/api/spot/latest").status == 200) ++ok;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(starts_, 1);
}

TEST_F(Spot, BackgroundRefreshShowsInALaterRead) {
  fetcher::set_refresh_starter({});  // the real thread
  ScopedEnv base("GOLDAPI_BASE", goldapi_.base().c_str());
  ScopedEnv key("GOLDAPI_KEY", "k");
  goldapi_.answer("XAU", R"({"price": 2100})");
  // The refresh starts before the read; a slow answer keeps it from
  // landing before the read is done.
  goldapi_.delay(std::chrono::milliseconds(300));
  // Years past any limit, so the first read must trigger a refresh, and a fixed time can be
  // compared as text.
  price_row(db::Metal::gold, "1900.1234", *parse_timestamp("2020-01-01T00:00:00"));

  ::testing::internal::CaptureStdout();
  // The read answers with the stored price and doesn't wait for the refresh it started.
  Json first = client_.get("/api/spot/latest").json();
  EXPECT_EQ(first, (Json{{"gold", {{"price", 1900.1234}, {"fetched_at", "2020-01-01T00:00:00"}}},
                         {"silver", nullptr},
                         {"platinum", nullptr}}));
  // Polls for up to 500 * 10 ms, five seconds. Only gold has an answer, so the table grows from
  // one row to two. If the row never comes the loop just ends and the last expectation fails.
  for (int i = 0; i < 500 && count("SELECT count(*) FROM spot_prices") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the thread finish printing
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(client_.get("/api/spot/latest").json()["gold"]["price"], 2100.0);
}

// Unlike the stale check, this route fetches while the caller waits, so its answer can say what
// came back.
TEST_F(Spot, ManualFetchReportsWhatCameBack) {
  ScopedEnv base("GOLDAPI_BASE", goldapi_.base().c_str());
  ScopedEnv key("GOLDAPI_KEY", "k");
  ::testing::internal::CaptureStdout();
  auto failed = client_.post("/api/spot/fetch").json();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"],
            "Couldn't reach GoldAPI. Check your key and monthly quota (each refresh uses 3 "
            "requests), or a firewall blocking 127.0.0.1.");
  EXPECT_EQ(failed["prices"], Json::object());
  EXPECT_EQ(count("SELECT count(*) FROM spot_prices"), 0);

  goldapi_.answer("XAU", R"({"price": 2345.67})");
  auto r = client_.post("/api/spot/fetch").json();
  ::testing::internal::GetCapturedStdout();
  // Metals that failed are left out of prices, whereas /latest lists them as null.
  EXPECT_EQ(r, (Json{{"ok", true}, {"reason", "Spot prices updated."}, {"prices", {{"gold", 2345.67}}}}));
  EXPECT_EQ(count("SELECT count(*) FROM spot_prices"), 1);
}

TEST_F(Spot, CalculatorUsesTheNewestPriceAndHalfEvenCents) {
  auto calc = [&](const std::string& query) { return client_.get("/api/spot/calc?" + query); };
  EXPECT_EQ(calc("weight_grams=1&purity=1").json(),
            (Json{{"error", "No spot price available. Fetch first."}}));
  // The table is still empty, yet the answer names the metal: the name is checked before a price
  // is looked up.
  EXPECT_EQ(calc("weight_grams=1&purity=1&metal=copper").json(), (Json{{"error", "Unknown metal: copper"}}));
  // An empty metal is refused as unknown; the default of gold applies only when the parameter is
  // absent.
  EXPECT_EQ(calc("weight_grams=1&purity=1&metal=").json(), (Json{{"error", "Unknown metal: "}}));
  EXPECT_EQ(calc("purity=1").status, 422);
  EXPECT_EQ(calc("weight_grams=x&purity=1").status, 422);

  // Two rows an hour apart: the calculation must take the newer one, 12.345, and not 1.
  price_row(db::Metal::gold, "1.0000", utc_now() - std::chrono::hours(1));
  price_row(db::Metal::gold, "12.3450", utc_now());
  // 31.1035 grams is exactly one troy ounce, so the melt value is 12.345, a tie that half-even
  // rounding takes down to 12.34. The metal comes back spelled as it was sent.
  Json j = calc("weight_grams=31.1035&purity=1&margin=1&metal=GOLD").json();
  EXPECT_EQ(j, (Json{{"metal", "GOLD"},
                     {"spot_price", 12.345},
                     {"weight_grams", 31.1035},
                     {"weight_troy_oz", 1.0},
                     {"purity", 1.0},
                     {"melt_value", 12.34},
                     {"margin", 1.0},
                     {"offer", 12.34}}));
  // The margin defaults to 0.7: 12.345 * 0.7 = 8.6415, which gives 8.64.
  EXPECT_EQ(calc("weight_grams=31.1035&purity=1").json()["offer"], 8.64);

  // Dated a second ahead so that it is surely newer than the row stored just before.
  price_row(db::Metal::gold, "2345.6700", utc_now() + std::chrono::seconds(1));
  // Only the results are rounded. 10 / 31.1035 * 2345.67 * 0.585 is about 441.1777, so 441.18; the
  // rounded weight 0.3215 would give 441.17. The offer is about 308.824, so 308.82; taking 0.7 of
  // the rounded 441.18 would give 308.83.
  j = calc("weight_grams=10&purity=0.585").json();
  EXPECT_EQ(j["weight_troy_oz"], 0.3215);
  EXPECT_EQ(j["melt_value"], 441.18);
  EXPECT_EQ(j["offer"], 308.82);
  EXPECT_EQ(j["margin"], 0.7);
  j = calc("weight_grams=0&purity=0.585").json();
  EXPECT_EQ(j["offer"], 0.0);
  EXPECT_EQ(calc("weight_grams=-10&purity=0.585").json()["offer"], -308.82);

  // The arguments are weight, purity and spot price, with the margin left at 0.7: 1 * 0.5 * 2000 *
  // 0.7 = 700.
  EXPECT_EQ(fetcher::calculate_buy_price(Decimal("31.1035"), Decimal("0.5"), Decimal("2000.0000")),
            Decimal("700.00"));
  // Compared as text, so the two decimals of the result are checked along with its value.
  EXPECT_EQ(fetcher::calculate_buy_price(Decimal("31.1035"), Decimal(1), Decimal("12.3450"), Decimal(1))
                .to_plain(),
            "12.34");
}

// Every answer as described: prices none and some, a fetch without a key,
// one that reached nothing and one that stored a price, an offer and both
// refusals.
TEST_F(Spot, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(client_);
  // The order matters: these four answers need an empty price table and no key, so they come
  // before the variables are set.
  check.add("GET", "/api/spot/latest", client_.get("/api/spot/latest"));
  check.add("POST", "/api/spot/fetch", client_.post("/api/spot/fetch"));
  check.add("GET", "/api/spot/calc", client_.get("/api/spot/calc?weight_grams=1&purity=1"));
  check.add("GET", "/api/spot/calc", client_.get("/api/spot/calc?weight_grams=1&purity=1&metal=tin"));
  ScopedEnv base("GOLDAPI_BASE", goldapi_.base().c_str());
  ScopedEnv key("GOLDAPI_KEY", "k");
  ::testing::internal::CaptureStdout();
  // No symbol has an answer yet, so every fetch fails and the route describes a failed attempt.
  check.add("POST", "/api/spot/fetch", client_.post("/api/spot/fetch"));
  goldapi_.answer("XAU", R"({"price": 2345.67})");
  check.add("POST", "/api/spot/fetch", client_.post("/api/spot/fetch"));
  ::testing::internal::GetCapturedStdout();
  // Silver joins the gold row stored by the fetch, so /latest now mixes prices with a null for
  // platinum.
  price_row(db::Metal::silver, "30.5000", utc_now());
  check.add("GET", "/api/spot/latest", client_.get("/api/spot/latest"));
  check.add("GET", "/api/spot/calc", client_.get("/api/spot/calc?weight_grams=10&purity=0.585"));
  check.expect_all_match();

  // Described with the defaults the calculator takes.
  std::map<std::string, Json> params;
  // Indexed by name, so the checks don't depend on the order in which the parameters are
  // described.
  for (const auto& p : check.description()["paths"]["/api/spot/calc"]["get"]["parameters"]) params[p["name"]] = p;
  EXPECT_EQ(params["weight_grams"]["required"], true);
  EXPECT_EQ(params["metal"]["schema"]["default"], "gold");
  EXPECT_EQ(params["margin"]["schema"]["default"], 0.7);
}

}  // namespace
}  // namespace corvance
