// halvek txn: the transaction log, newest first.
#include "cli/support.h"
#include "core/enum.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/transaction_repo.h"

namespace corvance::cli {
namespace {

// The first n characters (not bytes) of a text.
std::string first_chars(const std::string& s, std::size_t n) { return unicode::cut(s, n); }

}  // namespace

// Only registers the command: the outer lambda declares the option, and the lambda it returns does
// the query and the printing.
void add_txn_group(CLI::App& app) {
  CLI::App* g = group(app, "txn", "View transaction history.");

  command(g, "list", "List all transactions.", [](Form& f) {
    auto& type = f.optional_text("--type",
                                 "Filter by type (pawn/buy/sale/renewal/redemption/forfeiture)");
    // `type` refers to a value the form holds, not to a local of the outer lambda, so the capture
    // by reference relies on that value still being there when the action runs.
    return [&type] {
      std::optional<db::TransactionType> filter;
      // An empty --type counts as no filter.
      if (type && !type->empty()) {
        filter = enum_from_string<db::TransactionType>(*type);
        // Without this check an unknown name would leave the filter empty, which means every type.
        if (!filter) refuse("Invalid type: " + *type);
      }
      auto rows = transaction_repo::list_transactions(filter);
      if (rows.empty()) return say("No transactions found.");
      say("\n" + std::to_string(rows.size()) + " transaction(s):");
      for (const auto& t : rows) {
        auto c = customer_repo::get_customer_by_id(t.customer_id);
        auto it = item_repo::get_item_by_id(t.item_id);
        // A customer or item that isn't found shows as "?", so its transaction is still listed.
        say("  [" + std::to_string(t.id) + "] " + datetime(t.created_at) + " | " +
            pad(std::string(to_string(t.type)), 12) + " | " +
            pad(c ? c->last_name + ", " + c->first_name : "?", 20) + " | " +
            pad(it ? first_chars(it->description, 30) : "?", 30) + " | $" + money(t.amount));
      }
    };
  });
}

}  // namespace corvance::cli
