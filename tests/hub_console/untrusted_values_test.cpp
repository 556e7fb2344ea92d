// What a store publishes is untrusted: one store's malformed values never
// break the console for the others, and no figure is printed past a money
// column's digits.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "core/uuid.h"
#include "hub/console.h"

namespace corvance::testing {
namespace {

using UntrustedValues = ConsoleTest;

// Gives JSON null when no store has the id; indexing a const null by key throws, which ends the
// test.
Json store_of(const Json& reply, const std::string& id) {
  for (const auto& s : reply["stores"])
    if (s["id"] == id) return s;
  return nullptr;
}

TEST_F(UntrustedValues, StoresCountsSkipAndNameUnreadableValues) {
  const std::string token = set_up();
  auto good = make_store(), bad = make_store();
  put_document(good.node.id, "item", uuid4(), {{"status", "available"}, {"asking_price", "10.00"}, {"quantity", 3}});
  // A price may be a JSON number as well as text: 3 x 10.00 + 5 gives the 35.00 expected below.
  put_document(good.node.id, "item", uuid4(), {{"status", "available"}, {"asking_price", 5}});
  put_document(good.node.id, "customer", uuid4(), {{"is_banned", true}});
  // Six prices that can't be used: no number, too large as text or as a number, nine digits before
  // the point, and an array. Their items still count as for sale.
  for (const Json& price : {Json("abc"), Json("9E+999999"), Json("1e300"), Json(1e300), Json("123456789.00"), Json::array()})
    put_document(bad.node.id, "item", uuid4(), {{"status", "listed_ebay"}, {"asking_price", price}});
  // An unreadable quantity keeps the whole 2.50 out of the total and is not taken as one. The next
  // item's "2" is read as a number, so 2 x 7.25 = 14.50 is all that this store adds up to.
  put_document(bad.node.id, "item", uuid4(), {{"status", "available"}, {"asking_price", "2.50"}, {"quantity", "lots"}});
  put_document(bad.node.id, "item", uuid4(), {{"status", "available"}, {"asking_price", "7.25"}, {"quantity", "2"}});
  // An empty price counts as no price, not as an unreadable one: the item is for sale, yet
  // asking_price is named for only six records.
  put_document(bad.node.id, "item", uuid4(), {{"status", "available"}, {"asking_price", ""}});
  put_document(bad.node.id, "customer", uuid4(), {{"is_banned", "maybe"}});
  // "yes" is read as true and makes the one ban; "maybe" and the object are the two unreadable
  // flags.
  put_document(bad.node.id, "customer", uuid4(), {{"is_banned", "yes"}});
  put_document(bad.node.id, "customer", uuid4(), {{"is_banned", {{"x", 1}}}});

  Reply r = get("/api/hub/stores", token);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.json();
  EXPECT_EQ(store_of(body, good.node.id)["for_sale_value"], "35.00");
  const Json b = store_of(body, bad.node.id);
  EXPECT_EQ(b["for_sale"], 9);
  EXPECT_EQ(b["for_sale_value"], "14.50");
  EXPECT_EQ(b["customers"], 3);
  EXPECT_EQ(b["banned"], 1);
  Json named = Json::object();
  for (const auto& s : body["skipped"]) {
    EXPECT_EQ(s["code"], bad.node.code) << s.dump();
    named[s["field"].get<std::string>()] = s["records"];
  }
  EXPECT_EQ(named, (Json{{"asking_price", 6}, {"quantity", 1}, {"is_banned", 2}}));

  // The ban search names the unreadable flag instead of guessing it.
  Json banned = get("/api/hub/customers?banned_only=true", token).json();
  // The good store's customer and the one flagged "yes"; the other two flags are skipped.
  EXPECT_EQ(banned["customers"].size(), 2u);
  EXPECT_EQ(banned["skipped"].size(), 2u);
  EXPECT_EQ(get("/api/hub/inventory?status=all", token).status, 200);
  Reply feed = get("/api/hub/activity?limit=300", token);
  ASSERT_EQ(feed.status, 200);
  const Json events = feed.json()["events"];
  // Written out in full, 9E+999999 would run to a million digits, so a short summary shows that it
  // wasn't.
  for (const auto& e : events) EXPECT_LT(e["summary"].get<std::string>().size(), 80u) << e.dump();
}

TEST_F(UntrustedValues, MoneyBlanksWhatNoMoneyColumnHolds) {
  // The largest figure that is printed has eight digits before the point; 100000000 has nine and
  // gives an empty string.
  EXPECT_EQ(hub_console::money(Json("99999999.99")), "$99,999,999.99");
  for (const Json& v : {Json("100000000"), Json("9E+999999"), Json(1e300), Json("NaN"), Json("abc")})
    EXPECT_EQ(hub_console::money(v), "") << v.dump();
}

TEST_F(UntrustedValues, ReportsSkipOutOfRangeFiguresAndRefuseDatesBeforeYearOne) {
  const std::string token = set_up();
  auto good = make_store(), bad = make_store();
  put_rollup(good.node.id, "2025-03-03", R"({"gross_profit": "12.5"})");
  put_rollup(bad.node.id, "2025-03-03", R"({"gross_profit": "1E+300"})");
  // Tiny rather than huge, but it would need 300 decimal places, so it is skipped too.
  put_rollup(bad.node.id, "2025-03-04", R"({"gross_profit": "1E-300"})");
  put_rollup(bad.node.id, "2025-03-05", R"({"sales": {"proceeds": "9E+999999"}})");
  Reply r = get("/api/hub/reports?start=2025-03-01&end=2025-03-07", token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_LT(r.body.size(), 4096u);
  // Only the good store's figure is left in the total, in the form it was sent.
  EXPECT_EQ(r.json()["totals"]["gross_profit"], "12.5");
  EXPECT_EQ(r.json()["skipped"].size(), 3u);

  // No start is given, and the one worked out from so early an end would fall before year one. The
  // same end with an explicit start is accepted below.
  for (const char* q : {"end=0001-01-03", "end=0001-01-01"}) {
    Reply early = get(std::string("/api/hub/reports?") + q, token);
    EXPECT_EQ(early.status, 422) << q << ": " << early.body;
  }
  EXPECT_EQ(get("/api/hub/reports?start=0001-01-01&end=0001-01-03", token).status, 200);
}

}  // namespace
}  // namespace corvance::testing
