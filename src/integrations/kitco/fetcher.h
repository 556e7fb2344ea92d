#pragma once
// Precious-metal spot prices from GoldAPI: fetch, keep every fetched price
// as history in spot_prices, answer the newest per metal, and refresh in
// the background when the stored prices are stale (at most one attempt an
// hour per process). Also the shop's buy-offer formula.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "db/schema.h"

namespace corvance::fetcher {

// The longest price answer read: a record of a few hundred bytes, with
// generous room.
inline constexpr std::size_t kMostReplyBytes = 64u << 10;

// GoldAPI's address; GOLDAPI_BASE in the environment points it elsewhere
// (a test fake, a proxy).
inline constexpr const char* GOLDAPI_BASE = "https://www.goldapi.io/api";
std::string goldapi_base();
// The host of goldapi_base(), for messages that tell the user what to unblock.
std::string goldapi_host();

// Metal name -> GoldAPI symbol, in the order gold, silver, platinum.
inline constexpr std::pair<std::string_view, std::string_view> METAL_SYMBOLS[] = {
    {"gold", "XAU"}, {"silver", "XAG"}, {"platinum", "XPT"}};

inline constexpr double RETRY_COOLDOWN_SECONDS = 3600;

// Metal name -> price or none, in the order the entries were put in.
using Prices = std::vector<std::pair<std::string, std::optional<Decimal>>>;

// US dollars per troy ounce to 4 places (half-even), or none when no key is
// set or GoldAPI gave no usable price (a failure prints one line). Throws
// std::invalid_argument "Unknown metal: <name>" for a name not in
// METAL_SYMBOLS (any letter case is accepted).
std::optional<Decimal> fetch_spot_price(std::string_view metal);
// All three metals, one call after another.
Prices fetch_all_spot_prices();
// Adds a row per present price and commits (the caller's session too, even
// when nothing was added). Throws std::out_of_range for an unknown name,
// before anything is committed.
std::vector<db::SpotPrice> store_spot_prices(const Prices& prices, db::Session* db = nullptr);
// The metal's newest row.
std::optional<db::SpotPrice> get_latest_spot_price(db::Metal metal, db::Session* db = nullptr);
// Fetches and stores now; false when no key is set or nothing came back.
bool refresh_spot_prices(db::Session* db = nullptr);
// Starts a background refresh when a key is set, the newest stored price is
// at least spot_max_age_hours old (or there is none) and the last attempt is
// an hour ago or more. Never waits for GoldAPI.
void maybe_refresh_if_stale(db::Session* db = nullptr);

// Hours since the newest stored price of any metal; none when there is none.
std::optional<double> _newest_price_age_hours(db::Session& db);
// The background refresh: refresh_spot_prices, every error printed.
void _safe_refresh();

// Wall-clock seconds of the last background attempt (0 at start-up).
double _last_attempt_ts();
void set_last_attempt_ts(double seconds);
// How a background refresh is started; by default a detached thread running
// _safe_refresh. Tests put a recorder here. An empty function restores it.
void set_refresh_starter(std::function<void()> starter);

// ---- buy offers

// Grams in one troy ounce.
inline const Decimal GRAMS_PER_TROY_OZ = Decimal("31.1035");
// weight / 31.1035 x purity x spot x margin, to the cent half-even.
Decimal calculate_buy_price(const Decimal& weight_grams, const Decimal& purity,
                            const Decimal& spot_price_per_troy_oz,
                            const Decimal& margin = Decimal("0.70"));

}  // namespace corvance::fetcher
