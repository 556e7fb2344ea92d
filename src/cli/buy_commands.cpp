// halvek buy: the shop buys one item outright from a customer.
#include "cli/support.h"
#include "core/enum.h"
#include "db/repository/customer_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/transaction_repo.h"
#include "integrations/kitco/fetcher.h"
#include "integrations/sync/bans.h"

namespace corvance::cli {

// Adds the buy command, which settles every refusal it can before asking for money. The outer
// lambda only declares options and returns the handler; the handler reads them through references
// into storage the form handed out, so that storage must outlive it. The handler checks the
// seller, works out an offer where it can, asks for the amount, shows a summary and writes once at
// the end.
void add_buy_group(CLI::App& app) {
  CLI::App* g = group(app, "buy", "Record outright buy transactions.");

  command(g, "create", "Record an outright buy - shop purchases item from customer.", [](Form& f) {
    long long& customer_id = f.integer("--customer", "Customer ID");
    long long& employee_id = f.integer("--employee", "Employee ID", 1);
    auto& desc = f.text("--desc", {"Item description"});
    auto& category = f.text("--category", kCategoryAsk);
    auto& serial = f.text("--serial", {"Serial number (Enter to skip)", ""});
    auto& condition = f.text("--condition", kConditionAsk);
    auto& weight = f.text("--weight", {"Weight in grams (0 if N/A)", "0"});
    auto& purity = f.text("--purity", {"Purity (0 if N/A)", "0"});
    auto& metal = f.text("--metal", {"Metal (gold/silver/platinum/none)", "none"});
    auto& notes = f.text("--notes", {"Notes", ""});
    return [&] {
      auto c = customer_repo::get_customer_by_id(customer_id);
      // The lines below dereference c without another check, so this relies on refuse not
      // returning.
      if (!c) refuse("No customer found with ID " + std::to_string(customer_id));
      const std::string who = "[" + std::to_string(c->id) + "] " + c->first_name + " " + c->last_name;
      // The counter's own ban rule: this record's flag, another record here
      // on the same ID, another store's ban on the same ID.
      if (auto reason = bans::block_reason(*c)) {
        // The customer's own flag gets a plain wording; a ban found by the ID carries the reason
        // that block_reason gave.
        if (c->is_banned.value_or(false)) refuse("Customer " + who + " is BANNED.");
        refuse("Customer " + who + " can't sell to the shop: " + *reason);
      }
      if (!customer_repo::customer_has_id(&*c))
        refuse("Seller ID required: customer " + who +
               " has no ID type/number on record. Add their ID before recording a buy.");
      // Turns the typed category and condition into the values stored on the item; the summary
      // further down still prints the typed text.
      const auto [cat, cond] = item_kind(category, condition);
      const Decimal w = to_decimal(weight), p = to_decimal(purity);

      std::optional<Decimal> offer;
      // An offer needs a named metal and both figures above 0. With the default weight or purity
      // of "0" the whole pricing step is skipped and the amount is asked for without a suggestion.
      if (metal != "none" && w.sign() > 0 && p.sign() > 0) {
        // Pricing is a convenience: a failure here is printed and the buy goes on, with the clerk
        // naming the amount.
        try {
          std::string lower = metal;
          // The cast to unsigned char matters: std::tolower is undefined for a negative char,
          // which a non-ASCII letter can be. The lowered text is used only in the error message.
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto m = metal_named(metal);
          if (!m) throw std::invalid_argument("'" + lower + "'");
          // Without a stored price there is no offer and no message; the prompt below simply has
          // no default.
          if (auto spot = fetcher::get_latest_spot_price(*m)) {
            offer = fetcher::calculate_buy_price(w, p, spot->price_per_troy_oz);
            // Grams become troy ounces, then pure metal, then dollars: 10 g at purity 0.585 and a
            // spot of $2000 is about 0.3215 oz, 0.1881 oz pure, so $376.16.
            const Decimal melt = w / fetcher::GRAMS_PER_TROY_OZ * p * spot->price_per_troy_oz;
            say("\n  Spot price: $" + places(spot->price_per_troy_oz, 4) + "/troy oz\n  Melt value: $" +
                money(melt) + "\n  Suggested offer (70%): $" + money(*offer));
          }
        } catch (const std::exception& e) {
          // The offer may already be set when a later line throws, so it is dropped to keep a
          // half-finished calculation from becoming the prompt's default.
          offer.reset();
          say(std::string("  Could not calculate spot price: ") + e.what());
        }
      }
      // An offer that comes to 0.00 in cents is not proposed as a default, so a tiny weight leads
      // to the plain prompt.
      const std::string answer = offer && !offer->quantize(2).is_zero()
                                     ? ask_text({"Amount to pay", money(*offer)})
                                     : ask_text({"Amount to pay ($)"});
      const Decimal amount = positive_amount(answer);

      say("\nBuy transaction summary:\n  Customer:   " + who + "\n  Item:       " + desc +
          "\n  Category:   " + category + "\n  Condition:  " + condition + "\n  Amount:     $" +
          money(amount) + "\n");
      // Everything up to here only reads. The result isn't checked, so a declined answer has to
      // leave the handler inside confirm.
      confirm("Confirm purchase?");

      // The item and its buy are one unit of work, with the drawer checked
      // before the item is added: a refused buy leaves no unrecorded item in
      // stock (the server's single-buy path).
      item_repo::NewItem item;
      item.description = desc;
      item.category = cat;
      item.condition = cond;
      // Optional fields stay unset when blank, and weight and purity when 0 or less, so "not
      // given" is never stored as an empty text or a zero.
      if (!serial.empty()) item.serial_number = serial;
      if (w.sign() > 0) item.weight_grams = w;
      if (p.sign() > 0) item.purity = p;
      // The item's cost and the buy's amount come from the same value and must stay equal.
      item.cost_basis = amount;
      transaction_repo::SingleLine buy;
      buy.customer_id = customer_id;
      buy.employee_id = employee_id;
      buy.amount = amount;
      if (!notes.empty()) buy.notes = notes;
      const db::Transaction t = transaction_repo::create_buy_with_item(item, buy);
      say("\n✓ Buy transaction [" + std::to_string(t.id) + "] recorded.\n  Item [" +
          std::to_string(t.item_id) + "] " + desc + " added to inventory.\n  Amount paid: $" +
          money(t.amount));
    };
  });
}

}  // namespace corvance::cli
