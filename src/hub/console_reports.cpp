// Company totals: the stores' own daily figures summed per store, for the
// whole company and per day, with every live store's latest loan book. The
// Hub only adds up what each store computed; sums are exact decimals.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "api/validation.h"
#include "core/decimal.h"
#include "hub/auth.h"
#include "hub/console.h"
#include "hub/rows.h"

namespace corvance::hub_console {

using api::Input;
using api::Json;
using api::Request;
using api::Response;

namespace {

struct Metric {
  const char* name;
  std::vector<const char*> path;
};

const std::vector<Metric>& sum_paths() {
  static const std::vector<Metric> paths = {
      {"gross_profit", {"gross_profit"}},
      {"sales_count", {"sales", "count"}},
      {"sales_proceeds", {"sales", "proceeds"}},
      {"sales_profit", {"sales", "profit"}},
      {"tax_collected", {"sales", "tax_collected"}},
      {"finance_income", {"finance_income", "total"}},
      {"layaway_collected", {"layaway", "payments_collected"}},
      {"buy_spend", {"cash_out", "buy_spend"}},
      {"pawn_disbursed", {"cash_out", "pawn_disbursed"}},
      {"refunds_paid", {"cash_out", "refunds_paid"}},
      {"principal_repaid", {"principal_repaid"}},
  };
  return paths;
}

// Bounds of one day's figure: whole digits and decimal places.
const Decimal kFigureBound(1000000000000000000LL);
constexpr int kFigurePlaces = 20;

// A summary that cannot be read along a metric's path.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The figure at `path`: empty values along the way count as nothing, a JSON
// number counts as the decimal its shortest text names, numeric text as its
// number.
Decimal dig(const Json& summary, const std::vector<const char*>& path) {
  static const Json nothing = Json::object();
  const Json* cur = &summary;
  static const Json null_value;
  for (const char* key : path) {
    if (is_empty(*cur)) cur = &nothing;
    if (!cur->is_object()) throw Malformed(std::string("not an object above ") + key);
    auto it = cur->find(key);
    cur = it == cur->end() ? &null_value : &*it;
  }
  if (is_empty(*cur)) return Decimal(0);
  std::string text;
  if (cur->is_number()) text = cur->dump();
  else if (cur->is_string()) text = cur->get<std::string>();
  else throw Malformed(std::string("no number at ") + path.back());
  Decimal d;
  if (!Decimal::try_parse(text, d)) throw Malformed(std::string("no number at ") + path.back());
  // A day's figure past these bounds is no figure a store computes, and
  // summing it would print thousands of digits.
  try {
    if (!(d.abs() < kFigureBound) || d.places() > kFigurePlaces)
      throw Malformed(std::string("figure out of range at ") + path.back());
  } catch (const InvalidOperation&) {
    throw Malformed(std::string("no number at ") + path.back());
  }
  return d;
}

struct Block {
  std::string code, name;
  long long days = 0;
  std::vector<Decimal> sums = std::vector<Decimal>(sum_paths().size());
};

Json metrics_json(const std::vector<Decimal>& sums) {
  Json out = Json::object();
  for (std::size_t i = 0; i < sums.size(); ++i) out[sum_paths()[i].name] = sums[i].to_plain();
  return out;
}

std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Monday of ISO week `week` of `year` plus `day_of_week` - 1 days.
std::optional<Date> week_date(int year, int week, int day_of_week) {
  using namespace std::chrono;
  if (year < 1 || week < 1 || week > 53 || day_of_week < 1 || day_of_week > 7) return std::nullopt;
  auto week1_monday = [](int y) {
    sys_days jan4 = sys_days{std::chrono::year{y} / January / 4};
    return jan4 - (std::chrono::weekday{jan4} - Monday);
  };
  sys_days start = week1_monday(year);
  if (week == 53 && week1_monday(year + 1) - start < days{53 * 7}) return std::nullopt;
  return Date{start + days{(week - 1) * 7 + day_of_week - 1}};
}

Date read_date(Input& in, const char* name, std::optional<Date> fallback) {
  std::string raw = in.query_or<std::string>(name, "");
  if (raw.empty()) return fallback.value_or(Date{});
  if (auto d = parse_iso_date(raw)) return *d;
  in.add({"date_from_datetime_parsing", Input::loc("query", name), "Input should be a valid date", raw, nullptr});
  return Date{};
}

}  // namespace

std::optional<Date> parse_iso_date(std::string_view t) {
  using namespace std::chrono;
  auto num = [&](std::size_t pos, std::size_t len) { return digits(t.substr(pos, len)); };
  auto calendar = [](std::optional<int> y, std::optional<int> m, std::optional<int> d) -> std::optional<Date> {
    if (!y || !m || !d || *y < 1) return std::nullopt;
    Date out{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    return out.ok() ? std::optional<Date>(out) : std::nullopt;
  };
  auto weekly = [](std::optional<int> y, std::optional<int> w, std::optional<int> d) -> std::optional<Date> {
    if (!y || !w || !d) return std::nullopt;
    return week_date(*y, *w, *d);
  };
  const std::size_t n = t.size();
  if (n >= 7 && t.substr(0, 4).find_first_not_of("0123456789") == std::string_view::npos) {
    if (n == 10 && t[4] == '-' && t[7] == '-') return calendar(num(0, 4), num(5, 2), num(8, 2));
    if (n == 8 && digits(t)) return calendar(num(0, 4), num(4, 2), num(6, 2));
    if (n == 10 && t.substr(4, 2) == "-W" && t[8] == '-') return weekly(num(0, 4), num(6, 2), num(9, 1));
    if (n == 8 && t[4] == 'W') return weekly(num(0, 4), num(5, 2), num(7, 1));
    if (n == 8 && t.substr(4, 2) == "-W") return weekly(num(0, 4), num(6, 2), 1);
    if (n == 7 && t[4] == 'W') return weekly(num(0, 4), num(5, 2), 1);
  }
  return std::nullopt;
}

Response reports(Request& req) {
  using namespace std::chrono;
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const Date end = read_date(in, "end", local_today());
  const bool start_given = !in.query_or<std::string>("start", "").empty();
  const Date start = read_date(in, "start", Date{sys_days{end} - days{6}});
  // The calendar the database keeps starts at year 1; a period reaching
  // before it (also through the default week before `end`) is the
  // caller's to fix.
  if (start.ok() && start.year() < year{1}) {
    const char* name = start_given ? "start" : "end";
    in.add({"value_error", Input::loc("query", name), "Value error, the report period cannot begin before year 1",
            in.query_or<std::string>(name, ""), nullptr});
  }
  in.finish();

  std::map<std::string, hub::Node> nodes;
  for (auto& n : db::read_rows<hub::Node>(db.exec("SELECT * FROM nodes"))) nodes.emplace(n.id, n);

  std::map<std::string, Block> blocks;  // by store id
  std::map<std::string, Json> by_day;   // by ISO date, so in date order
  Json skipped = Json::array();
  for (auto& roll : db::read_rows<hub::DailyRollup>(db.exec(
           "SELECT * FROM daily_rollups WHERE business_date >= $1 AND business_date <= $2", start, end))) {
    auto node = nodes.find(roll.node_id);
    if (node == nodes.end()) continue;
    const std::string date = to_iso(roll.business_date);
    // One store's unreadable figures must not sink everyone's report: that
    // day is left out and named.
    std::vector<Decimal> figures;
    try {
      Json summary = api::parse_json(roll.summary);
      for (const auto& m : sum_paths()) figures.push_back(dig(summary, m.path));
    } catch (const std::exception&) {
      skipped.push_back(Json{{"code", node->second.code}, {"name", node->second.name}, {"date", date}});
      continue;
    }
    Block& b = blocks[roll.node_id];
    if (b.days == 0) b.code = node->second.code, b.name = node->second.name;
    Json& day = by_day[date];
    if (day.is_null()) day = Json{{"date", date}, {"by_store", Json::object()}};
    day["by_store"][node->second.code] = figures[0].to_plain();
    b.days += 1;
    for (std::size_t i = 0; i < figures.size(); ++i) b.sums[i] += figures[i];
  }

  std::vector<const Block*> ordered;
  std::vector<Decimal> totals(sum_paths().size());
  for (const auto& [id, b] : blocks) {
    ordered.push_back(&b);
    for (std::size_t i = 0; i < totals.size(); ++i) totals[i] += b.sums[i];
  }
  std::sort(ordered.begin(), ordered.end(), [](const Block* a, const Block* b) { return a->code < b->code; });
  Json out_stores = Json::array();
  for (const Block* b : ordered) {
    Json block{{"code", b->code}, {"name", b->name}, {"days", b->days}};
    block.update(metrics_json(b->sums));
    out_stores.push_back(block);
  }
  Json days_out = Json::array();
  for (auto& [date, entry] : by_day) days_out.push_back(entry);

  std::vector<const hub::Node*> live;
  for (const auto& [id, n] : nodes)
    if (!n.revoked_at && n.loan_book) live.push_back(&n);
  std::sort(live.begin(), live.end(), [](const hub::Node* a, const hub::Node* b) { return a->code < b->code; });
  Json books = Json::array();
  for (const hub::Node* n : live) {
    Json book = stored_json(*n->loan_book);
    if (!book.is_object() || book.empty()) continue;
    Json entry{{"code", n->code}, {"name", n->name}, {"as_of", iso(n->loan_book_at)}};
    add_store_fields(entry, book);
    books.push_back(entry);
  }

  return api::json_response(Json{{"start", to_iso(start)},
                                 {"end", to_iso(end)},
                                 {"stores", out_stores},
                                 {"totals", metrics_json(totals)},
                                 {"by_day", days_out},
                                 {"loan_books", books},
                                 {"skipped", skipped}});
}

}  // namespace corvance::hub_console
