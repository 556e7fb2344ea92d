// Every mounted route against ids no row can have, and the money routes
// against amounts no column can hold: a clear 4xx, never a server error.
// Routes come from the app's own table, so a route added later is covered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/app.h"
#include "api/json.h"
#include "support/route_list.h"
#include "support/shop_db.h"
#include "support/test_client.h"

namespace corvance {
namespace {

using api::Json;
using testing::TestClient;

using Route = testing::ListedRoute;

std::vector<Route> mounted_routes() { return testing::listed_routes(api::app().openapi_json()); }

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool is_int_param(const std::string& seg) {
  return seg.size() > 5 && seg.front() == '{' && seg.compare(seg.size() - 5, 5, ":int}") == 0;
}

// The path with the id at `pos` set to `id`, other ids 1 and other
// parameters a plain word.
std::string fill(const std::vector<std::string>& segs, std::size_t pos, const std::string& id) {
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    out += "/";
    if (i == pos) out += id;
    else if (is_int_param(s)) out += "1";
    else if (!s.empty() && s.front() == '{') out += "x";
    else out += s;
  }
  return out;
}

class RouteEdges : public testing::ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (IsSkipped()) return;
    start_clean(
        "layaway_payments, layaways, store_credit_entries, loan_events, loans, transactions, "
        "drawer_events, cash_drawer_sessions, customer_documents",
        {"require_open_drawer", "require_id_image", "drawer_auto_pop"});
    setting("require_open_drawer", "false");
    setting("require_id_image", "false");
    setting("drawer_auto_pop", "false");
    who_ = testing::sign_in(admin_);
  }
  TestClient admin_;
  testing::SignedIn who_;
};

// Each id position gets ids past 32 and 64 bits; the answer is the one an
// unknown id that fits gets (404, the route's message, an empty list), or
// a 422 for the shape, never a server error.
TEST_F(RouteEdges, IdsNoRowCanHaveAnswerAsUnknownIdsOnEveryRoute) {
  std::size_t tried = 0;
  for (const auto& r : mounted_routes()) {
    auto segs = segments(r.path);
    const bool with_body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    auto send = [&](const std::string& path) {
      return admin_.send(r.method, path, with_body ? std::optional<Json>(Json::object()) : std::nullopt);
    };
    for (std::size_t pos = 0; pos < segs.size(); ++pos) {
      if (!is_int_param(segs[pos])) continue;
      const auto unknown = send(fill(segs, pos, "2147483647"));
      for (const char* id : {"2147483648", "9223372036854775808", "-1"}) {
        const std::string path = fill(segs, pos, id);
        auto res = send(path);
        ++tried;
        EXPECT_TRUE(res.status == unknown.status || res.status == 422)
            << r.method << " " << path << ": " << res.status << " " << res.body.substr(0, 200)
            << " (an unknown id: " << unknown.status << ")";
        EXPECT_LT(res.status, 500) << r.method << " " << path;
      }
    }
  }
  EXPECT_GT(tried, 0u);  // the route table was read
}

TEST_F(RouteEdges, AmountsNoColumnCanHoldNeverFailTheMoneyRoutes) {
  const long long c = customer(db::Customer{.first_name = "Rosa", .last_name = "Diaz"}).id;
  const long long i = item(db::Item{.description = "Gold ring"}).id;
  const long long i2 = item(db::Item{.description = "Silver chain"}).id;
  const long long me = who_.employee.id;

  // A loan and a layaway to pay on.
  auto loan = admin_.post("/api/loans", {{"customer_id", c}, {"description", "Watch"}, {"principal", 100}});
  ASSERT_EQ(loan.status, 200) << loan.body;
  auto layaway = admin_.post("/api/layaways", {{"customer_id", c}, {"item_id", i2}, {"employee_id", me},
                                               {"total_price", 100}});
  ASSERT_EQ(layaway.status, 200) << layaway.body;
  const std::string loan_id = std::to_string(loan.json()["id"].get<long long>());
  const std::string layaway_id = std::to_string(layaway.json()["id"].get<long long>());

  // "AMT" marks where the amount goes.
  struct Case {
    std::string path;
    Json body;
  };
  const std::vector<Case> cases = {
      {"/api/loans", {{"customer_id", c}, {"description", "Ring"}, {"principal", "AMT"}}},
      {"/api/loans/" + loan_id + "/payment", {{"amount", "AMT"}}},
      {"/api/transactions/buy",
       {{"customer_id", c}, {"employee_id", me}, {"description", "Watch"}, {"amount", "AMT"}}},
      {"/api/transactions/sale", {{"customer_id", c}, {"item_id", i}, {"employee_id", me}, {"amount", "AMT"}}},
      {"/api/transactions/sale-ticket",
       {{"customer_id", c}, {"employee_id", me}, {"items", Json::array({{{"item_id", i}, {"amount", "AMT"}}})}}},
      {"/api/layaways", {{"customer_id", c}, {"item_id", i}, {"employee_id", me}, {"total_price", "AMT"}}},
      {"/api/layaways/" + layaway_id + "/payment", {{"employee_id", me}, {"amount", "AMT"}}},
      {"/api/store-credit/" + std::to_string(c) + "/issue", {{"amount", "AMT"}}},
      {"/api/store-credit/" + std::to_string(c) + "/adjust", {{"amount", "AMT"}, {"notes", "fix"}}},
      {"/api/drawer/open", {{"employee_id", me}, {"pin", who_.pin}, {"opening_amount", "AMT"}}},
      {"/api/drawer/events", {{"type", "pay_in"}, {"amount", "AMT"}, {"employee_id", me}, {"pin", who_.pin}}},
  };
  open_session(std::nullopt, me);  // for the pay-in
  for (const auto& k : cases) {
    for (const std::string amount : {"1e12", "1000000000000", "1e309", "\"1e999999\""}) {
      std::string body = api::dump_json(k.body);
      body.replace(body.find("\"AMT\""), 5, amount);
      auto res = admin_.send_raw("POST", k.path, body, {{"Content-Type", "application/json"}});
      if (amount == "1e309") {
        EXPECT_EQ(res.status, 422) << k.path << " " << body << ": " << res.body;
      } else {
        // Refused, or (a loan payment) taken only up to what is owed.
        EXPECT_LT(res.status, 500) << k.path << " " << body << ": " << res.body;
        EXPECT_EQ(res.body.find("1000000000000"), std::string::npos) << k.path << ": " << res.body;
      }
    }
  }
  // Nothing was half-written: the only money rows are the two set up above.
  EXPECT_EQ(count("SELECT count(*) FROM loans"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM layaways"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM store_credit_entries"), 0);
}

}  // namespace
}  // namespace corvance
