// Company-wide searches over the records stores publish, the activity feed
// and the Hub's audit trail. Read only.
#include <algorithm>
#include <array>

#include "api/list_answer.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/decimal.h"
#include "core/text.h"
#include "core/unicode.h"
#include "hub/auth.h"
#include "hub/console.h"
#include "hub/document_pages.h"
#include "hub/record_text.h"
#include "hub/rows.h"

namespace corvance::hub_console {

using api::Input;
using api::Json;
using api::Request;
using api::Response;

namespace {

// ---- query models

struct InventoryQuery {
  static constexpr std::string_view model_name = "HubInventoryQuery";
  std::string q = "", store = "", status = "for_sale";
  long long limit = 300;
  static constexpr auto fields() {
    using M = InventoryQuery;
    return std::tuple{
        api::field(
            "q", &M::q,
            {.description = "words of the description, brand, model, serial or sub-category"}),
        api::field("store", &M::store, {.description = "a store's code"}),
        api::field("status", &M::status,
                   {.description = "for_sale (available or listed on eBay), all, or one status"}),
        api::field("limit", &M::limit, {.description = "1 to 1000", .clamp = {{1, 1000}}})};
  }
};

struct CustomersQuery {
  static constexpr std::string_view model_name = "HubCustomersQuery";
  std::string q = "";
  bool banned_only = false;
  long long limit = 200;
  static constexpr auto fields() {
    using M = CustomersQuery;
    return std::tuple{api::field("q", &M::q, {.description = "part of the name or phone"}),
                      api::field("banned_only", &M::banned_only),
                      api::field("limit", &M::limit, {.description = "1 to 1000", .clamp = {{1, 1000}}})};
  }
};

struct ActivityQuery {
  static constexpr std::string_view model_name = "HubActivityQuery";
  long long limit = 60;
  static constexpr auto fields() {
    return std::tuple{api::field("limit", &ActivityQuery::limit, {.description = "1 to 300", .clamp = {{1, 300}}})};
  }
};

struct AuditQuery {
  static constexpr std::string_view model_name = "HubAuditQuery";
  long long limit = 100;
  static constexpr auto fields() {
    return std::tuple{api::field("limit", &AuditQuery::limit, {.description = "1 to 500", .clamp = {{1, 500}}})};
  }
};

// ---- answers

// The Hub's own members of a found record; the store's published members
// follow them.
struct FoundItemOut {
  static constexpr std::string_view model_name = "HubFoundItem";
  std::string id{}, store_code{}, store_name{}, received_at{};
  static constexpr auto fields() {
    using M = FoundItemOut;
    return std::tuple{api::field("id", &M::id, {.description = "the record's global id"}),
                      api::field("store_code", &M::store_code),
                      api::field("store_name", &M::store_name),
                      api::field("received_at", &M::received_at)};
  }
  static constexpr api::ModelRules rules{.answer = true, .open = true};
};

struct InventoryOut {
  static constexpr std::string_view model_name = "HubInventory";
  std::vector<FoundItemOut> items{};
  static constexpr auto fields() { return std::tuple{api::field("items", &InventoryOut::items)}; }
  static constexpr api::ModelRules rules{.answer = true};
};

struct FoundCustomerOut {
  static constexpr std::string_view model_name = "HubFoundCustomer";
  std::string id{}, store_code{}, store_name{};
  static constexpr auto fields() {
    using M = FoundCustomerOut;
    return std::tuple{api::field("id", &M::id, {.description = "the record's global id"}),
                      api::field("store_code", &M::store_code),
                      api::field("store_name", &M::store_name)};
  }
  static constexpr api::ModelRules rules{.answer = true, .open = true};
};

// A customer record whose ban flag no one can read.
struct SkippedCustomerOut {
  static constexpr std::string_view model_name = "HubSkippedCustomer";
  std::string id{}, store_code{}, field_name{};
  static constexpr auto fields() {
    using M = SkippedCustomerOut;
    return std::tuple{api::field("id", &M::id), api::field("store_code", &M::store_code),
                      api::field("field", &M::field_name, {.description = "is_banned"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct CustomersOut {
  static constexpr std::string_view model_name = "HubCustomers";
  std::vector<FoundCustomerOut> customers{};
  std::optional<std::vector<SkippedCustomerOut>> skipped{};
  static constexpr auto fields() {
    return std::tuple{
        api::field("customers", &CustomersOut::customers),
        api::field("skipped", &CustomersOut::skipped,
                   {.description =
                        "with banned_only: records left out because their ban flag can't be read; "
                        "null when there are none"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct ActivityEventOut {
  static constexpr std::string_view model_name = "HubActivityEvent";
  long long seq = 0;
  std::string type{}, store_code{}, received_at{};
  bool deleted = false, is_new = false;
  std::string summary{};
  static constexpr auto fields() {
    using M = ActivityEventOut;
    return std::tuple{api::field("seq", &M::seq),
                      api::field("type", &M::type, {.description = "the record's document type"}),
                      api::field("store_code", &M::store_code),
                      api::field("received_at", &M::received_at),
                      api::field("deleted", &M::deleted),
                      api::field("new", &M::is_new, {.description = "first seen in this change"}),
                      api::field("summary", &M::summary)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct ActivityOut {
  static constexpr std::string_view model_name = "HubActivity";
  std::vector<ActivityEventOut> events{};
  static constexpr auto fields() {
    return std::tuple{api::field("events", &ActivityOut::events, {.description = "newest first"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct AuditEventOut {
  static constexpr std::string_view model_name = "HubAuditEvent";
  std::string at{};
  std::optional<std::string> actor{};
  std::string action{};
  std::optional<std::string> detail{}, ip{};
  static constexpr auto fields() {
    using M = AuditEventOut;
    return std::tuple{api::field("at", &M::at), api::field("actor", &M::actor),
                      api::field("action", &M::action), api::field("detail", &M::detail),
                      api::field("ip", &M::ip)};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

struct AuditOut {
  static constexpr std::string_view model_name = "HubAudit";
  std::vector<AuditEventOut> events{};
  static constexpr auto fields() {
    return std::tuple{api::field("events", &AuditOut::events, {.description = "newest first"})};
  }
  static constexpr api::ModelRules rules{.answer = true};
};

// The Hub's own members first; a store's data cannot override them, so no
// store can pass its records off as another's. `own` printed, then the
// record's other members as add_store_fields() adds them, printed from its
// stored text rather than built; `whole` (when given) tells whether the
// record is an object that can be read.
std::string found_record(const Json& own, const db::Row& r, bool* whole = nullptr) {
  std::vector<std::string_view> names;
  for (const auto& [k, v] : own.items()) names.push_back(k);
  std::string text = api::dump_json(own);
  text.pop_back();  // its closing brace
  const auto members = store_members(r["data"].text(), names);
  if (members) text += *members;
  if (whole) *whole = members.has_value();
  text += '}';
  return text;
}

// A small value of a record as its JSON text; a list or an object (which
// a summary or a ban flag reads as none) as null, never built.
Json scalar_of(const std::string& text) {
  if (text.empty() || text[0] == '{' || text[0] == '[') return nullptr;
  return api::parse_json(text);
}

// A published ban flag that reads as a ban (the spellings ban_state_sql
// reads as 'yes').
bool is_ban(const Json& flag) {
  if (flag.is_boolean()) return flag.get<bool>();
  std::string t = flag.is_string() ? flag.get<std::string>() : flag.is_number() ? flag.dump() : "";
  t = text::lower(text::trim(t));
  for (const char* yes : {"t", "tr", "tru", "true", "y", "ye", "yes", "on", "1"})
    if (t == yes) return true;
  return false;
}

// A JSON value in a summary: text as it is, null as nothing, else its JSON
// form.
std::string plain(const Json& x, const char* key) {
  auto it = x.find(key);
  if (it == x.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string money_of(const Json& x, const char* key) {
  auto it = x.find(key);
  return it == x.end() ? money(Json(nullptr)) : money(*it);
}

}  // namespace

std::string money(const Json& value) {
  std::string text;
  if (value.is_string()) text = text::trim(value.get<std::string>());
  else if (value.is_number()) text = value.dump();
  else return "";
  Decimal d;
  if (text.empty() || !Decimal::try_parse(text, d)) return "";
  // Past a money column's 8 whole digits the value is no amount a store
  // keeps; printing it whole could take pages.
  try {
    if (!(d.abs() < Decimal(100000000))) return "";
  } catch (const InvalidOperation&) {
    return "";
  }
  std::string digits;
  try {
    digits = d.abs().quantize(2, Rounding::HalfEven).to_plain();
  } catch (const InvalidOperation&) {
    return "";
  }
  std::size_t point = digits.find('.');
  std::string whole = digits.substr(0, point), grouped_whole;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped_whole += ',';
    grouped_whole += whole[i];
  }
  return std::string("$") + (d.is_negative() ? "-" : "") + grouped_whole + digits.substr(point);
}

std::string summary(const std::string& doc_type, bool deleted, const Json& data) {
  const Json x = data.is_object() ? data : Json::object();
  if (deleted) return "removed";
  if (doc_type == "item") {
    std::string price;
    auto p = x.find("asking_price");
    if (p != x.end() && !is_empty(*p)) price = money(*p);
    return text::trim(plain(x, "description") + " - " + plain(x, "status") + " " + price);
  }
  if (doc_type == "customer") {
    auto b = x.find("is_banned");
    bool banned = b != x.end() && b->is_boolean() && b->get<bool>();
    return plain(x, "first_name") + " " + plain(x, "last_name") + (banned ? " (BANNED)" : "");
  }
  if (doc_type == "transaction") {
    std::string tender = plain(x, "tender_type");
    return plain(x, "type") + " " + money_of(x, "amount") + " (" + (tender.empty() ? "cash" : tender) + ")";
  }
  if (doc_type == "loan")
    return "Loan #" + plain(x, "local_id") + " " + money_of(x, "principal") + " - " + plain(x, "status");
  if (doc_type == "loan_event") return "Loan " + plain(x, "event_type") + " " + money_of(x, "amount");
  if (doc_type == "layaway")
    return "Layaway #" + plain(x, "local_id") + " " + money_of(x, "total_price") + " - " + plain(x, "status");
  if (doc_type == "employee")
    return plain(x, "first_name") + " " + plain(x, "last_name") + " (" + plain(x, "role") + ")";
  if (doc_type == "drawer_session") return std::string("Drawer ") + (plain(x, "closed_at").empty() ? "opened" : "closed");
  return doc_type;
}

namespace {

// A list's spilled answer is counted on the spool's disk for the console
// user who asks.
api::heavy_answers::Holder holder_of(const hub::HubUser& user) { return {"hub user " + std::to_string(user.id)}; }

// The keys summary() reads of each kind of record, in places 1 to 3 of
// the feed's page.
struct SummaryKeys {
  std::string_view type;
  std::array<std::string_view, 3> keys;
};
constexpr std::array<SummaryKeys, 8> kSummaryKeys = {{
    {"item", {"description", "status", "asking_price"}},
    {"customer", {"first_name", "last_name", "is_banned"}},
    {"transaction", {"type", "amount", "tender_type"}},
    {"loan", {"local_id", "principal", "status"}},
    {"loan_event", {"event_type", "amount"}},
    {"layaway", {"local_id", "total_price", "status"}},
    {"employee", {"first_name", "last_name", "role"}},
    {"drawer_session", {"closed_at"}},
}};
// Read by their value (an amount, the ban flag), where a list or an object
// reads as none; the other keys are read as their text.
bool read_as_value(std::string_view key) {
  return key == "asking_price" || key == "amount" || key == "principal" || key == "total_price" ||
         key == "is_banned";
}

// The largest JSON number that reads as a double; past it (or below its
// negative) a number reads as none, and with it the whole record.
constexpr std::string_view kPastDouble =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
    "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
    "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";

// The key of each kind of record that a summary reads in place `i`, as
// SQL of d.doc_type; NULL for a kind that reads none there.
std::string summary_key_sql(std::size_t i) {
  std::string out = "CASE d.doc_type";
  for (const auto& k : kSummaryKeys)
    if (!k.keys[i].empty()) out += " WHEN '" + std::string(k.type) + "' THEN '" + std::string(k.keys[i]) + "'";
  return out + " END";
}

// The kinds of record a summary reads, as an SQL list.
std::string summary_kinds_sql() {
  std::string kinds;
  for (const auto& k : kSummaryKeys) kinds += std::string(kinds.empty() ? "'" : ", '") + std::string(k.type) + "'";
  return "(" + kinds + ")";
}

// Each record a summary reads as one copy in memory (`j`): every operator
// on the stored record would fetch and decompress its megabyte anew. (For
// a record that is no object the copy is another value, but no key of it
// is read and nothing of it counts.)
std::string record_copy_sql() {
  return " CROSS JOIN LATERAL (SELECT CASE WHEN d.deleted OR d.doc_type NOT IN " + summary_kinds_sql() +
         " THEN NULL ELSE d.data || '{}'::jsonb END AS j OFFSET 0) x";
}

// The feed's list, the events' keys newest first, each with what its
// summary will carry (the text of the values it reads), which sizes its
// page and its answer; the records are copied only once the list is cut.
const std::string& feed_list_sql() {
  static const std::string sql = [] {
    std::string out = "SELECT d.hub_seq, 0";
    for (std::size_t i = 0; i < 3; ++i) out += " + coalesce(octet_length(x.j ->> (" + summary_key_sql(i) + ")), 0)";
    out += " FROM (SELECT d.hub_seq, d.doc_type, d.deleted, d.data FROM documents d JOIN nodes n ON n.id = "
           "d.owner_node ORDER BY d.hub_seq DESC LIMIT $1) d" +
           record_copy_sql() + " ORDER BY d.hub_seq DESC";
    return out;
  }();
  return sql;
}

// The feed's page: each event's own columns, the values its summary reads
// (each a text as its text, t1..t3, anything else as its JSON, f1..f3),
// and whether its record can be read whole at all (stored_json() reads
// none where a record nests past the cap or holds a number past a double:
// the summary then reads an empty record).
const std::string& feed_page_sql() {
  static const std::string sql = [] {
    std::string out =
        "SELECT d.hub_seq, d.doc_type, n.code, d.received_at, d.deleted, d.first_seen_at = d.received_at AS is_new";
    for (std::size_t i = 1; i <= 3; ++i) {
      const std::string v = "y.v" + std::to_string(i);
      out += ", CASE WHEN jsonb_typeof(" + v + ") = 'string' THEN " + v + " #>> '{}' END AS t" + std::to_string(i) +
             ", CASE WHEN jsonb_typeof(" + v + ") <> 'string' THEN " + v + "::text END AS f" + std::to_string(i);
    }
    // Only where a summary reads the record (CASE keeps the walks from the others).
    out += std::string(", CASE WHEN x.j IS NULL THEN false ELSE jsonb_path_exists(x.j, ") +
           "'strict $.**{" + std::to_string(kMaxJsonDepth) + "} ? (@.type() == \"object\" || @.type() == \"array\")') " +
           "OR jsonb_path_exists(x.j, 'strict $.** ? (@.type() == \"number\" && (@ >= " + std::string(kPastDouble) +
           " || @ <= -" + std::string(kPastDouble) + "))') END AS unreadable";
    out += " FROM documents d JOIN nodes n ON n.id = d.owner_node" + record_copy_sql() +
           " CROSS JOIN LATERAL (SELECT x.j -> (" + summary_key_sql(0) + ") AS v1, x.j -> (" + summary_key_sql(1) +
           ") AS v2, x.j -> (" + summary_key_sql(2) + ") AS v3 OFFSET 0) y WHERE d.hub_seq = ANY($1::bigint[])";
    return out;
  }();
  return sql;
}

// The record as its summary reads it: the keys it reads, each value as
// the whole record would have held it, a value read as its text printed
// as it would have been (a list or an object of many members is never
// built).
Json summary_fields(const std::string& type, const db::Row& r) {
  Json x = Json::object();
  for (const auto& k : kSummaryKeys) {
    if (k.type != type) continue;
    for (std::size_t i = 0; i < 3; ++i) {
      if (k.keys[i].empty()) continue;
      const std::string key(k.keys[i]);
      if (const db::Field t = r["t" + std::to_string(i + 1)]; !t.is_null()) {
        x[key] = t.text();
        continue;
      }
      const db::Field f = r["f" + std::to_string(i + 1)];
      if (f.is_null()) continue;  // no such member
      const std::string& text = f.text();
      if (text[0] != '{' && text[0] != '[') x[key] = api::parse_json(text);
      else if (!read_as_value(key)) x[key] = compact_json(text).value_or("");
    }
  }
  return x;
}

}  // namespace

Response inventory(Request& req) {
  hub_db::Session db;
  const hub::HubUser user = hub_auth::current_user(req, db);
  Input in(req);
  const InventoryQuery query = api::parse_query<InventoryQuery>(in);
  in.finish();
  const std::string q = unicode::strip(query.q);
  const std::string& store = query.store;
  const std::string& status = query.status;
  const long long lim = std::clamp(query.limit, 1LL, 1000LL);

  std::vector<std::string> where{"d.doc_type = 'item'", "NOT d.deleted"};
  db::Params params;
  auto bind = [&](std::string value) {
    params.emplace_back(std::move(value));
    return "$" + std::to_string(params.size());
  };
  if (!q.empty()) {
    std::string p = bind("%" + q + "%");
    where.push_back("(d.data->>'description' ILIKE " + p + " OR d.data->>'brand' ILIKE " + p +
                    " OR d.data->>'model' ILIKE " + p + " OR d.data->>'serial_number' ILIKE " + p +
                    " OR d.data->>'sub_category' ILIKE " + p + ")");
  }
  if (!store.empty()) where.push_back("n.code = " + bind(store));
  if (status == "for_sale") where.push_back("d.data->>'status' IN ('available','listed_ebay')");
  else if (!status.empty() && status != "all") where.push_back("d.data->>'status' = " + bind(status));
  std::string sql = "SELECT d.hub_seq, d.data_bytes FROM documents d JOIN nodes n ON n.id = d.owner_node WHERE ";
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : "") + where[i];
  sql += " ORDER BY d.data->>'acquired_at' DESC NULLS LAST LIMIT " + bind(std::to_string(lim));

  // A thousand records of a store's largest: written as they are read.
  db.close();
  api::ListAnswer out(req, holder_of(user));
  out.begin_object();
  out.key("items");
  out.begin_array();
  each_document(db, sql, params,
                "SELECT d.hub_seq, d.global_id, d.data, d.received_at, n.code, n.name FROM documents d JOIN nodes n "
                "ON n.id = d.owner_node WHERE d.hub_seq = ANY($1::bigint[])",
                out, [&](const db::Row& r) {
                  const FoundItemOut own{.id = r["global_id"].text(),
                                         .store_code = r["code"].text(),
                                         .store_name = r["name"].text(),
                                         .received_at = to_iso(r["received_at"].timestamp())};
                  out.value_text(found_record(api::to_json(own), r));
                });
  out.end_array();
  out.end_object();
  return out.finish();
}

Response customers(Request& req) {
  hub_db::Session db;
  const hub::HubUser user = hub_auth::current_user(req, db);
  Input in(req);
  const CustomersQuery query = api::parse_query<CustomersQuery>(in);
  in.finish();
  const std::string q = unicode::strip(query.q);
  const bool banned_only = query.banned_only;
  const long long lim = std::clamp(query.limit, 1LL, 1000LL);

  std::string sql =
      "SELECT d.hub_seq, d.data_bytes FROM documents d JOIN nodes n ON n.id = d.owner_node "
      "WHERE d.doc_type = 'customer' AND NOT d.deleted";
  db::Params params{std::to_string(lim)};
  if (!q.empty()) {
    params.emplace_back("%" + q + "%");
    sql += " AND ((d.data->>'first_name') || ' ' || (d.data->>'last_name') ILIKE $2 OR d.data->>'phone' ILIKE $2)";
  }
  // A ban flag no one can read is neither a ban nor no ban: such records
  // are named apart instead of being guessed into or out of the list.
  if (banned_only) sql += " AND " + ban_state_sql("d.data") + " <> 'no'";
  sql += " ORDER BY d.data->>'last_name', d.data->>'first_name' LIMIT $1";

  // Those named apart come after the list: kept (a few short texts each)
  // until it is written.
  std::vector<SkippedCustomerOut> skipped;
  db.close();
  api::ListAnswer out(req, holder_of(user));
  out.begin_object();
  out.key("customers");
  out.begin_array();
  each_document(db, sql, params,
                "SELECT d.hub_seq, d.global_id, d.data, d.data->'is_banned' AS is_banned, n.code, n.name FROM "
                "documents d JOIN nodes n ON n.id = d.owner_node WHERE d.hub_seq = ANY($1::bigint[])",
                out, [&](const db::Row& r) {
                  const Json own = api::to_json(FoundCustomerOut{
                      .id = r["global_id"].text(), .store_code = r["code"].text(), .store_name = r["name"].text()});
                  bool whole = false;
                  const std::string found = found_record(own, r, &whole);
                  // A record that can't be read whole has no flag anyone can read.
                  const db::Field flag = r["is_banned"];
                  if (banned_only && !(whole && !flag.is_null() && is_ban(scalar_of(flag.text())))) {
                    out.hold(r["global_id"].text().size() + r["code"].text().size() + 128);
                    skipped.push_back(
                        {.id = r["global_id"].text(), .store_code = r["code"].text(), .field_name = "is_banned"});
                  } else {
                    out.value_text(found);
                  }
                });
  out.end_array();
  out.key("skipped");
  if (skipped.empty()) {
    out.value(nullptr);
  } else {
    out.begin_array();
    for (const auto& s : skipped) out.value(api::to_json(s));
    out.end_array();
  }
  out.end_object();
  return out.finish();
}

Response activity(Request& req) {
  hub_db::Session db;
  const hub::HubUser user = hub_auth::current_user(req, db);
  Input in(req);
  const long long lim = std::clamp(api::parse_query<ActivityQuery>(in).limit, 1LL, 300LL);
  in.finish();
  // Each record's summary carries its description, which may be most of
  // a megabyte: the events are written as they are read, and of each
  // record only what its summary reads is read.
  db.close();
  api::ListAnswer out(req, holder_of(user));
  out.begin_object();
  out.key("events");
  out.begin_array();
  each_document(
      db, feed_list_sql(), {db::to_param(lim)}, feed_page_sql(), out, [&](const db::Row& r) {
        const std::string type = r["doc_type"].text();
        const bool deleted = r["deleted"].boolean();
        Json fields = nullptr;
        try {
          if (!r["unreadable"].boolean()) fields = summary_fields(type, r);
        } catch (const std::exception&) {
          fields = nullptr;  // as stored_json() reads what it can't parse
        }
        out.value(api::to_json(ActivityEventOut{.seq = r["hub_seq"].int64(),
                                                .type = type,
                                                .store_code = r["code"].text(),
                                                .received_at = to_iso(r["received_at"].timestamp()),
                                                .deleted = deleted,
                                                .is_new = r["is_new"].boolean(),
                                                .summary = summary(type, deleted, fields)}));
      });
  out.end_array();
  out.end_object();
  return out.finish();
}

Response audit_log(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const long long lim = std::clamp(api::parse_query<AuditQuery>(in).limit, 1LL, 500LL);
  in.finish();
  AuditOut out;
  for (const auto& a : db::read_rows<hub::HubAudit>(db.exec("SELECT * FROM hub_audit ORDER BY id DESC LIMIT $1", lim)))
    out.events.push_back({.at = to_iso(a.occurred_at),
                          .actor = a.actor,
                          .action = a.action,
                          .detail = a.detail,
                          .ip = a.ip_address});
  return api::json_response(api::to_json(out));
}

api::RouteDoc inventory_doc() {
  return {.query = api::query<InventoryQuery>(),
          .answer = api::answer<InventoryOut>()};
}
api::RouteDoc customers_doc() {
  return {.query = api::query<CustomersQuery>(),
          .answer = api::answer<CustomersOut>()};
}
api::RouteDoc activity_doc() {
  return {.query = api::query<ActivityQuery>(), .answer = api::answer<ActivityOut>()};
}
api::RouteDoc audit_doc() {
  return {.query = api::query<AuditQuery>(), .answer = api::answer<AuditOut>()};
}

}  // namespace corvance::hub_console
