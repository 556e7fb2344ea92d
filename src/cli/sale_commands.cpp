// halvek sale: the retail sale of one item already in stock.
#include "cli/support.h"
#include "core/enum.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/transaction_repo.h"

namespace corvance::cli {

void add_sale_group(CLI::App& app) {
  CLI::App* g = group(app, "sale", "Record retail sale transactions.");

  // This outer function runs while the command line is being set up and only declares options; the
  // function it returns makes the sale, after parsing and after the missing answers are asked for.
  command(g, "create", "Record a retail sale - shop sells item to customer.", [](Form& f) {
    auto& customer_id = f.optional_integer(
        "--customer", "Customer ID (omit and pass --walkin for an anonymous cash sale)");
    bool& walkin = f.flag("--walkin", "Anonymous walk-in / cash sale (no customer or ID)");
    long long& item_id = f.integer("--item", "Item ID");
    long long& employee_id = f.integer("--employee", "Employee ID", 1);
    auto& amount_text = f.text("--amount", {"Sale price ($)"});
    auto& notes = f.text("--notes", {"Notes", ""});
    // The captured references name values held by the Form, which the command's callback keeps
    // alive, so they outlast the declaring function.
    return [&] {
      std::optional<db::Customer> c;
      // --walkin is judged first, so --customer is not looked at when both are given. Past this
      // chain c holds a customer, as refuse does not return.
      if (walkin) c = customer_repo::get_or_create_walkin();
      else if (!customer_id) refuse("Provide --customer <id>, or --walkin for an anonymous cash sale.");
      else if (!(c = customer_repo::get_customer_by_id(*customer_id)))
        refuse("No customer found with ID " + std::to_string(*customer_id));
      const std::string item_ref = "Item [" + std::to_string(item_id) + "]";
      auto it = item_repo::get_item_by_id(item_id);
      if (!it) refuse("No item found with ID " + std::to_string(item_id));
      // An item without a status counts as available.
      const db::ItemStatus status = it->status.value_or(db::ItemStatus::available);
      if (status != db::ItemStatus::available && status != db::ItemStatus::forfeited)
        refuse(item_ref + " is not available for sale (status: " + std::string(to_string(status)) + ")");
      if (item_repo::item_on_hold(*it)) {
        // Whole days rounded down plus one, so a part day counts as a day: 2 days 3 hours left
        // gives 3, and 5 hours gives 1. The minimum of 1 covers a hold that runs out between the
        // check and this line.
        const auto left = *it->hold_until - utc_now();
        const long long days = std::max<long long>(
            1, std::chrono::floor<std::chrono::days>(left).count() + 1);
        refuse(item_ref + " is under a LEADS reporting hold for " + std::to_string(days) +
               " more day(s) (until " + date_of(it->hold_until) + ") and cannot be sold yet.");
      }
      const Decimal amount = positive_amount(amount_text);
      const bool has_cost = it->cost_basis && !it->cost_basis->is_zero();
      std::string summary = "\nSale summary:\n  Customer:   [" + std::to_string(c->id) + "] " +
                            c->first_name + " " + c->last_name + "\n  " + item_ref.substr(0, 4) +
                            ":       [" + std::to_string(it->id) + "] " + it->description +
                            "\n  Cost basis: $" + (has_cost ? money(*it->cost_basis) : "-") +
                            "\n  Sale price: $" + money(amount);
      // Measured against cost, hence the guard against a missing or zero cost: cost 40.00 and
      // price 50.00 give 25.0%.
      if (has_cost)
        summary += "\n  Margin:     " +
                   places_even((amount - *it->cost_basis) / *it->cost_basis * Decimal(100), 1) + "%";
      say(summary + "\n");
      // The sale is written only after this returns; a no throws past it.
      confirm("Confirm sale?");
      transaction_repo::SingleLine sale;
      sale.customer_id = c->id;
      sale.item_id = item_id;
      sale.employee_id = employee_id;
      sale.amount = amount;
      if (!notes.empty()) sale.notes = notes;
      db::Transaction t = transaction_repo::create_sale_transaction(sale);
      say("\n✓ Sale [" + std::to_string(t.id) + "] recorded.\n  Item [" + std::to_string(it->id) +
          "] " + it->description + " marked as sold.\n  Sale price: $" + money(t.amount));
    };
  });
}

}  // namespace corvance::cli
