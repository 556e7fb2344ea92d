/*
 * Fills an intake's item fields from a request body, one field for each name in the order the
 * caller passes, so bodies that list the fields differently share one reader.
 */
#include "api/item_fields.h"

namespace corvance::api {

// A name that matches no branch is passed over without an error, and a field whose name is not in
// `order` keeps its initial value, so a new field needs a branch here as well as a place in the
// order.
void ItemFields::read_item(Input& in, const Order& order) {
  for (std::string_view name : order) {
    if (name == "description") description = in.required<std::string>(name);
    else if (name == "category") category = defaulted_nullable<std::string>(in, name, "other");
    else if (name == "sub_category") sub_category = in.optional<std::string>(name);
    else if (name == "sub_category_2") sub_category_2 = in.optional<std::string>(name);
    else if (name == "sub_category_3") sub_category_3 = in.optional<std::string>(name);
    else if (name == "brand") brand = in.optional<std::string>(name);
    else if (name == "model") model = in.optional<std::string>(name);
    else if (name == "serial_number") serial_number = in.optional<std::string>(name);
    else if (name == "condition") condition = defaulted_nullable<std::string>(in, name, "good");
    else if (name == "weight_grams") weight_grams = in.optional<Decimal>(name);
    else if (name == "purity") purity = in.optional<Decimal>(name);
    else if (name == "metal") metal = in.optional<std::string>(name);
    else if (name == "cost_basis") cost_basis = in.optional<Decimal>(name);
    else if (name == "asking_price") asking_price = in.optional<Decimal>(name);
    else if (name == "shelf_location") shelf_location = in.optional<std::string>(name);
  }
}

}  // namespace corvance::api
