/*
 * Turns the price service's JSON replies into rows of spot_prices and decides when a read should
 * set off a new round of requests. A stale read passes from maybe_refresh_if_stale to the starter
 * or a detached thread, then through _safe_refresh and refresh_spot_prices to one request per
 * metal, whose reply price_of checks before anything is stored. The time of the last attempt and
 * the starter are shared between threads under g_attempt_mu. That mutex is not recursive, so it is
 * released before a refresh is started.
 */
#include "integrations/kitco/fetcher.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/errors.h"
#include "core/json_outside.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "integrations/http_client.h"

namespace corvance::fetcher {

namespace {

using db::Session;
using db::SpotPrice;

// Postgres puts nulls first in a descending sort, so NULLS LAST keeps a row without a time from
// passing as the newest; id settles equal times.
constexpr std::string_view kLatest =
    "SELECT * FROM spot_prices WHERE metal = $1::metal ORDER BY fetched_at DESC NULLS LAST, id "
    "DESC LIMIT 1";
constexpr std::string_view kNewestFetch =
    "SELECT fetched_at FROM spot_prices ORDER BY fetched_at DESC NULLS LAST LIMIT 1";

constexpr double kTimeoutSeconds = 10;

std::mutex g_attempt_mu;
// Seconds since the epoch; starting at 0 lets the first stale read of a process past the cooldown.
double g_last_attempt_ts = 0;
std::function<void()> g_starter;  // guarded by g_attempt_mu

// The fetcher's own lines go out untagged, one write each.
void print_line(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Compares exactly, so the caller has to lower the name first, as fetch_spot_price does.
std::optional<std::string_view> symbol_of(std::string_view lower_name) {
  for (const auto& [name, symbol] : METAL_SYMBOLS)
    if (name == lower_name) return symbol;
  return std::nullopt;
}

// The price member as a decimal; none for the "no price" values. Throws
// with a readable text when it is not a decimal number.
std::optional<Decimal> price_of(const std::string& body) {
  nlohmann::json doc = parse_outside_json_or_throw<nlohmann::json>(body);  // throws on bad JSON
  if (!doc.is_object()) throw std::runtime_error("answer is not a JSON object");
  auto it = doc.find("price");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  const nlohmann::json& p = *it;
  Decimal value;
  if (p.is_boolean()) {
    // false counts as "no price", like null and the empty string, while true is an error.
    if (!p.get<bool>()) return std::nullopt;
    throw std::runtime_error("price is not a number: true");
  } else if (p.is_number_unsigned()) {
    // Tested before the signed case because is_number_integer also holds for unsigned values, and
    // one above the long long range would not survive that conversion.
    value = Decimal(p.get<unsigned long long>());
  } else if (p.is_number_integer()) {
    value = Decimal(p.get<long long>());
  } else if (p.is_number_float()) {
    value = Decimal::from_double(p.get<double>());
  } else if (p.is_string()) {
    const std::string& s = p.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    if (!Decimal::try_parse(text::trim(s), value))
      throw std::runtime_error("price is not a number: " + unicode::cut(s, 40));
  } else {
    throw std::runtime_error("price is not a number: " + p.dump());
  }
  // Zero in any accepted form, such as 0, 0.0 or "0", ends here as no price, without an error
  // line.
  if (value.is_zero()) return std::nullopt;
  // GoldAPI's figure becomes the shop's buy offers: one that can't be a
  // price, or that the column can't hold, is GoldAPI's failure for that
  // metal alone. Compared before rounding, so a thousand digits are simply
  // too large.
  if (value.is_negative()) throw std::runtime_error("price is below zero: " + unicode::cut(value.to_string(), 40));
  // The smallest value that rounds up to 1000000.0000, one digit too many for the column:
  // 999999.99995 is a tie and goes to the even neighbour, while 999999.99994 becomes 999999.9999
  // and fits.
  static const Decimal kRoundsPast("999999.99995");  // numeric(10,4)
  if (!(value < kRoundsPast)) throw std::runtime_error("price is out of range: " + unicode::cut(value.to_string(), 40));
  Decimal price = value.quantize(4, Rounding::HalfEven);
  // A positive value can still vanish in rounding: 0.00005 is a tie that goes to 0.0000, while
  // 0.00006 is kept as 0.0001.
  if (price.is_zero()) throw std::runtime_error("price rounds to zero: " + unicode::cut(value.to_string(), 40));
  return price;
}

void start_background_refresh() {
  std::function<void()> starter;
  {
    std::lock_guard lock(g_attempt_mu);
    // Copied out so that it runs without the lock; a starter that called _last_attempt_ts or
    // set_refresh_starter would otherwise deadlock.
    starter = g_starter;
  }
  if (starter) {
    starter();
    return;
  }
  // An exception leaving a thread's function ends the process, so the thread runs _safe_refresh
  // and not refresh_spot_prices itself.
  std::thread(_safe_refresh).detach();
}

}  // namespace

std::string goldapi_base() {
  return env::base_url("GOLDAPI_BASE", GOLDAPI_BASE);
}

std::string goldapi_host() {
  std::string base = goldapi_base();
  auto scheme = base.find("://");
  std::string rest = scheme == std::string::npos ? base : base.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

std::optional<Decimal> fetch_spot_price(std::string_view metal) {
  const std::string name(metal);
  const auto symbol = symbol_of(unicode::to_lower(name));
  // Thrown outside the try block, so a wrong name reaches the caller and doesn't become a missing
  // price.
  if (!symbol) throw std::invalid_argument("Unknown metal: " + name);

  const std::string key = settings_repo::goldapi_key();
  if (key.empty()) {
    print_line("No GoldAPI key configured (set it in Settings, or GOLDAPI_KEY in the environment)");
    return std::nullopt;
  }
  try {
    http::Request req;
    req.url = goldapi_base() + "/" + std::string(*symbol) + "/USD";
    req.headers = {{"x-access-token", key}, {"Content-Type", "application/json"}};
    req.limits = http::api_call(kTimeoutSeconds, kMostReplyBytes);
    http::Response r = http::send(req);
    if (!r.ok) throw std::runtime_error(http::failure_sentence("The gold price service", r));
    // Keeps the body of an error reply away from price_of; the handler below prints the status and
    // answers none.
    if (r.status >= 400) throw std::runtime_error("HTTP " + std::to_string(r.status));
    return price_of(r.body);
  } catch (const HttpError&) {
    throw;  // the request's budget refusing the reply's room: its own answer
  } catch (const std::exception& e) {
    // The parser's words may quote all of what GoldAPI sent.
    print_line("GoldAPI error for " + name + ": " + unicode::cut(e.what(), 300));
    return std::nullopt;
  }
}

Prices fetch_all_spot_prices() {
  Prices out;
  for (const auto& [name, symbol] : METAL_SYMBOLS) {
    (void)symbol;
    // A failed metal stays in the list with no price and the next is still tried; only an
    // exception that fetch_spot_price lets through ends the round.
    out.emplace_back(std::string(name), fetch_spot_price(name));
  }
  return out;
}

std::vector<SpotPrice> store_spot_prices(const Prices& prices, Session* db) {
  return db::with_session(db, [&](Session& s) {
    std::vector<SpotPrice> added;
    for (const auto& [name, price] : prices) {
      // Skipped before the name is looked up, so an unknown name without a price does not throw.
      if (!price) continue;
      auto metal = enum_from_string<db::Metal>(name);
      if (!metal) throw std::out_of_range("Unknown metal: " + name);
      added.push_back(db::insert(s, SpotPrice{.metal = *metal, .price_per_troy_oz = *price}));
    }
    s.commit();
    return added;
  });
}

std::optional<SpotPrice> get_latest_spot_price(db::Metal metal, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<SpotPrice> {
    db::Result res = s.exec(kLatest, metal);
    if (res.empty()) return std::nullopt;
    return db::read_row<SpotPrice>(res[0]);
  });
}

bool refresh_spot_prices(Session* db) {
  // Without this check, fetch_spot_price would print its "no key" line once for each metal.
  if (settings_repo::goldapi_key().empty()) return false;
  Prices prices = fetch_all_spot_prices();
  bool any = false;
  // One price is enough: if gold answers and the others fail, gold's row is stored and the result
  // is true.
  for (const auto& [name, price] : prices)
    if (price && !price->is_zero()) any = true;
  if (!any) return false;
  store_spot_prices(prices, db);
  return true;
}

std::optional<double> _newest_price_age_hours(Session& db) {
  db::Result res = db.exec(kNewestFetch);
  // With nulls sorted last, a null here means that no row has a time, which counts as having no
  // price.
  if (res.empty() || res[0][0].is_null()) return std::nullopt;
  const auto age = utc_now() - res[0][0].timestamp();
  return std::chrono::duration<double>(age).count() / 3600.0;
}

void maybe_refresh_if_stale(Session* db) {
  if (settings_repo::goldapi_key().empty()) return;
  const std::optional<double> age =
      db::with_session(db, [](Session& s) { return _newest_price_age_hours(s); });
  // No age at all goes on to the refresh, as does an age exactly at the limit.
  if (age && *age < static_cast<double>(settings_repo::spot_max_age_hours())) return;
  {
    // Check and stamp together: of many concurrent stale reads, one starts.
    std::lock_guard lock(g_attempt_mu);
    const double now = wall_seconds();
    if (now - g_last_attempt_ts < RETRY_COOLDOWN_SECONDS) return;
    // Stamped before the outcome is known, so a failed refresh also uses up the cooldown. With a
    // stamp of 1000, a read at 4599 is turned away and one at 4600 starts the next attempt.
    g_last_attempt_ts = now;
  }
  // Called after the lock's scope has closed, since it takes the same mutex.
  start_background_refresh();
}

void _safe_refresh() {
  try {
    refresh_spot_prices();
  } catch (const std::exception& e) {
    log_line("spot", std::string("background refresh failed: ") + e.what());
  } catch (...) {
    log_line("spot", "background refresh failed: unknown error");
  }
}

double _last_attempt_ts() {
  std::lock_guard lock(g_attempt_mu);
  return g_last_attempt_ts;
}

void set_last_attempt_ts(double seconds) {
  std::lock_guard lock(g_attempt_mu);
  g_last_attempt_ts = seconds;
}

void set_refresh_starter(std::function<void()> starter) {
  std::lock_guard lock(g_attempt_mu);
  g_starter = std::move(starter);
}

Decimal calculate_buy_price(const Decimal& weight_grams, const Decimal& purity,
                            const Decimal& spot_price_per_troy_oz, const Decimal& margin) {
  const Decimal troy_oz = weight_grams / GRAMS_PER_TROY_OZ;
  // Rounded once, at the end, so no cents are lost between the factors: 31.1035 g at purity 0.585,
  // spot 2000 and margin 0.70 is 1 x 0.585 x 2000 x 0.70 = 819.00.
  return (troy_oz * purity * spot_price_per_troy_oz * margin).quantize(2, Rounding::HalfEven);
}

}  // namespace corvance::fetcher
