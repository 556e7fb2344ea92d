// halvek loan: open, renew, redeem and forfeit pawn loans; list and history.
#include "cli/support.h"
#include "core/enum.h"
#include "core/errors.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/loan_repo.h"
#include "integrations/sync/bans.h"

namespace corvance::cli {
namespace {

// The bracketed form used for IDs in messages: 12 becomes "[12]".
std::string id_text(long long id) { return "[" + std::to_string(id) + "]"; }

// Runs `step`; a business rule's refusal ends the command with its message.
template <class F>
void refuse_domain(F&& step) {
  // Only DomainError becomes a refusal; other exceptions pass through, so a real failure isn't
  // shown as a business rule. The step's result is dropped, so a caller that needs one assigns it
  // from inside the lambda.
  try {
    step();
  } catch (const DomainError& e) {
    refuse(e.what());
  }
}

// Returns a copy of the loan as it stands now, or ends the command. The copy doesn't follow later
// writes, so the handlers use it for the summary and leave the final decision to the repository
// call.
db::Loan loan_or_refuse(long long id) {
  auto loan = loan_repo::get_loan_by_id(id);
  if (!loan) refuse("No loan found with ID " + std::to_string(id));
  return *loan;
}

}  // namespace

// Adds the loan commands. Those that change a loan share one shape: read the records, print a
// summary, ask for confirmation, then make a single repository call that may still refuse. The
// loan can change while the prompt waits, so that call's result is tested even though the loan was
// just read. The listing commands only read.
void add_loan_group(CLI::App& app) {
  CLI::App* g = group(app, "loan", "Manage pawn loans.");

  command(g, "forfeit", "Forfeit a loan - item becomes shop property.", [](Form& f) {
    long long& id = f.argument("loan_id");
    return [&id] {
      db::Loan loan = loan_or_refuse(id);
      say("\nForfeiting loan " + id_text(loan.id) + ":\n  Principal:  $" + money(loan.principal) +
          "\n  Due date:   " + date_of(loan.due_at) + "\n  Item ID:    " +
          std::to_string(loan.item_id) +
          "\n  Item will become shop inventory and flagged for eBay listing.\n");
      // Nothing has been written yet. The answer isn't returned here, so declining has to leave
      // the handler inside confirm.
      confirm("Confirm forfeiture?");
      // The loan's state isn't tested beforehand; a false result is how a loan that can't be
      // forfeited shows itself.
      if (!loan_repo::forfeit_loan(id)) refuse("Loan cannot be forfeited");
      say("✓ Loan " + id_text(loan.id) + " forfeited. Item " + id_text(loan.item_id) +
          " moved to forfeited inventory.");
    };
  });

  command(g, "history", "Show the full event history for a loan.", [](Form& f) {
    long long& id = f.argument("loan_id");
    return [&id] {
      auto events = loan_repo::get_loan_history(id);
      // An unknown loan and a loan without events look the same here, and the message covers both.
      if (events.empty()) refuse("No history found for loan " + std::to_string(id));
      say("\nHistory for loan " + id_text(id) + ":");
      for (const auto& e : events) {
        // An event without money, or with a zero amount, leaves the column blank; padding it below
        // keeps the notes lined up.
        std::string amount =
            e.amount && !e.amount->is_zero() ? "$" + money(*e.amount) : std::string();
        say("  " + datetime(e.occurred_at) + " | " + pad(std::string(to_string(e.event_type)), 12) +
            " | " + pad(amount, 10) + " | " + e.notes.value_or(""));
      }
    };
  });

  command(g, "list", "List all open and renewed loans.", [](Form&) {
    return [] {
      auto loans = loan_repo::list_open_loans();
      if (loans.empty()) return say("No open loans.");
      say("\n" + std::to_string(loans.size()) + " open loan(s):");
      // Taken once, before the loop, so every row is judged against the same moment.
      const Timestamp now = utc_now();
      // The mark needs a due time strictly before now. The comparison uses the full timestamp
      // while the line prints only the date, so a loan due earlier today is already marked.
      for (const auto& l : loans)
        say("  " + id_text(l.id) + " Customer " + std::to_string(l.customer_id) + " | Item " +
            std::to_string(l.item_id) + " | $" + money(l.principal) + " | Due " + date_of(l.due_at) +
            (l.due_at < now ? " *** OVERDUE ***" : ""));
    };
  });

  command(g, "open", "Open a new pawn loan.", [](Form& f) {
    long long& customer_id = f.integer("--customer", "Customer ID");
    long long& item_id = f.integer("--item", "Item ID");
    auto& principal = f.text("--principal", {"Loan amount ($)"});
    auto& storage_fee = f.text("--storage-fee", {"Storage fee (default $1.00)", "1.00"});
    auto& usage_fee = f.text("--usage-fee", {"Usage fee (default $0.00)", "0.00"});
    return [&] {
      auto c = customer_repo::get_customer_by_id(customer_id);
      if (!c) refuse("No customer found with ID " + std::to_string(customer_id));
      // The counter's own ban rule: this record's flag, another record here
      // on the same ID, another store's ban on the same ID.
      if (auto reason = bans::block_reason(*c)) {
        const std::string who = id_text(c->id) + " " + c->first_name + " " + c->last_name;
        // The customer's own flag has its own wording; other bans print the reason block_reason
        // gave.
        if (c->is_banned.value_or(false)) refuse("Customer " + who + " is BANNED. Cannot open loan.");
        refuse("Customer " + who + " can't pawn here: " + *reason + " Cannot open loan.");
      }
      auto it = item_repo::get_item_by_id(item_id);
      if (!it) refuse("No item found with ID " + std::to_string(item_id));
      // The three amounts are brought to cents before they are checked, shown or stored, so the
      // figures the clerk confirms are the ones passed to the opening.
      const Decimal amount = in_cents(principal);
      // For the summary only: it isn't among the opening's arguments. At the 3% named below, a
      // principal of $200 shows $6.00 a month.
      const Decimal interest = loan_repo::calculate_interest(amount);
      const Decimal storage = in_cents(storage_fee);
      const Decimal usage = in_cents(usage_fee);
      // The opening's own refusals, asked before the confirmation; the
      // opening asks them again with the item locked.
      refuse_domain([&] {
        loan_repo::check_opening_terms(amount, storage, true);
        loan_repo::check_pledgeable(*it);
      });
      say("\nOpening loan:\n  Customer:    " + id_text(c->id) + " " + c->first_name + " " +
          c->last_name + "\n  Item:        " + id_text(it->id) + " " + it->description +
          "\n  Principal:   $" + money(amount) + "\n  Interest:    $" + money(interest) +
          "/month (Michigan 3%)\n  Storage fee: $" + money(storage) +
          "/month\n  Due in 30 days\n");
      confirm("Confirm?");
      // Carries the checked amounts and the two IDs; interest and due date aren't passed.
      loan_repo::LoanOpenArgs args;
      args.customer_id = customer_id;
      args.item_id = item_id;
      args.principal = amount;
      args.storage_fee = storage;
      args.usage_fee = usage;
      // Declared outside the lambda because refuse_domain returns nothing; the step fills it in
      // for the message below.
      db::Loan loan;
      // A rule can refuse here even after passing above, for example when the item was pledged
      // elsewhere during the prompt. The refusal then ends the command before the success line.
      refuse_domain([&] { loan = loan_repo::open_loan(args); });
      // The due date comes from the opened loan, not from the "30 days" text in the summary.
      say("✓ Loan " + id_text(loan.id) + " opened. Due: " + date_of(loan.due_at));
    };
  });

  command(g, "overdue", "List all overdue loans.", [](Form&) {
    return [] {
      // Which loans count as overdue is decided by the repository; unlike list, no clock is
      // compared here.
      auto loans = loan_repo::list_overdue_loans();
      if (loans.empty()) return say("No overdue loans.");
      say("\n" + std::to_string(loans.size()) + " overdue loan(s):");
      for (const auto& l : loans)
        say("  " + id_text(l.id) + " Customer " + std::to_string(l.customer_id) + " | Item " +
            std::to_string(l.item_id) + " | $" + money(l.principal) + " | Was due " +
            date_of(l.due_at));
    };
  });

  command(g, "redeem", "Redeem a loan - customer pays in full and retrieves item.", [](Form& f) {
    long long& id = f.argument("loan_id");
    return [&id] {
      db::Loan loan = loan_or_refuse(id);
      // The total comes from the repository, not from adding up the lines printed below. If a new
      // charge joins the total, it needs its own line here or the summary won't add up.
      const Decimal total = loan_repo::calculate_redemption_amount(loan);
      // Fees that were never set print as 0.00, so the two fee lines are there for every loan.
      say("\nRedeeming loan " + id_text(loan.id) + ":\n  Principal:   $" + money(loan.principal) +
          "\n  Interest:    $" + money(loan_repo::calculate_interest(loan.principal)) +
          "\n  Storage fee: $" + money(loan.storage_fee.value_or(Decimal(0))) +
          "\n  Usage fee:   $" + money(loan.usage_fee.value_or(Decimal(0))) +
          "\n  TOTAL DUE:   $" + money(total) + "\n");
      confirm("Confirm payment received?");
      // The confirmation is about money already received, so it comes before the write. A false
      // result means the loan wasn't redeemed, and the success line is skipped.
      if (!loan_repo::redeem_loan(id)) refuse("Loan cannot be redeemed");
      say("✓ Loan " + id_text(loan.id) + " redeemed. Item returned to customer.");
    };
  });

  command(g, "renew", "Renew an open loan for another 30 days.", [](Form& f) {
    long long& id = f.argument("loan_id");
    return [&id] {
      db::Loan loan = loan_or_refuse(id);
      // The new date is described as counted from the present due date, not from today: a loan due
      // on the 1st and renewed on the 11th is shown as 30 days from the 1st.
      say("\nRenewing loan " + id_text(loan.id) + ":\n  Principal:   $" + money(loan.principal) +
          "\n  Interest due: $" + money(loan_repo::calculate_interest(loan.principal)) +
          "\n  New due date: 30 days from " + date_of(loan.due_at) + "\n");
      confirm("Confirm?");
      auto renewed = loan_repo::renew_loan(id);
      // An empty result is the refusal; past it, renewed can be dereferenced.
      if (!renewed) refuse("Loan cannot be renewed");
      // Uses the returned loan, since the copy read at the start still holds the old due date.
      say("✓ Loan " + id_text(renewed->id) + " renewed. New due date: " + date_of(renewed->due_at));
    };
  });
}

}  // namespace corvance::cli
