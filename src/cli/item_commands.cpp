// halvek item: take an item into inventory, show one, list by status.
#include "cli/support.h"
#include "core/enum.h"
#include "db/repository/item_repo.h"

namespace corvance::cli {
namespace {

// A weight or purity of 0 or less means "not given".
std::optional<Decimal> positive(const std::string& text) {
  // The text is parsed first and judged by sign, so "0", "0.00" and "-2" all give no value while
  // "0.585" is kept.
  Decimal d = to_decimal(text);
  return d.sign() > 0 ? std::optional<Decimal>(d) : std::nullopt;
}

// Absent and zero both print as "-"; otherwise every place of the column.
std::string amount_or_dash(const std::optional<Decimal>& d, int n) {
  // With n = 4 a weight of 12.5 prints as "12.5000". The zero test comes second because it needs a
  // value to look at.
  return d && !d->is_zero() ? places(*d, n) : "-";
}

}  // namespace

// Adds the inventory commands. Create turns typed text into a NewItem and writes it at once,
// without a confirmation; get and list only read. Category, condition and status are typed as
// words and have to match a known value before the repository is called.
void add_item_group(CLI::App& app) {
  CLI::App* g = group(app, "item", "Manage inventory items.");

  command(g, "create", "Create a new item record.", [](Form& f) {
    auto& desc = f.text("--desc", {"Description"});
    auto& category = f.text("--category", kCategoryAsk);
    auto& serial = f.text("--serial", {"Serial number", "", false});
    auto& condition = f.text("--condition", kConditionAsk);
    auto& weight = f.text("--weight", {"Weight in grams (0 if N/A)", "0"});
    auto& purity = f.text("--purity", {"Purity (e.g. 0.585 for 14k, 0 if N/A)", "0"});
    auto& cost = f.text("--cost", {"Cost basis (what we paid)", "0.00"});
    auto& price = f.text("--price", {"Asking price", "0.00"});
    return [&] {
      // Done before the record is filled, so an unknown category or condition stops the command
      // with nothing written.
      const auto [cat, cond] = item_kind(category, condition);
      item_repo::NewItem ni;
      ni.description = desc;
      ni.category = cat;
      ni.condition = cond;
      // A blank serial stays unset instead of being stored as an empty text.
      if (!serial.empty()) ni.serial_number = serial;
      // Weight and purity go through positive, so their default "0" is stored as absent.
      ni.weight_grams = positive(weight);
      ni.purity = positive(purity);
      // Unlike weight and purity, the two money fields keep a zero: accepting "0.00" records a
      // cost or price of 0. The get command later shows such a zero as "-".
      ni.cost_basis = to_decimal(cost);
      ni.asking_price = to_decimal(price);
      db::Item it = item_repo::create_item(ni);
      // A record that comes back without a status is described as available, here and in get.
      say("\n✓ Item created: [" + std::to_string(it.id) + "] " + it.description +
          " | Status: " + std::string(to_string(it.status.value_or(db::ItemStatus::available))));
    };
  });

  command(g, "get", "Get an item by ID.", [](Form& f) {
    long long& id = f.argument("item_id");
    return [&id] {
      auto it = item_repo::get_item_by_id(id);
      if (!it) refuse("No item found with ID " + std::to_string(id));
      // The units are printed around the value whether or not there is one, so an item without a
      // weight shows "- g" and one without a cost shows "$-".
      say("\nID:          " + std::to_string(it->id) + "\nDescription: " + it->description +
          "\nCategory:    " + (it->category ? std::string(to_string(*it->category)) : "-") +
          "\nSerial:      " + or_dash(it->serial_number) +
          "\nCondition:   " + (it->condition ? std::string(to_string(*it->condition)) : "-") +
          "\nWeight:      " + amount_or_dash(it->weight_grams, 4) + " g" +
          "\nPurity:      " + amount_or_dash(it->purity, 4) +
          "\nCost basis:  $" + amount_or_dash(it->cost_basis, 2) +
          "\nAsking:      $" + amount_or_dash(it->asking_price, 2) +
          "\nStatus:      " + std::string(to_string(it->status.value_or(db::ItemStatus::available))) +
          "\nAcquired:    " + datetime(it->acquired_at) + "\n");
    };
  });

  command(g, "list", "List items by status (default: available).", [](Form& f) {
    // A plain option with a fallback: leaving it out lists the available items.
    auto& status = f.plain("--status", "available", "Filter by status");
    return [&status] {
      // The word is checked first, so a misspelt status is refused instead of looking like an
      // empty shelf.
      auto st = enum_from_string<db::ItemStatus>(status);
      if (!st) refuse("Invalid status: " + status);
      auto items = item_repo::list_items_by_status(*st);
      if (items.empty()) return say("No items with status '" + status + "'.");
      // Repeats the status as it was typed, which the parse above has shown to be a known one.
      say("\n" + std::to_string(items.size()) + " item(s) [" + status + "]:");
      for (const auto& it : items)
        say("  [" + std::to_string(it.id) + "] " + it.description + " | " +
            (it.category ? std::string(to_string(*it.category)) : "-") + " | $" +
            amount_or_dash(it.asking_price, 2));
    };
  });
}

}  // namespace corvance::cli
