// The item repository: the quantity rule, the hold tests, the listings and
// the sub-category suggestions, against the real database.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/repository/item_repo.h"
#include "items/fixtures.h"

namespace corvance {
namespace {

using namespace items_test;
using db::ItemCategory;
using item_repo::QuantityValue;

TEST(NormalizeQuantity, UniqueItemsStayAtOneAndStackablesKeepAtLeastOne) {
  struct Case {
    QuantityValue quantity;
    std::optional<bool> stackable;
    std::optional<ItemCategory> category;
    std::optional<std::string> serial;
    std::pair<int, bool> expected;
  };
  const Case cases[] = {
      {5LL, true, ItemCategory::jewelry, std::nullopt, {5, true}},
      {5LL, true, ItemCategory::jewelry, " \t\u00A0", {5, true}},  // blank serial is no serial
      {5LL, true, ItemCategory::jewelry, "SN1", {1, false}},
      {5LL, true, ItemCategory::firearms, std::nullopt, {1, false}},
      {5LL, false, std::nullopt, std::nullopt, {1, false}},
      {5LL, std::nullopt, std::nullopt, std::nullopt, {1, false}},
      {0LL, true, std::nullopt, std::nullopt, {1, true}},
      {-3LL, true, std::nullopt, std::nullopt, {1, true}},
      {std::monostate{}, true, std::nullopt, std::nullopt, {1, true}},
      {std::string("abc"), true, std::nullopt, std::nullopt, {1, true}},
      {std::string("2.5"), true, std::nullopt, std::nullopt, {1, true}},
      {2.9, true, std::nullopt, std::nullopt, {2, true}},
      {std::string(" 7 "), true, std::nullopt, std::nullopt, {7, true}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(item_repo::normalize_quantity(c.quantity, c.stackable, c.category, c.serial), c.expected)
        << "case " << i;
  }
}

TEST(HoldTests, TrueOnlyWhileTheDateIsAhead) {
  EXPECT_FALSE(item_repo::item_on_hold(std::optional<Item>()));
  EXPECT_FALSE(item_repo::item_resale_held(std::optional<Item>()));
  Item i;
  EXPECT_FALSE(item_repo::item_on_hold(i));
  i.hold_until = utc_now();
  i.resale_hold_until = utc_now();
  EXPECT_FALSE(item_repo::item_on_hold(i));
  EXPECT_FALSE(item_repo::item_resale_held(i));
  i.hold_until = utc_now() + std::chrono::seconds(1);
  i.resale_hold_until = utc_now() + std::chrono::seconds(1);
  EXPECT_TRUE(item_repo::item_on_hold(i));
  EXPECT_TRUE(item_repo::item_resale_held(std::optional<Item>(i)));
}

class ItemRepo : public ItemsDb {};

TEST_F(ItemRepo, CreateNormalisesAndReturnsTheStoredRow) {
  Item i = item_repo::create_item({.description = "Drill",
                                   .serial_number = "X1",
                                   .weight_grams = Decimal("1.23456"),
                                   .quantity = 3LL,
                                   .is_stackable = true});
  EXPECT_GT(i.id, 0);
  EXPECT_FALSE(i.global_id.empty());
  EXPECT_TRUE(i.acquired_at.has_value());
  EXPECT_EQ(i.quantity, 1);
  EXPECT_FALSE(i.is_stackable);
  EXPECT_EQ(i.status, ItemStatus::available);
  EXPECT_FALSE(i.hold_until || i.resale_hold_until);
  EXPECT_EQ(i.weight_grams->to_plain(), "1.2346");  // the column's scale
}

TEST_F(ItemRepo, ListFiltersByStatusAndLeadsHold) {
  const auto later = utc_now() + std::chrono::hours(24), earlier = utc_now() - std::chrono::hours(1);
  const long long held = item({.description = "held", .hold_until = later}).id;
  const long long lapsed = item({.description = "lapsed", .hold_until = earlier}).id;
  const long long plain = item({.description = "plain"}).id;
  const long long sold_held =
      item({.description = "sold", .status = ItemStatus::sold, .hold_until = later}).id;

  auto ids = [](const std::vector<Item>& items) {
    std::vector<long long> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  };
  using V = std::vector<long long>;
  EXPECT_EQ(ids(item_repo::list_items()), (V{sold_held, plain, lapsed, held}));
  EXPECT_EQ(ids(item_repo::list_items(std::nullopt, "active")), (V{held}));
  EXPECT_EQ(ids(item_repo::list_items(ItemStatus::sold, "active")), V{});
  EXPECT_EQ(ids(item_repo::list_items(std::nullopt, "exclude")), (V{plain, lapsed}));
  EXPECT_EQ(ids(item_repo::list_items(ItemStatus::available, "exclude")), (V{plain, lapsed}));
  EXPECT_EQ(ids(item_repo::list_items(std::nullopt, "Active")).size(), 4u);
  EXPECT_EQ(ids(item_repo::list_items(std::nullopt, "")).size(), 4u);
  EXPECT_EQ(ids(item_repo::list_items_by_status(ItemStatus::sold)), (V{sold_held}));
}

TEST_F(ItemRepo, UpdateStatusCommitsTheCallersSessionAndIgnoresUnknownIds) {
  const long long a = item({.description = "a"}).id;
  const long long b = item({.description = "b"}).id;
  EXPECT_FALSE(item_repo::update_item_status(a + b + 100, ItemStatus::sold).has_value());

  db::Session s;
  s.exec("UPDATE items SET notes = 'pending' WHERE id = $1", b);
  auto updated = item_repo::update_item_status(a, ItemStatus::forfeited, &s);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, ItemStatus::forfeited);
  s.close();
  EXPECT_EQ(reread(b).notes, "pending");
  EXPECT_EQ(item_repo::list_forfeited_items().size(), 1u);
}

TEST_F(ItemRepo, LoanOriginCountsLoansOfAnyStatus) {
  const long long old_pledge = item({.description = "ring"}).id;
  const long long bought = item({.description = "tv"}).id;
  loan_on(old_pledge, db::LoanStatus::redeemed);
  auto ids = item_repo::loan_item_ids();
  EXPECT_TRUE(ids.count(old_pledge));
  EXPECT_FALSE(ids.count(bought));
  EXPECT_TRUE(item_repo::item_has_loan(old_pledge));
  EXPECT_FALSE(item_repo::item_has_loan(bought));
}

TEST_F(ItemRepo, SubcategoriesAreTrimmedDistinctAndFollowTheParentPath) {
  for (const char* v : {" Ring", "Ring ", "Ring", "ring", "", "   "})
    item({.description = "x", .category = ItemCategory::jewelry, .sub_category = v});
  auto top = item_repo::distinct_subcategories();
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"Ring", "ring"}));

  item({.description = "x", .category = ItemCategory::tools, .sub_category = "Saw"});
  item({.description = "x", .category = ItemCategory::jewelry, .sub_category = "Ring",
        .sub_category_2 = "Gold", .sub_category_3 = "14k"});
  item({.description = "x", .category = ItemCategory::jewelry, .sub_category_2 = "Gold",
        .sub_category_3 = "10k"});
  item({.description = "x", .category = ItemCategory::jewelry, .sub_category = "Chain",
        .sub_category_2 = "gold"});

  using V = std::vector<std::string>;
  // Sorted without regard to case; a blank parent is no parent.
  EXPECT_EQ(item_repo::distinct_subcategories(std::nullopt, "  "), (V{"Chain", "Ring", "ring", "Saw"}));
  EXPECT_EQ(item_repo::distinct_subcategories(ItemCategory::tools), (V{"Saw"}));
  EXPECT_EQ(item_repo::distinct_subcategories(std::nullopt, " Ring "), (V{"Gold"}));
  EXPECT_EQ(item_repo::distinct_subcategories(std::nullopt, "Ring", "Gold"), (V{"14k"}));
  EXPECT_EQ(item_repo::distinct_subcategories(std::nullopt, std::nullopt, "Gold"), (V{"10k"}));
}

}  // namespace
}  // namespace corvance
