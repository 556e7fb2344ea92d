// Every answer of the console matches the description the Hub serves, for
// a Hub with stores of every state, published records (some with values no
// sum can read), daily figures and loan books.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "hub/rows.h"
#include "support/answer_check.h"

namespace corvance::testing {
namespace {

using ConsoleAnswers = ConsoleTest;

TEST_F(ConsoleAnswers, MatchTheirDescription) {
  // Fetched before the Hub has an owner. The replies below are gathered in this one check, and
  // expect_all_match at the end gives the verdict on them together.
  AnswerCheck check(get("/openapi.json").json());
  // The path given here is the one the description lists, so a query is left off and a store id
  // stays as {node_id}. The ASSERT returns from the lambda alone: a reply other than 200 fails the
  // test and is left out of the check, but the later routes are still tried.
  auto add = [&](const std::string& method, const std::string& path, const Reply& r) {
    ASSERT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    check.add(method, path, r.json());
  };
  add("GET", "/api/hub/status", get("/api/hub/status"));
  add("POST", "/api/hub/setup",
      post("/api/hub/setup", {{"hub_name", "Acme Pawn"},
                              {"username", "owner"},
                              {"display_name", "The Owner"},
                              {"password", "a good password"}}));
  const Reply login =
      post("/api/hub/login", {{"username", "owner"}, {"password", "a good password"}});
  add("POST", "/api/hub/login", login);
  const std::string token = login.json()["token"];
  // Asked a second time because the first reply came from a Hub without an owner, and both states
  // have to fit the description.
  add("GET", "/api/hub/status", get("/api/hub/status"));
  add("GET", "/api/hub/me", get("/api/hub/me", token));

  // Empty lists first, then a Hub with something in every list.
  for (const char* path : {"/api/hub/stores", "/api/hub/inventory", "/api/hub/customers",
                           "/api/hub/activity", "/api/hub/audit", "/api/hub/reports"})
    add("GET", path, get(path, token));

  // Each store covers a different state: a gets a loan book, records and two days of figures,
  // quiet gets one unreadable day and is revoked later, and gone gets just a deleted record.
  auto a = make_store(), quiet = make_store(), gone = make_store(true);
  {
    db::Session s;
    s.exec(
        R"(UPDATE nodes SET loan_book = '{"open_count": 3, "principal_outstanding": 1200.50}', loan_book_at = $1,
              last_seen = $1, pos_version = '1.2', contract = '1' WHERE id = $2)",
        utc_now(), a.node.id);
    s.commit();
  }
  const std::string n = a.node.id;
  // i1 has a price that reads as a number and i2 has the word "ten", so the inventory answer has
  // to cope with both.
  put_document(n, "item", "i1",
               {{"description", "Gold ring"}, {"status", "available"}, {"asking_price", "10.00"}});
  put_document(n, "item", "i2",
               {{"description", "Odd"}, {"status", "available"}, {"asking_price", "ten"}});
  put_document(n, "customer", "c1",
               {{"first_name", "Eve"}, {"last_name", "Stone"}, {"is_banned", true}});
  // "perhaps" is neither true nor false; this is the record the banned_only request below has to
  // skip.
  put_document(n, "customer", "c2",
               {{"first_name", "Al"}, {"last_name", "Bad"}, {"is_banned", "perhaps"}});
  put_document(n, "loan", "l1", {{"status", "open"}, {"principal", "100.00"}, {"local_id", 7}});
  put_document(gone.node.id, "transaction", "t1", {{"type", "sale"}, {"amount", 5}}, true);
  // The adjacent literals join into one JSON object. Its amounts mix numbers, numeric strings such
  // as "0.10" and a null, the forms a report must be able to add up.
  const std::string figures =
      R"({"gross_profit":12.5,"sales":{"count":2,"proceeds":"0.10","profit":0.1,"tax_collected":0},)"
      R"("finance_income":{"total":"0.25"},"layaway":{"payments_collected":null},)"
      R"("cash_out":{"buy_spend":0.2,"pawn_disbursed":100,"refunds_paid":0},"principal_repaid":0})";
  put_rollup(n, "2025-03-01", figures);
  put_rollup(n, "2025-03-02", figures);
  // Text in place of an amount makes this the one day the report is expected to list under
  // skipped, while the two days of the other store still count.
  put_rollup(quiet.node.id, "2025-03-02", R"({"gross_profit": "no number"})");

  add("POST", "/api/hub/stores/invite",
      post("/api/hub/stores/invite", {{"store_name", "North"}, {"store_code", "n"}}, token));
  add("GET", "/api/hub/stores", get("/api/hub/stores", token));
  add("GET", "/api/hub/inventory", get("/api/hub/inventory?status=all", token));
  add("GET", "/api/hub/customers", get("/api/hub/customers", token));
  // Filtering by is_banned forces that field to be read, so c2 turns up in skipped and the request
  // still answers 200.
  const Reply banned = get("/api/hub/customers?banned_only=true", token);
  EXPECT_EQ(banned.json()["skipped"].size(), 1u);
  add("GET", "/api/hub/customers", banned);
  add("GET", "/api/hub/activity", get("/api/hub/activity", token));
  // The range takes in both dates stored above, 1 and 2 March.
  const Reply report = get("/api/hub/reports?start=2025-03-01&end=2025-03-07", token);
  EXPECT_EQ(report.json()["loan_books"].at(0)["open_count"], 3);
  EXPECT_EQ(report.json()["skipped"].size(), 1u);
  add("GET", "/api/hub/reports", report);
  // Revoking waits until the lists and the report have been read, so those still see quiet as it
  // was made.
  add("POST", "/api/hub/stores/{node_id}/revoke",
      post("/api/hub/stores/" + quiet.node.id + "/revoke", {}, token));
  // Read last, after the set-up, the sign-in, the invitation and the revocation.
  add("GET", "/api/hub/audit", get("/api/hub/audit", token));
  check.expect_all_match();
}

// The search limits keep their defaults and refuse what isn't a number.
TEST_F(ConsoleAnswers, QueryDefaultsAndRefusals) {
  const std::string token = set_up();
  auto a = make_store();
  // 65 records are five more than the default limit of 60, so the first count below shows the
  // default cutting the list.
  for (int i = 0; i < 65; ++i)
    put_document(a.node.id, "item", "i" + std::to_string(i), {{"status", "available"}});
  EXPECT_EQ(get("/api/hub/activity", token).json()["events"].size(), 60u);
  // Zero is raised to the smallest limit, 1, and does not mean an empty list or no limit.
  EXPECT_EQ(get("/api/hub/activity?limit=0", token).json()["events"].size(), 1u);
  const Reply bad = get("/api/hub/inventory?limit=many", token);
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Json::parse(bad.body)["detail"][0]["loc"], Json::array({"query", "limit"}));
  EXPECT_EQ(get("/api/hub/customers?banned_only=perhaps", token).status, 422);
}

// A limit is clamped, never refused, however many digits it has; only what
// is no whole number is refused.
TEST_F(ConsoleAnswers, AWholeLimitOfAnySizeIsClamped) {
  const std::string token = set_up();
  auto a = make_store();
  // Three rows per list are enough to tell the outcomes apart: 1 for a limit raised to the
  // minimum, 2 for one taken as given, 3 for one above what is stored.
  for (int i = 0; i < 3; ++i) {
    put_document(a.node.id, "item", "i" + std::to_string(i), {{"status", "available"}});
    put_document(a.node.id, "customer", "c" + std::to_string(i), {{"first_name", "F"}, {"last_name", "L"}});
  }
  struct Case {
    // Goes into the URL as it stands, so it has to be percent-encoded already.
    std::string limit;
    int status;
    // Compared for a 200 only; the refused cases carry 0 as a filler.
    std::size_t rows;
  };
  // 9223372036854775808 is one above the largest signed 64-bit value and -9223372036854775809 one
  // below the smallest, so a plain conversion would overflow on them. %2B is an encoded plus sign,
  // followed by leading zeros. 1e30 is whole in value but refused for its notation.
  const std::vector<Case> cases = {
      {"99999999999999999999", 200, 3},
      {"-99999999999999999999", 200, 1},
      {"%2B000099999999999999999999999999999999999999", 200, 3},
      {"9223372036854775808", 200, 3},
      {"-9223372036854775809", 200, 1},
      {"0", 200, 1},
      {"2", 200, 2},
      {"1.5", 422, 0},
      {"1e30", 422, 0},
      {"many", 422, 0},
  };
  // The list's key in the answer is not always the route's name: inventory answers under items.
  for (const auto& [route, key] : {std::pair{"inventory", "items"}, std::pair{"customers", "customers"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + "?limit=" + c.limit);
      const Reply r = get(std::string("/api/hub/") + route + "?limit=" + c.limit, token);
      // Ends the whole test on a wrong status, before the body is read as a list.
      ASSERT_EQ(r.status, c.status) << r.body;
      if (c.status == 200) {
        EXPECT_EQ(r.json()[key].size(), c.rows);
      }
    }
  }
  EXPECT_EQ(get("/api/hub/activity?limit=99999999999999999999", token).status, 200);
  EXPECT_EQ(get("/api/hub/audit?limit=-99999999999999999999", token).status, 200);
}

}  // namespace
}  // namespace corvance::testing
