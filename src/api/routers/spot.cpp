#include "api/routers/spot.h"

#include "api/json.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "integrations/kitco/fetcher.h"

namespace corvance::api::routers::spot {

namespace {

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
  const Decimal w = in.query_required<Decimal>("weight_grams");
  const Decimal p = in.query_required<Decimal>("purity");
  const std::string metal_text = in.query_or<std::string>("metal", "gold");
  const Decimal m = in.query_or<Decimal>("margin", Decimal("0.7"));
  in.finish();

  const auto metal = enum_from_string<db::Metal>(unicode::to_lower(metal_text));
  if (!metal) return json_response(error_body("Unknown metal: " + metal_text));
  const auto row = fetcher::get_latest_spot_price(*metal);
  if (!row) return json_response(error_body("No spot price available. Fetch first."));

  const Decimal troy_oz = w / fetcher::GRAMS_PER_TROY_OZ;
  const Decimal melt = troy_oz * p * row->price_per_troy_oz;
  const Decimal offer = melt * m;

  Json out = Json::object();
  out["metal"] = metal_text;
  out["spot_price"] = row->price_per_troy_oz.to_double();
  out["weight_grams"] = w.to_double();
  out["weight_troy_oz"] = troy_oz.quantize(4, Rounding::HalfEven).to_double();
  out["purity"] = p.to_double();
  // The offer rounds to the even cent; sent as the exact cents.
  out["melt_value"] = melt.quantize(2, Rounding::HalfEven).to_double();
  out["margin"] = m.to_double();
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
