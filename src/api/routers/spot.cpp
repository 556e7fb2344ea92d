#include "api/routers/spot.h"

#include <cstdio>
#include <cstdlib>

#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "integrations/kitco/fetcher.h"

namespace corvance::api::routers::spot {

namespace {

// A double rounded to `places` from its exact binary value, half-even.
double round_places(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return std::strtod(buf, nullptr);
}

Response latest_spot_prices(Request&) {
  fetcher::maybe_refresh_if_stale();
  Json out = Json::object();
  for (db::Metal m : enum_members<db::Metal>()) {
    auto row = fetcher::get_latest_spot_price(m);
    Json entry = nullptr;
    if (row) {
      entry = Json::object();
      entry["price"] = row->price_per_troy_oz.to_double();
      entry["fetched_at"] = row->fetched_at ? Json(to_iso(*row->fetched_at)) : Json(nullptr);
    }
    out[std::string(to_string(m))] = entry;
  }
  return json_response(out);
}

Json fetch_result(bool ok, std::string reason, Json prices) {
  Json out = Json::object();
  out["ok"] = ok;
  out["reason"] = std::move(reason);
  out["prices"] = std::move(prices);
  return out;
}

Response fetch_spot(Request&) {
  if (settings_repo::goldapi_key().empty())
    return json_response(fetch_result(
        false, "No GoldAPI key set \xE2\x80\x94 add one in Settings to enable live spot prices.",
        Json::object()));
  const fetcher::Prices fetched = fetcher::fetch_all_spot_prices();
  Json prices = Json::object();
  for (const auto& [name, price] : fetched)
    if (price && !price->is_zero()) prices[name] = price->to_double();
  if (prices.empty())
    return json_response(fetch_result(
        false,
        "Couldn't reach GoldAPI. Check your key and monthly quota (each refresh uses 3 "
        "requests), or a firewall blocking " +
            fetcher::goldapi_host() + ".",
        Json::object()));
  fetcher::store_spot_prices(fetched);
  return json_response(fetch_result(true, "Spot prices updated.", std::move(prices)));
}

Json error_body(std::string message) {
  Json out = Json::object();
  out["error"] = std::move(message);
  return out;
}

Response calc_buy_price(Request& req) {
  Input in(req);
  const double weight = in.query_required<double>("weight_grams");
  const double purity = in.query_required<double>("purity");
  const std::string metal_text = in.query_or<std::string>("metal", "gold");
  const double margin = in.query_or<double>("margin", 0.7);
  in.finish();

  const auto metal = enum_from_string<db::Metal>(unicode::to_lower(metal_text));
  if (!metal) return json_response(error_body("Unknown metal: " + metal_text));
  const auto row = fetcher::get_latest_spot_price(*metal);
  if (!row) return json_response(error_body("No spot price available. Fetch first."));

  const Decimal w = Decimal::from_double(weight), p = Decimal::from_double(purity),
                m = Decimal::from_double(margin);
  const Decimal troy_oz = w / fetcher::GRAMS_PER_TROY_OZ;
  const Decimal melt = troy_oz * p * row->price_per_troy_oz;
  const Decimal offer = melt * m;

  Json out = Json::object();
  out["metal"] = metal_text;
  out["spot_price"] = row->price_per_troy_oz.to_double();
  out["weight_grams"] = weight;
  out["weight_troy_oz"] = round_places(troy_oz.to_double(), 4);
  out["purity"] = purity;
  out["melt_value"] = melt.quantize(2, Rounding::HalfEven).to_double();
  out["margin"] = margin;
  out["offer"] = offer.quantize(2, Rounding::HalfEven).to_double();
  return json_response(out);
}

}  // namespace

Router router() {
  return Router{
      {"GET", "/latest", latest_spot_prices},
      {"POST", "/fetch", fetch_spot},
      {"GET", "/calc", calc_buy_price,
       {.query = {param<double>("weight_grams", true), param<double>("purity", true),
                  param<std::string>("metal"), param<double>("margin")}}},
  };
}

}  // namespace corvance::api::routers::spot
