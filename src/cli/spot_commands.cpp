// halvek spot: precious-metal spot prices (from GoldAPI, the source the
// server uses) and buy offers.
#include <cstdio>

#include "cli/support.h"
#include "core/enum.h"
#include "integrations/kitco/fetcher.h"

namespace corvance::cli {
namespace {

// Lowers every letter before raising the first, so "GOLD" and "gold" both print as "Gold". The
// casts to unsigned char are needed because tolower and toupper are undefined for negative char
// values.
std::string capitalized(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// A percentage in floating point, to `n` places (ties to even on the
// double's exact value, as printf rounds).
std::string percent(const Decimal& d, int n) {
  char buf[64];
  // Takes a fraction: 0.585 with one place prints as 58.5.
  std::snprintf(buf, sizeof buf, "%.*f", n, d.to_double() * 100);
  return buf;
}

}  // namespace

// Only the text is lowered, so a match relies on the enum's names being in lower case; an unknown
// name gives none and leaves the refusal to the caller.
std::optional<db::Metal> metal_named(const std::string& text) {
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return enum_from_string<db::Metal>(lower);
}

void add_spot_group(CLI::App& app) {
  CLI::App* g = group(app, "spot", "Spot price fetching and buy price calculation.");

  command(g, "calc", "Calculate a buy offer for a precious metal item.", [](Form& f) {
    auto& weight = f.text("--weight", {"Weight in grams"});
    auto& purity = f.text("--purity", {"Purity (e.g. 0.585 for 14k, 0.925 for sterling)"});
    auto& margin = f.text("--margin", {"Offer margin (default 0.70 = 70% of melt value)", "0.70"});
    auto& metal = f.text("--metal", {"Metal (gold/silver/platinum)", "gold"});
    return [&] {
      auto m = metal_named(metal);
      if (!m) refuse("Invalid metal: " + metal);
      auto spot = fetcher::get_latest_spot_price(*m);
      if (!spot) refuse("No spot price for " + metal + ". Run 'halvek spot fetch' first.");
      // Parsed only here, after the metal and its price are known; a text that is not a number
      // throws from to_decimal and ends the command.
      const Decimal w = to_decimal(weight), p = to_decimal(purity), mg = to_decimal(margin);
      // No step is rounded to cents before printing. One troy ounce at purity 0.585 and a spot
      // price of 2000 has a melt value of 1170.00, and a margin of 0.70 offers 819.00.
      const Decimal oz = w / fetcher::GRAMS_PER_TROY_OZ;
      const Decimal melt = oz * p * spot->price_per_troy_oz;
      const Decimal offer = melt * mg;
      say("\nBuy price calculation:\n  Metal:       " + capitalized(metal) +
          "\n  Spot price:  $" + places(spot->price_per_troy_oz, 4) + "/troy oz" +
          "\n  Weight:      " + w.to_plain() + "g (" + places_even(oz, 4) + " troy oz)" +
          "\n  Purity:      " + p.to_plain() + " (" + percent(p, 1) + "%)" +
          "\n  Melt value:  $" + money(melt) + "\n  Margin:      " + percent(mg, 0) + "%" +
          "\n  OFFER:       $" + money(offer) + "\n");
    };
  });

  command(g, "fetch", "Fetch current gold, silver, and platinum spot prices from GoldAPI.",
          [](Form&) {
            return [] {
              say("Fetching spot prices from GoldAPI (" + fetcher::goldapi_host() + ")...");
              const fetcher::Prices prices = fetcher::fetch_all_spot_prices();
              bool any = false;
              // One price is enough to go on; a run in which none came back is refused before
              // store_spot_prices is called.
              for (const auto& [name, price] : prices) any = any || price.has_value();
              if (!any) refuse("✗ Failed to fetch spot prices. Check your internet connection.");
              for (const auto& [name, price] : prices)
                say("  " + capitalized(name) + ": " +
                    (price ? "$" + places(*price, 4) + "/troy oz" : std::string("fetch failed")));
              // Takes the whole set, failed metals included; the count printed is the size of what
              // this call returns, not the number fetched.
              auto stored = fetcher::store_spot_prices(prices);
              say("\n✓ " + std::to_string(stored.size()) + " spot price(s) saved to database.");
            };
          });

  command(g, "latest", "Show the latest stored spot prices.", [](Form&) {
    return [] {
      say("\nLatest spot prices:");
      // Goes through the enum rather than the stored rows, so a metal with no price yet still gets
      // a line instead of ending the command.
      for (db::Metal m : enum_members<db::Metal>()) {
        const std::string name = capitalized(std::string(to_string(m)));
        auto p = fetcher::get_latest_spot_price(m);
        say(p ? "  " + name + ": $" + places(p->price_per_troy_oz, 4) + "/troy oz (fetched " +
                    datetime(p->fetched_at) + ")"
              : "  " + name + ": no data — run 'halvek spot fetch' first");
      }
    };
  });
}

}  // namespace corvance::cli
