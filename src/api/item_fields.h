#pragma once
// The item fields a body carries when it takes a new item into the shop:
// the new-item route and the loan intake (a pledge is always a new item)
// read them alike.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api/validation.h"
#include "core/decimal.h"

namespace corvance::api {

struct ItemFields {
  std::string description;
  std::optional<std::string> category, sub_category, sub_category_2, sub_category_3, brand, model,
      serial_number, condition;
  std::optional<Decimal> weight_grams, purity;
  std::optional<std::string> metal;
  std::optional<Decimal> cost_basis, asking_price;
  std::optional<std::string> shelf_location;

  using Order = std::array<std::string_view, 15>;
  // The order each body lists the fields in; a 422 names its problems in it.
  static constexpr Order kNewItemOrder{
      "description",  "category",     "sub_category", "sub_category_2", "sub_category_3",
      "brand",        "model",        "serial_number", "condition",     "weight_grams",
      "purity",       "metal",        "cost_basis",   "asking_price",   "shelf_location"};
  static constexpr Order kPledgeOrder{
      "description",  "category",      "sub_category", "sub_category_2", "sub_category_3",
      "brand",        "model",         "metal",        "condition",      "serial_number",
      "weight_grams", "purity",        "shelf_location", "cost_basis",   "asking_price"};

  // Reads the fields in `order`. `description` is required; `category`
  // defaults to "other" and `condition` to "good" (a null stays null); the
  // rest are null by default.
  void read_item(Input& in, const Order& order);
};

}  // namespace corvance::api
