// Company totals: the stores' own daily figures summed per store, for the
// whole company and per day, with every live store's latest loan book. The
// Hub only adds up what each store computed; sums are exact decimals.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "api/answer_values.h"
#include "api/model.h"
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

// ---- answers

// The summed figures, exact decimal text. Each is found in a store's daily
// summary along the path of the same place in sum_paths().
struct MetricsOut {
  static constexpr std::string_view model_name = "HubMetrics";
  std::string gross_profit{}, sales_count{}, sales_proceeds{}, sales_profit{}, tax_collected{},
      finance_income{}, layaway_collected{}, buy_spend{}, pawn_disbursed{}, refunds_paid{},
      principal_repaid{};
  static constexpr auto fields() {
    using M = MetricsOut;
    return std::tuple{api::field("gross_profit", &M::gross_profit),
                      api::field("sales_count", &M::sales_count),
                      api::field("sales_proceeds", &M::sales_proceeds),
                      api::field("sales_profit", &M::sales_profit),
                      api::field("tax_collected", &M::tax_collected),
                      api::field("finance_income", &M::finance_income),
                      api::field("layaway_collected", &M::layaway_collected),
                      api::field("buy_spend", &M::buy_spend),
                      api::field("pawn_disbursed", &M::pawn_disbursed),
                      api::field("refunds_paid", &M::refunds_paid),
                      api::field("principal_repaid", &M::principal_repaid)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

const std::vector<std::vector<const char*>>& sum_paths() {
  static const std::vector<std::vector<const char*>> paths = {
      {"gross_profit"},
      {"sales", "count"},
      {"sales", "proceeds"},
      {"sales", "profit"},
      {"sales", "tax_collected"},
      {"finance_income", "total"},
      {"layaway", "payments_collected"},
      {"cash_out", "buy_spend"},
      {"cash_out", "pawn_disbursed"},
      {"cash_out", "refunds_paid"},
      {"principal_repaid"},
  };
  return paths;
}

// A store's sums over the period: its code, name and days reported, then
// the figures.
struct StoreSumsOut : MetricsOut {
  static constexpr std::string_view model_name = "HubStoreSums";
  std::string code{}, name{};
  long long days = 0;
  static constexpr auto fields() {
    using M = StoreSumsOut;
    return std::tuple_cat(
        std::tuple{api::field("code", &M::code), api::field("name", &M::name),
                   api::field("days", &M::days, {.description = "days with figures"})},
        MetricsOut::fields());
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct DayOut {
  static constexpr std::string_view model_name = "HubReportDay";
  std::string date{};
  Json by_store = Json::object();
  static constexpr auto fields() {
    return std::tuple{
        api::field("date", &DayOut::date),
        api::field("by_store", &DayOut::by_store,
                   {.description = "each store's gross profit that day, by store code"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// A live store's latest loan book: the Hub's members first, then the
// book's own as the store published them.
struct LoanBookOut {
  static constexpr std::string_view model_name = "HubLoanBook";
  std::string code{}, name{};
  std::optional<std::string> as_of{};
  static constexpr auto fields() {
    using M = LoanBookOut;
    return std::tuple{api::field("code", &M::code), api::field("name", &M::name),
                      api::field("as_of", &M::as_of)};
  }
  static constexpr api::ModelRules rules{.answer = true, .open = true};
};

// A store's day whose figures could not be read, left out of the sums.
struct SkippedDayOut {
  static constexpr std::string_view model_name = "HubSkippedDay";
  std::string code{}, name{}, date{};
  static constexpr auto fields() {
    return std::tuple{api::field("code", &SkippedDayOut::code),
                      api::field("name", &SkippedDayOut::name),
                      api::field("date", &SkippedDayOut::date)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct ReportOut {
  static constexpr std::string_view model_name = "HubReport";
  std::string start{}, end{};
  std::vector<StoreSumsOut> stores{};
  MetricsOut totals{};
  std::vector<DayOut> by_day{};
  std::vector<LoanBookOut> loan_books{};
  std::vector<SkippedDayOut> skipped{};
  static constexpr auto fields() {
    using M = ReportOut;
    return std::tuple{api::field("start", &M::start),
                      api::field("end", &M::end),
                      api::field("stores", &M::stores, {.description = "by store code"}),
                      api::field("totals", &M::totals),
                      api::field("by_day", &M::by_day, {.description = "in date order"}),
                      api::field("loan_books", &M::loan_books),
                      api::field("skipped", &M::skipped)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct ReportQuery {
  static constexpr std::string_view model_name = "HubReportQuery";
  std::string start = "", end = "";
  static constexpr auto fields() {
    return std::tuple{
        api::field(
            "start", &ReportQuery::start,
            {.description =
                 "a date (YYYY-MM-DD, YYYYMMDD or an ISO week date); empty: six days before end"}),
        api::field("end", &ReportQuery::end, {.description = "a date as start; empty: today"})};
  }
};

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

static_assert(std::tuple_size_v<decltype(MetricsOut::fields())> == 11, "one path per figure");

// The figures in the order of sum_paths(), which is the model's.
void set_metrics(MetricsOut& out, const std::vector<Decimal>& sums) {
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((out.*f.member = sums.at(i++).to_plain()), ...); },
             MetricsOut::fields());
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

Date read_date(Input& in, const char* name, const std::string& raw, std::optional<Date> fallback) {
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
  const ReportQuery query = api::parse_query<ReportQuery>(in);
  const Date end = read_date(in, "end", query.end, local_today());
  const bool start_given = !query.start.empty();
  const Date start = read_date(in, "start", query.start, Date{sys_days{end} - days{6}});
  // The calendar the database keeps starts at year 1; a period reaching
  // before it (also through the default week before `end`) is the
  // caller's to fix.
  if (start.ok() && start.year() < year{1}) {
    const char* name = start_given ? "start" : "end";
    in.add({"value_error", Input::loc("query", name),
            "Value error, the report period cannot begin before year 1",
            start_given ? query.start : query.end, nullptr});
  }
  in.finish();

  std::map<std::string, hub::Node> nodes;
  for (auto& n : db::read_rows<hub::Node>(db.exec("SELECT * FROM nodes"))) nodes.emplace(n.id, n);

  ReportOut out{.start = to_iso(start), .end = to_iso(end)};
  std::map<std::string, Block> blocks;   // by store id
  std::map<std::string, DayOut> by_day;  // by ISO date, so in date order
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
      for (const auto& path : sum_paths()) figures.push_back(dig(summary, path));
    } catch (const std::exception&) {
      out.skipped.push_back({.code = node->second.code, .name = node->second.name, .date = date});
      continue;
    }
    Block& b = blocks[roll.node_id];
    if (b.days == 0) b.code = node->second.code, b.name = node->second.name;
    DayOut& day = by_day[date];
    day.date = date;
    day.by_store[node->second.code] = figures[0].to_plain();
    b.days += 1;
    for (std::size_t i = 0; i < figures.size(); ++i) b.sums[i] += figures[i];
  }

  std::vector<const Block*> ordered;
  std::vector<Decimal> totals(sum_paths().size());
  for (const auto& [id, b] : blocks) {
    ordered.push_back(&b);
    for (std::size_t i = 0; i < totals.size(); ++i) totals[i] += b.sums[i];
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const Block* a, const Block* b) { return a->code < b->code; });
  for (const Block* b : ordered) {
    StoreSumsOut block;
    block.code = b->code;
    block.name = b->name;
    block.days = b->days;
    set_metrics(block, b->sums);
    out.stores.push_back(std::move(block));
  }
  set_metrics(out.totals, totals);
  for (auto& [date, entry] : by_day) out.by_day.push_back(std::move(entry));

  std::vector<const hub::Node*> live;
  for (const auto& [id, n] : nodes)
    if (!n.revoked_at && n.loan_book) live.push_back(&n);
  std::sort(live.begin(), live.end(), [](const hub::Node* a, const hub::Node* b) { return a->code < b->code; });
  Json books = Json::array();
  for (const hub::Node* n : live) {
    Json book = stored_json(*n->loan_book);
    if (!book.is_object() || book.empty()) continue;
    Json entry = api::to_json(
        LoanBookOut{.code = n->code, .name = n->name, .as_of = api::iso_or_null(n->loan_book_at)});
    add_store_fields(entry, book);
    books.push_back(entry);
  }

  Json reply = api::to_json(out);
  reply["loan_books"] = std::move(books);
  return api::json_response(reply);
}

api::RouteDoc reports_doc() {
  return {.query = api::query<ReportQuery>(),
          .answer = api::answer<ReportOut>()};
}

}  // namespace corvance::hub_console
