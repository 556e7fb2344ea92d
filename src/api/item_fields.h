#pragma once
// The item fields of the API: an item's description (db::ItemDescription) as
// a body sends it and an answer shows it, and the cost, price and shelf that
// go with it where an item comes into the shop or is edited. Each field is
// described once here; the models arrange them in their own orders (a 422
// names its problems in that order, and the API description lists them so).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "api/model.h"
#include "core/decimal.h"
#include "core/enum.h"
#include "core/errors.h"
#include "core/text.h"
#include "db/schema.h"

namespace corvance::api {

// Which model carries the description.
enum class ItemForm {
  intake,  // a new item or a pledge: `description` required, null category and condition allowed
  buy,     // a buy ticket's line: as an intake, but the category and condition never null
  edit,    // an edit: every field optional; absent and null both mean "leave as is"
  answer,  // an item answer: every field sent, the choices as stored (no list of values)
};

// How sent text becomes stored values where the bodies differ.
struct DescriptionRules {
  bool keep_blank_serial = false;     // a blank serial number stored as sent, not as null
  bool zero_measure_is_null = false;  // a zero weight or purity stored as null
};

// The description as text: a body's category, condition and metal are
// checked by the route, so that each route answers its own refusals. A
// body's `category` defaults to "other" and its `condition` to "good" (an
// intake's null stays null); the rest are null by default.
template <ItemForm F>
struct ItemDescriptionFields {
  using Text = std::optional<std::string>;
  using Description = std::conditional_t<F == ItemForm::edit, Text, std::string>;
  using Choice = std::conditional_t<F == ItemForm::buy, std::string, Text>;

  Description description{};
  Choice category = initial("other");
  Text sub_category{}, sub_category_2{}, sub_category_3{}, brand{}, model{}, serial_number{};
  Choice condition = initial("good");
  std::optional<Decimal> weight_grams{}, purity{};
  Text metal{};

  // The new-item order (an item's answer lists them so too).
  static constexpr auto item_order() {
    return std::tuple_cat(naming(), serial(), condition_field(), measures(), metal_field());
  }
  // An edit's order.
  static constexpr auto edit_order() {
    return std::tuple_cat(naming(), condition_field(), serial(), measures(), metal_field());
  }
  // The counter's order: a pledge and a buy ticket's line.
  static constexpr auto counter_order() {
    return std::tuple_cat(naming(), metal_field(), condition_field(), serial(), measures());
  }

  // Writes each field sent onto `to` (a row or an intake struct, which
  // splice in db::ItemDescription): blank text and a metal of "none" as null.
  // The description, category and condition are the route's to check and set.
  template <class To>
  void apply(To& to, DescriptionRules rules = {}) const {
    auto blank_to_null = [](const Text& sent, Text& stored) {
      if (sent) stored = text::empty_to_null(sent);
    };
    auto measure = [&](const std::optional<Decimal>& sent, std::optional<Decimal>& stored) {
      if (sent) stored = rules.zero_measure_is_null && sent->is_zero() ? std::nullopt : sent;
    };
    blank_to_null(sub_category, to.sub_category);
    blank_to_null(sub_category_2, to.sub_category_2);
    blank_to_null(sub_category_3, to.sub_category_3);
    blank_to_null(brand, to.brand);
    blank_to_null(model, to.model);
    if (rules.keep_blank_serial) {
      if (serial_number) to.serial_number = serial_number;
    } else {
      blank_to_null(serial_number, to.serial_number);
    }
    measure(weight_grams, to.weight_grams);
    measure(purity, to.purity);
    if (metal) to.metal = metal->empty() || *metal == "none" ? std::nullopt : metal;
  }

 private:
  static Choice initial(const char* value) {
    if constexpr (F == ItemForm::edit || F == ItemForm::answer) return Choice{};
    else return Choice(value);
  }
  // A body lists the values a choice takes; an answer shows what is stored.
  static constexpr FieldRules choice(std::span<const std::string_view> values) {
    if constexpr (F == ItemForm::answer) return {};
    else return {.values = values};
  }

  using M = ItemDescriptionFields;
  static constexpr auto naming() {
    constexpr bool must_send = F == ItemForm::intake || F == ItemForm::buy;
    constexpr FieldRules description_rules = must_send ? required : FieldRules{};
    return std::tuple{
        field("description", &M::description, description_rules),
        field("category", &M::category, choice(EnumInfo<db::ItemCategory>::names)),
        field("sub_category", &M::sub_category),
        field("sub_category_2", &M::sub_category_2),
        field("sub_category_3", &M::sub_category_3),
        field("brand", &M::brand),
        field("model", &M::model)};
  }
  static constexpr auto serial() { return std::tuple{field("serial_number", &M::serial_number)}; }
  static constexpr auto condition_field() {
    return std::tuple{
        field("condition", &M::condition, choice(EnumInfo<db::ItemCondition>::names))};
  }
  static constexpr auto measures() {
    return std::tuple{field("weight_grams", &M::weight_grams), field("purity", &M::purity)};
  }
  static constexpr auto metal_field() {
    return std::tuple{field("metal", &M::metal, choice(EnumInfo<db::Metal>::names))};
  }
};

// The description with the item's cost, asking price and shelf: what the
// new-item route, the loan intake and an edit take.
template <ItemForm F>
struct ItemFieldsOf : ItemDescriptionFields<F> {
  std::optional<Decimal> cost_basis, asking_price;
  std::optional<std::string> shelf_location;

  static constexpr auto new_item_fields() {
    return std::tuple_cat(D::item_order(), prices(), shelf());
  }
  static constexpr auto pledge_fields() {
    return std::tuple_cat(D::counter_order(), shelf(), prices());
  }
  static constexpr auto edit_fields() { return std::tuple_cat(D::edit_order(), prices(), shelf()); }

 private:
  using D = ItemDescriptionFields<F>;
  using M = ItemFieldsOf;
  static constexpr auto prices() {
    return std::tuple{field("cost_basis", &M::cost_basis), field("asking_price", &M::asking_price)};
  }
  static constexpr auto shelf() { return std::tuple{field("shelf_location", &M::shelf_location)}; }
};

using ItemFields = ItemFieldsOf<ItemForm::intake>;

// A sent category or condition by its exact member name; a refusal names the
// value as sent ("None" for null).
template <class E>
E by_name(const std::optional<std::string>& value, const char* what) {
  if (value)
    if (auto e = enum_from_string<E>(*value)) return *e;
  throw DomainError(std::string("Invalid ") + what + ": " + (value ? *value : "None"));
}
// The same where null or blank means none.
template <class E>
std::optional<E> by_name_or_none(const std::optional<std::string>& value, const char* what) {
  if (!value || value->empty()) return std::nullopt;
  return by_name<E>(value, what);
}

// A sent amount or measure: absent or zero reads as none.
inline std::optional<Decimal> zero_to_null(const std::optional<Decimal>& d) {
  if (!d || d->is_zero()) return std::nullopt;
  return d;
}

}  // namespace corvance::api
