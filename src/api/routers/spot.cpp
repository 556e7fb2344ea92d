/*
 * Serves stored metal prices, fetches new ones from the price provider on demand, and works out a
 * buy offer from the price stored last. The handlers reach prices through the fetcher and keep no
 * state of their own. Each fills an answer struct, which becomes JSON through that struct's field
 * list. An expected failure, such as a missing key, an unknown metal or an absent price, becomes
 * an ordinary answer with its reason inside rather than an exception.
 */
#include "api/routers/spot.h"

#include "api/answer_values.h"
#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "integrations/kitco/fetcher.h"

namespace corvance::api::routers::spot {

namespace {

// A figure read from a price row or a request, always with a fraction (a
// weight of 10 reads 10.0), as these answers have always shown them.
Decimal with_fraction(const Decimal& x) {
  // A negative exponent means the value already has decimal places, so 12.345 passes through with
  // its digits unchanged.
  if (x.exponent() < 0) return x;
  try {
    // Whole numbers gain one decimal place: 10 becomes 10.0, and 1E+2 becomes 100.0.
    return x.quantize(1);
  } catch (const InvalidOperation&) {
    return x;  // past 28 digits: as it is
  }
}

// Goes through the decimal's text, so that the added fraction is part of what gets parsed.
Json number(const Decimal& x) { return Json::parse(with_fraction(x).to_string()); }

// ---- answers

struct SpotQuote {
  static constexpr std::string_view model_name = "SpotQuote";
  Decimal price{};
  std::optional<std::string> fetched_at{};
  static constexpr auto fields() {
    return std::tuple{field("price", &SpotQuote::price, {.description = "US dollars per troy ounce"}),
                      field("fetched_at", &SpotQuote::fetched_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The newest price of each metal; null for a metal never fetched.
struct SpotLatest {
  static constexpr std::string_view model_name = "SpotLatest";
  std::optional<SpotQuote> gold{}, silver{}, platinum{};
  static constexpr auto fields() {
    using M = SpotLatest;
    return std::tuple{field("gold", &M::gold), field("silver", &M::silver), field("platinum", &M::platinum)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// Success and failure share this shape. A failed fetch sets ok to false, gives the reason and
// leaves prices empty.
struct SpotFetch {
  static constexpr std::string_view model_name = "SpotFetch";
  bool ok = false;
  std::string reason{};
  // Starts as an empty object, so a failed fetch shows {} here instead of null.
  Json prices = Json::object();
  static constexpr auto fields() {
    using M = SpotFetch;
    return std::tuple{field("ok", &M::ok), field("reason", &M::reason),
                      field("prices", &M::prices,
                            {.description = "metal to its new price per troy ounce, for each metal that came back"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The buy offer for a weight of metal at the newest spot price.
struct SpotOffer {
  static constexpr std::string_view model_name = "SpotOffer";
  std::string metal{};
  Decimal spot_price{}, weight_grams{}, weight_troy_oz{}, purity{}, melt_value{}, margin{}, offer{};
  static constexpr auto fields() {
    using M = SpotOffer;
    return std::tuple{field("metal", &M::metal, {.description = "as sent"}),
                      field("spot_price", &M::spot_price), field("weight_grams", &M::weight_grams),
                      field("weight_troy_oz", &M::weight_troy_oz, {.description = "to four places"}),
                      field("purity", &M::purity),
                      field("melt_value", &M::melt_value, {.description = "to the even cent"}),
                      field("margin", &M::margin),
                      field("offer", &M::offer, {.description = "melt value times margin, to the even cent"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// No offer: an unknown metal, or no price yet.
struct SpotRefusal {
  static constexpr std::string_view model_name = "SpotRefusal";
  std::string error{};
  static constexpr auto fields() { return std::tuple{field("error", &SpotRefusal::error)}; }
  static constexpr ModelRules rules{.answer = true};
};


// Weight and purity must be sent. A request with only those two is worked out for gold at a margin
// of 0.7.
struct SpotCalcQuery {
  static constexpr std::string_view model_name = "SpotCalcQuery";
  Decimal weight_grams{}, purity{};
  std::string metal = "gold";
  // Built from text because 0.7 has no exact binary form; a double would carry its error into the
  // offer.
  Decimal margin = Decimal("0.7");
  static constexpr auto fields() {
    using M = SpotCalcQuery;
    return std::tuple{field("weight_grams", &M::weight_grams, required),
                      field("purity", &M::purity, {.required = true, .description = "a fraction: 0.585 is 14k"}),
                      field("metal", &M::metal, {.description = "gold, silver or platinum, any case"}),
                      field("margin", &M::margin, {.description = "the share of the melt value offered"})};
  }
};

Response latest_spot_prices(Request&) {
  // Comes before the reads but runs in the background, so this answer may still show the old
  // prices and a later request the new ones.
  fetcher::maybe_refresh_if_stale();
  SpotLatest out;
  for (db::Metal m : enum_members<db::Metal>()) {
    auto row = fetcher::get_latest_spot_price(m);
    // A metal without a stored row keeps its empty optional and is answered as null.
    if (!row) continue;
    SpotQuote quote{.price = with_fraction(row->price_per_troy_oz),
                    .fetched_at = row->fetched_at ? std::optional(to_iso(*row->fetched_at)) : std::nullopt};
    // Finds the member by name: the fold compares the metal's text with each field name and
    // assigns through the matching member pointer. A metal added to the enum therefore appears
    // only once SpotLatest has a field of exactly that name.
    std::apply([&](const auto&... f) {
      ((f.name == to_string(m) ? void(out.*f.member = quote) : void()), ...);
    }, SpotLatest::fields());
  }
  return json_response(to_json(out));
}

Response fetch_spot(Request&) {
  // Checked first, so without a key nothing is requested and the stored prices stay as they are.
  if (settings_repo::goldapi_key().empty())
    return json_response(to_json(SpotFetch{
        .ok = false, .reason = "No GoldAPI key set \xE2\x80\x94 add one in Settings to enable live spot prices."}));
  const fetcher::Prices fetched = fetcher::fetch_all_spot_prices();
  SpotFetch out{.ok = true, .reason = "Spot prices updated."};
  // A missing or zero price counts as not fetched and is left out. One metal is enough for the
  // fetch to be answered as a success.
  for (const auto& [name, price] : fetched)
    if (price && !price->is_zero()) out.prices[name] = number(*price);
  // Returns before the store call below, so a fetch that brought nothing back leaves the earlier
  // prices in place.
  if (out.prices.empty())
    return json_response(to_json(SpotFetch{
        .ok = false,
        .reason = "Couldn't reach GoldAPI. Check your key and monthly quota (each refresh uses 3 "
                  "requests), or a firewall blocking " +
                  fetcher::goldapi_host() + "."}));
  // The fetched map itself is handed over, including entries the answer left out.
  fetcher::store_spot_prices(fetched);
  return json_response(to_json(out));
}

Json refusal(std::string message) { return to_json(SpotRefusal{.error = std::move(message)}); }

Response calc_buy_price(Request& req) {
  Input in(req);
  const auto q = parse_query<SpotCalcQuery>(in);
  in.finish();

  // Lowercased for the lookup only; both the refusal and the offer repeat the metal as it was
  // sent.
  const auto metal = enum_from_string<db::Metal>(unicode::to_lower(q.metal));
  if (!metal) return json_response(refusal("Unknown metal: " + q.metal));
  const auto row = fetcher::get_latest_spot_price(*metal);
  if (!row) return json_response(refusal("No spot price available. Fetch first."));

  // The chain stays unrounded until the answer is built. Take 100 g at purity 0.585, a price of
  // 2000, a margin of 0.7 and 31.1034768 g to the ounce: the melt value is 3761.637 and the offer
  // 2633.15. Starting from the displayed 3.2151 ounces would give 2633.17 instead.
  const Decimal troy_oz = q.weight_grams / fetcher::GRAMS_PER_TROY_OZ;
  const Decimal melt = troy_oz * q.purity * row->price_per_troy_oz;
  const Decimal offer = melt * q.margin;

  // The offer rounds to the even cent.
  return json_response(to_json(SpotOffer{.metal = q.metal,
                                         .spot_price = with_fraction(row->price_per_troy_oz),
                                         .weight_grams = with_fraction(q.weight_grams),
                                         .weight_troy_oz = troy_oz.quantize(4, Rounding::HalfEven),
                                         .purity = with_fraction(q.purity),
                                         .melt_value = melt.quantize(2, Rounding::HalfEven),
                                         .margin = with_fraction(q.margin),
                                         .offer = offer.quantize(2, Rounding::HalfEven)}));
}

}  // namespace

// The calculator's entry names two answer shapes because a refusal carries a lone error member
// instead of the offer's figures.
Router router() {
  return Router{
      {"GET", "/latest", latest_spot_prices, {.answer = answer<SpotLatest>()},
       "Get the latest metal spot prices"},
      {"POST", "/fetch", fetch_spot, {.answer = answer<SpotFetch>()},
       "Fetch metal spot prices now"},
      {"GET", "/calc", calc_buy_price, {.query = query<SpotCalcQuery>(), .answer = answer_either<SpotOffer, SpotRefusal>()},
       "Calculate a buy offer for metal by weight and purity"},
  };
}

}  // namespace corvance::api::routers::spot
