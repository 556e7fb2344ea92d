#pragma once
// The item fields a body carries when it takes a new item into the shop:
// the new-item route and the loan intake (a pledge is always a new item)
// read them alike, each body listing them in its own order (a 422 names its
// problems in that order).
#include <optional>
#include <string>
#include <tuple>

#include "api/model.h"
#include "core/decimal.h"
#include "db/schema.h"

namespace corvance::api {

// `description` is required; `category` defaults to "other" and `condition`
// to "good" (a null stays null); the rest are null by default.
struct ItemFields {
  std::string description;
  std::optional<std::string> category = "other", sub_category, sub_category_2, sub_category_3,
                             brand, model, serial_number, condition = "good";
  std::optional<Decimal> weight_grams, purity;
  std::optional<std::string> metal;
  std::optional<Decimal> cost_basis, asking_price;
  std::optional<std::string> shelf_location;

  static constexpr auto new_item_fields() {
    using M = ItemFields;
    return std::tuple{field("description", &M::description, required),
                      field("category", &M::category, {.values = EnumInfo<db::ItemCategory>::names}),
                      field("sub_category", &M::sub_category),
                      field("sub_category_2", &M::sub_category_2),
                      field("sub_category_3", &M::sub_category_3),
                      field("brand", &M::brand),
                      field("model", &M::model),
                      field("serial_number", &M::serial_number),
                      field("condition", &M::condition, {.values = EnumInfo<db::ItemCondition>::names}),
                      field("weight_grams", &M::weight_grams),
                      field("purity", &M::purity),
                      field("metal", &M::metal, {.values = EnumInfo<db::Metal>::names}),
                      field("cost_basis", &M::cost_basis),
                      field("asking_price", &M::asking_price),
                      field("shelf_location", &M::shelf_location)};
  }
  static constexpr auto pledge_fields() {
    using M = ItemFields;
    return std::tuple{field("description", &M::description, required),
                      field("category", &M::category, {.values = EnumInfo<db::ItemCategory>::names}),
                      field("sub_category", &M::sub_category),
                      field("sub_category_2", &M::sub_category_2),
                      field("sub_category_3", &M::sub_category_3),
                      field("brand", &M::brand),
                      field("model", &M::model),
                      field("metal", &M::metal, {.values = EnumInfo<db::Metal>::names}),
                      field("condition", &M::condition, {.values = EnumInfo<db::ItemCondition>::names}),
                      field("serial_number", &M::serial_number),
                      field("weight_grams", &M::weight_grams),
                      field("purity", &M::purity),
                      field("shelf_location", &M::shelf_location),
                      field("cost_basis", &M::cost_basis),
                      field("asking_price", &M::asking_price)};
  }
};

}  // namespace corvance::api
