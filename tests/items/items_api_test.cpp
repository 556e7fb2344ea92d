// The inventory routes through the whole middleware chain: routing and
// models, the item JSON, the listings, intake and editing.
#include <gtest/gtest.h>

#include "items/fixtures.h"
#include "support/answer_check.h"

namespace corvance {
namespace {

using namespace items_test;
using db::ItemCategory;

// Requests go out through two signed-in clients from the base fixture: clerk_, who may create and
// edit, and boss_, who is needed for cost changes and court releases. Tests put rows in with
// item() and loan_on(), call a route, then compare the answer with what reread() and audits()
// find, so a route that answers well but stores something else still fails. exec() changes rows
// with plain SQL where a test needs a state without going through a route.
class ItemsApi : public ItemsApiDb {
 protected:
  static std::string path(long long id, const std::string& tail = "") {
    return "/api/items/" + std::to_string(id) + tail;
  }
};

TEST_F(ItemsApi, FixedPathsWinOverItemIdsAndShapeErrorsAre422) {
  // A new TestClient has not signed in, so even the plain listing answers 401.
  EXPECT_EQ(TestClient().get("/api/items").status, 401);
  EXPECT_EQ(clerk_.get("/api/items/forfeited").status, 200);
  EXPECT_EQ(clerk_.get("/api/items/subcategories").status, 200);
  auto next = clerk_.get("/api/items/next-id");
  ASSERT_EQ(next.status, 200) << next.body;
  // With no items yet the next id is 1. It is shown with the "L-" prefix, which an item without a
  // loan does not carry.
  EXPECT_EQ(next.json(), (Json{{"next_id", 1}, {"display_id", "L-1"}}));
  // "abc" matches the item id route but is no integer, so it is a shape error (422) and not a 404.
  EXPECT_EQ(clerk_.get("/api/items/abc").status, 422);
  // The path exists for other methods, which makes DELETE a 405.
  EXPECT_EQ(clerk_.del("/api/items/1").status, 405);

  EXPECT_EQ(clerk_.post("/api/items", Json::object()).status, 422);
  // A fractional quantity is refused rather than cut down to 2.
  EXPECT_EQ(clerk_.post("/api/items", {{"description", "x"}, {"quantity", 2.5}}).status, 422);
  // No item 1 exists here, as the next id above shows, so a 422 instead of a 404 proves that the
  // missing body is noticed before the item is looked up.
  EXPECT_EQ(clerk_.send("PATCH", "/api/items/1", std::nullopt).status, 422);
  EXPECT_EQ(clerk_.send("POST", "/api/items/1/police-hold", std::nullopt).status, 422);
}

TEST_F(ItemsApi, CreateAppliesDefaultsAndConversions) {
  auto r = clerk_.post("/api/items", {{"description", "Ring"}, {"firearm_model", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  // The number of keys and their order are part of the contract. The first and last key checks
  // need a Json that keeps insertion order: sorted by name, "acquired_at" would come before "id".
  ASSERT_EQ(j.size(), 34u);
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ((--j.end()).key(), "acquired_at");
  EXPECT_EQ(j["category"], "other");
  EXPECT_EQ(j["condition"], "good");
  EXPECT_EQ(j["quantity"], 1);
  EXPECT_EQ(j["is_stackable"], false);
  EXPECT_EQ(j["status"], "available");
  // The firearm_model sent with this default-category item is dropped without a refusal.
  EXPECT_EQ(j["firearm_model"], nullptr);
  // No loan stands on the item, so its display id is the bare number, without "L-".
  EXPECT_EQ(j["display_id"], std::to_string(j["id"].get<long long>()));
  EXPECT_EQ(j["loan_origin"], false);

  // An associate may set a cost; zero weights and costs store null; "none"
  // is no metal but "None" is one; an empty serial stays empty.
  r = clerk_.post("/api/items", {{"description", "Chain"},
                                 {"category", "jewelry"},
                                 {"metal", "none"},
                                 {"weight_grams", 0},
                                 {"cost_basis", 0},
                                 {"asking_price", 19.99},
                                 {"serial_number", ""},
                                 {"quantity", nullptr},
                                 {"is_stackable", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.json();
  // The row is read back because the answer alone can't tell how zero, "none" and blank were
  // stored.
  Item stored = reread(j["id"]);
  EXPECT_FALSE(stored.metal || stored.weight_grams || stored.cost_basis);
  EXPECT_EQ(stored.asking_price, Decimal("19.99"));
  EXPECT_EQ(stored.serial_number, "");
  EXPECT_EQ(j["serial_number"], "");
  // A null quantity counts as not given and falls back to the default of 1.
  EXPECT_EQ(stored.quantity, 1);
  EXPECT_TRUE(stored.is_stackable);  // empty serial: still stackable
  EXPECT_EQ(clerk_.post("/api/items", {{"description", "x"}, {"metal", "None"}}).json()["metal"],
            "None");
  // The associate's cost comes back as a number. Setting one at intake is allowed; changing it
  // later is not, as CostChangesNeedAManager shows.
  EXPECT_EQ(clerk_.post("/api/items", {{"description", "x"}, {"cost_basis", 12.5}}).json()["cost_basis"],
            12.5);

  // One body that must be refused, with the exact detail text expected for it.
  struct Refusal {
    Json body;
    std::string detail;
  };
  // Category names are case-sensitive, and an explicit null category is refused instead of taking
  // the default that an omitted one gets. The message spells that null as "None".
  const Refusal refusals[] = {
      {{{"description", "x"}, {"category", "Jewelry"}}, "Invalid category: Jewelry"},
      {{{"description", "x"}, {"category", nullptr}}, "Invalid category: None"},
      {{{"description", "x"}, {"condition", "mint"}}, "Invalid condition: mint"},
  };
  for (const auto& c : refusals) {
    auto bad = clerk_.post("/api/items", c.body);
    EXPECT_EQ(bad.status, 400) << c.body.dump();
    EXPECT_EQ(bad.detail(), c.detail);
  }
}

TEST_F(ItemsApi, ItemJsonShowsZerosBlanksHoldsAndLoanOrigin) {
  const auto t = *parse_timestamp("2024-03-01T10:00:00");
  const long long id = item({.description = "Watch",
                             .sub_category = "",
                             .brand = " ",
                             .weight_grams = Decimal("0.0000"),
                             .cost_basis = Decimal("0.00"),
                             .asking_price = Decimal("0.00"),
                             .police_hold_until = t,
                             .acquired_at = *parse_timestamp("2024-01-02T03:04:05.000007")})
                           .id;
  // The loan is already redeemed, yet the item must still show loan_origin and the "L-" prefix:
  // having had a loan is enough.
  loan_on(id, db::LoanStatus::redeemed);
  Json j = clerk_.get(path(id)).json();
  EXPECT_EQ(j["display_id"], "L-" + std::to_string(id));
  EXPECT_EQ(j["loan_origin"], true);
  // An empty text is shown as null, while a single blank below is kept as it is.
  EXPECT_EQ(j["sub_category"], nullptr);
  EXPECT_EQ(j["brand"], " ");
  // Zero weight and zero asking price read as null, but a zero cost stays the number 0, so clients
  // can tell a cost of nothing from no cost.
  EXPECT_EQ(j["weight_grams"], nullptr);
  EXPECT_EQ(j["asking_price"], nullptr);
  EXPECT_TRUE(j["cost_basis"].is_number());
  EXPECT_EQ(j["cost_basis"], 0);
  EXPECT_EQ(j["police_hold_until"], "2024-03-01T10:00:00");
  // Vesting falls ten days after the hold ends: 1 March plus 10 days is 11 March, at the same time
  // of day.
  EXPECT_EQ(j["police_hold_vesting_at"], "2024-03-11T10:00:00");
  EXPECT_EQ(j["police_hold_cleared"], true);
  // Microseconds survive into the JSON, leading zeros included.
  EXPECT_EQ(j["acquired_at"], "2024-01-02T03:04:05.000007");

  // The hold ended 9 days and 23 hours ago, one hour short of the ten days, so it must not count
  // as cleared yet. The statement has no WHERE because the test has a single item.
  exec("UPDATE items SET police_hold_until = now() AT TIME ZONE 'utc' - interval '9 days 23 hours'");
  EXPECT_EQ(clerk_.get(path(id)).json()["police_hold_cleared"], false);
  EXPECT_EQ(clerk_.get(path(id + 1000)).detail(), "Item not found");
}

TEST_F(ItemsApi, ListingFiltersByStatusAndHold) {
  const auto later = utc_now() + std::chrono::hours(48);
  const long long held = item({.description = "held", .hold_until = later}).id;
  const long long plain = item({.description = "plain"}).id;
  const long long sold = item({.description = "sold", .status = ItemStatus::sold}).id;
  const long long gone = item({.description = "gone", .status = ItemStatus::forfeited}).id;
  // The loan gives the forfeited item its "L-" display id, checked further down.
  loan_on(gone);

  // Returns the ids in the order the route lists them, so the comparisons below check sorting as
  // well as filtering.
  auto ids = [&](const std::string& query) {
    auto r = clerk_.get("/api/items" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<long long> out;
    for (const auto& j : r.json()) out.push_back(j["id"]);
    return out;
  };
  using V = std::vector<long long>;
  // Without parameters the listing holds available items, newest first. An item with a running
  // hold_until is still available and still listed.
  EXPECT_EQ(ids(""), (V{plain, held}));
  EXPECT_EQ(ids("?status="), (V{plain, held}));
  EXPECT_EQ(ids("?hold=active"), (V{held}));
  // Naming a hold filter drops the default status filter: sold and forfeited items appear, and
  // just the held one is left out. Both filters together narrow to "plain".
  EXPECT_EQ(ids("?hold=exclude"), (V{gone, sold, plain}));
  EXPECT_EQ(ids("?status=available&hold=exclude"), (V{plain}));
  // A blank hold lifts the default too and lists all four items, whereas a blank status above
  // behaves as if it were absent.
  EXPECT_EQ(ids("?hold="), (V{gone, sold, plain, held}));
  EXPECT_EQ(ids("?status=sold"), (V{sold}));
  auto bad = clerk_.get("/api/items?status=Available");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "Invalid status: Available");

  Json forfeited = clerk_.get("/api/items/forfeited").json();
  ASSERT_EQ(forfeited.size(), 1u);
  EXPECT_EQ(forfeited[0]["display_id"], "L-" + std::to_string(gone));

  // The sequence is pushed to 100 while the highest id becomes 41. An answer of 42 shows that the
  // next id comes from the rows present; the sequence would have given 101.
  exec("SELECT setval(pg_get_serial_sequence('items', 'id'), 100)");
  exec("UPDATE items SET id = 41 WHERE id = " + std::to_string(sold));
  // Loans go first because they refer to items.
  exec("DELETE FROM loans");
  exec("DELETE FROM items WHERE id > 41");
  EXPECT_EQ(clerk_.get("/api/items/next-id").json()["next_id"], 42);
}

TEST_F(ItemsApi, SubcategoryValuesIgnoreAnUnknownCategory) {
  item({.description = "x", .category = ItemCategory::jewelry, .sub_category = "Ring"});
  item({.description = "x", .category = ItemCategory::tools, .sub_category = "Saw"});
  // "Jewelry" with a capital is no known category. Here that means no filter, so both values come
  // back, while creating an item with the same spelling is a 400.
  EXPECT_EQ(clerk_.get("/api/items/subcategories?category=Jewelry").json(), (Json{"Ring", "Saw"}));
  EXPECT_EQ(clerk_.get("/api/items/subcategories?category=jewelry").json(), (Json{"Ring"}));
}

TEST_F(ItemsApi, EditAppliesSentFieldsInFixedOrderAndAuditsThem) {
  const long long id = item({.description = "Guitar", .brand = "Old", .quantity = 5,
                             .is_stackable = true, .notes = "n"}).id;
  // The unknown item is reported before the bad category, which would have been a 400.
  EXPECT_EQ(clerk_.patch(path(id + 1000), {{"category", "nope"}}).status, 404);

  // Body order plays no part; null leaves a field alone; "" clears.
  auto r = clerk_.patch(path(id), {{"notes", ""},
                                   {"brand", "Fender"},
                                   {"description", "Guitar"},
                                   {"model", nullptr},
                                   {"metal", "none"},
                                   {"quantity", 0},
                                   {"weight_grams", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  Item stored = reread(id);
  EXPECT_EQ(stored.brand, "Fender");
  EXPECT_FALSE(stored.notes.has_value());
  // A quantity of 0 is raised to 1.
  EXPECT_EQ(stored.quantity, 1);
  EXPECT_TRUE(stored.is_stackable);
  // An edit stores a zero weight as 0.0000, unlike intake, where zero becomes null.
  EXPECT_EQ(stored.weight_grams->to_plain(), "0.0000");
  auto events = audits("item.update");
  ASSERT_EQ(events.size(), 1u);
  // The event names the fields that were sent, in the route's own order: notes came first in the
  // body but is listed near the end. Description is named although its value did not change, and
  // model is missing because it was null.
  EXPECT_EQ(events[0].detail, "Edited item #" + std::to_string(id) +
                                  ": description, brand, weight_grams, metal, notes, quantity");
  EXPECT_EQ(events[0].employee_id, associate_.employee.id);

  // A serial number makes the item one of a kind.
  exec("UPDATE items SET quantity = 5 WHERE id = " + std::to_string(id));
  // The quantity was put back to 5 just before, since the earlier edit had left it at 1 and the
  // check below would otherwise prove nothing.
  clerk_.patch(path(id), {{"serial_number", "S9"}});
  stored = reread(id);
  EXPECT_EQ(stored.quantity, 1);
  EXPECT_FALSE(stored.is_stackable);
}

// The rule that a firearm is a single, unstackable piece is applied on each edit, even one with no
// fields. The row starts out breaking it, with quantity 3 and stackable.
TEST_F(ItemsApi, EmptyEditStillRenormalisesWithoutAnEvent) {
  const long long id = item({.description = "Rifle", .category = ItemCategory::firearms,
                             .quantity = 3, .is_stackable = true}).id;
  const auto before = reread(id).updated_at;
  ASSERT_EQ(clerk_.patch(path(id), Json::object()).status, 200);
  EXPECT_EQ(reread(id).quantity, 1);
  EXPECT_FALSE(reread(id).is_stackable);
  EXPECT_TRUE(audits("item.update").empty());

  // Nothing differs now: nothing is written, the stamp stays.
  const auto after = reread(id).updated_at;
  // The changed stamp shows the first empty edit did write the row, though it left no event.
  EXPECT_NE(before, after);
  clerk_.patch(path(id), Json::object());
  EXPECT_EQ(reread(id).updated_at, after);
}

// A clerk may send a cost as long as it equals the present one; whether it differs is decided on
// the value sent, before rounding to cents.
TEST_F(ItemsApi, CostChangesNeedAManager) {
  const long long priced = item({.description = "TV", .cost_basis = Decimal("100.00")}).id;
  const long long unpriced = item({.description = "Radio"}).id;

  // The same cost in another notation, or 0 against none, is no change.
  EXPECT_EQ(clerk_.patch(path(priced), {{"cost_basis", 100}}).status, 200);
  EXPECT_EQ(clerk_.patch(path(unpriced), {{"cost_basis", 0}}).status, 200);
  EXPECT_FALSE(reread(unpriced).cost_basis.has_value());
  EXPECT_TRUE(audits("item.update").empty());

  // 100.004 would be stored as 100.00, yet it differs from the present cost and is refused. The
  // whole edit falls with it: the description keeps its old text.
  auto r = clerk_.patch(path(priced), {{"description", "Big TV"}, {"cost_basis", 100.004}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "Only a manager or admin can change an item's cost.");
  EXPECT_EQ(reread(priced).description, "TV");
  // The condition comes before the cost.
  EXPECT_EQ(clerk_.patch(path(priced), {{"condition", "mint"}, {"cost_basis", 5}}).detail(),
            "Invalid condition: mint");

  // For a manager the same value passes, is rounded to 100.00 and is recorded as a cost_basis
  // edit, even though the stored amount ends up the same.
  r = boss_.patch(path(priced), {{"cost_basis", 100.004}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reread(priced).cost_basis->to_plain(), "100.00");
  auto events = audits("item.update");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Edited item #" + std::to_string(priced) + ": cost_basis");
}

// Every item answer matches its described schema: a bare item, one with
// every field set (held by the police, weighed, priced, a firearm), the
// listings, the next id, the subcategories and the hold routes.
TEST_F(ItemsApi, AnswersMatchTheirDescribedSchemas) {
  // Each answer is filed under the method and route template, with {item_id} left in, not under
  // the path actually called.
  testing::AnswerCheck check(clerk_);
  const long long bare = item({.description = "Bare"}).id;
  const long long full =
      item({.description = "Rifle", .category = ItemCategory::firearms, .serial_number = "SN9",
            .sub_category = "Long", .sub_category_2 = "Bolt", .sub_category_3 = "Wood",
            .brand = "Acme", .model = "M1", .condition = db::ItemCondition::excellent,
            .weight_grams = Decimal("3.5000"), .purity = Decimal("0.9250"), .metal = "steel",
            .cost_basis = Decimal("120.50"), .asking_price = Decimal("199.99"),
            .shelf_location = "B2", .notes = "n", .hold_until = utc_now(),
            .resale_hold_until = utc_now(), .firearm_manufacturer = "Acme",
            .firearm_importer = "Imp", .firearm_model = "M1", .firearm_type = "rifle",
            .firearm_caliber = ".30", .acquired_at = utc_now()})
          .id;
  loan_on(full, db::LoanStatus::forfeited);
  for (long long id : {bare, full}) check.add("GET", "/api/items/{item_id}", clerk_.get(path(id)));
  // The hold routes run in this order because extending and releasing are refused for an item not
  // under a police hold.
  check.add("POST", "/api/items/{item_id}/police-hold",
            clerk_.post(path(full, "/police-hold"), {{"days", 5}, {"reason", "Case 1"}}));
  check.add("POST", "/api/items/{item_id}/police-hold/extend",
            clerk_.post(path(full, "/police-hold/extend"), {{"until", "2031-01-02"}}));
  check.add("POST", "/api/items/{item_id}/police-hold/court-release",
            boss_.post(path(full, "/police-hold/court-release")));
  // The blank hold parameter matters: the full item is "returned" by now, and the default listing
  // would leave it out.
  check.add("GET", "/api/items", clerk_.get("/api/items?hold="));
  check.add("GET", "/api/items/forfeited", clerk_.get("/api/items/forfeited"));
  check.add("GET", "/api/items/next-id", clerk_.get("/api/items/next-id"));
  check.add("GET", "/api/items/subcategories", clerk_.get("/api/items/subcategories"));
  check.add("POST", "/api/items", clerk_.post("/api/items", {{"description", "New"}}));
  check.add("PATCH", "/api/items/{item_id}",
            clerk_.patch(path(bare), {{"brand", "Zed"}, {"weight_grams", 2}, {"category", "jewelry"}}));
  // Has to come last, after all the answers have been added.
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
