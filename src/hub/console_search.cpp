// Company-wide searches over the records stores publish, the activity feed
// and the Hub's audit trail. Read only.
#include <algorithm>

#include "api/answer_hold.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/decimal.h"
#include "core/text.h"
#include "core/unicode.h"
#include "hub/auth.h"
#include "hub/console.h"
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
// store can pass its records off as another's.
Json found_record(Json own, const db::Row& r) {
  add_store_fields(own, stored_json(r["data"].text()));
  return own;
}

// A published ban flag that reads as a ban (the spellings ban_state_sql
// reads as 'yes').
bool is_ban(const std::string& data_text) {
  const Json data = stored_json(data_text);
  if (!data.is_object()) return false;
  auto it = data.find("is_banned");
  if (it == data.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  std::string t = it->is_string() ? it->get<std::string>() : it->is_number() ? it->dump() : "";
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

Response inventory(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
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
  std::string sql =
      "SELECT d.global_id, d.data, d.received_at, n.code, n.name FROM documents d JOIN nodes n ON n.id = "
      "d.owner_node WHERE ";
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : "") + where[i];
  sql += " ORDER BY d.data->>'acquired_at' DESC NULLS LAST LIMIT " + bind(std::to_string(lim));

  // A thousand records of a store's largest: what answering them holds is
  // reserved before they are read.
  db::tell_size(api::hold_answer(req), db, sql, params);
  Json out = api::to_json(InventoryOut{});
  for (auto r : db.exec(sql, params))
    out["items"].push_back(found_record(
        api::to_json(FoundItemOut{.id = r["global_id"].text(),
                                  .store_code = r["code"].text(),
                                  .store_name = r["name"].text(),
                                  .received_at = to_iso(r["received_at"].timestamp())}),
        r));
  return api::json_response(out);
}

Response customers(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const CustomersQuery query = api::parse_query<CustomersQuery>(in);
  in.finish();
  const std::string q = unicode::strip(query.q);
  const bool banned_only = query.banned_only;
  const long long lim = std::clamp(query.limit, 1LL, 1000LL);

  std::string sql =
      "SELECT d.global_id, d.data, n.code, n.name FROM documents d JOIN nodes n ON n.id = d.owner_node "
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

  std::vector<SkippedCustomerOut> skipped;
  Json found = Json::array();
  db::tell_size(api::hold_answer(req), db, sql, params);
  for (auto r : db.exec(sql, params)) {
    if (banned_only && !is_ban(r["data"].text()))
      skipped.push_back(
          {.id = r["global_id"].text(), .store_code = r["code"].text(), .field_name = "is_banned"});
    else
      found.push_back(found_record(api::to_json(FoundCustomerOut{.id = r["global_id"].text(),
                                                                 .store_code = r["code"].text(),
                                                                 .store_name = r["name"].text()}),
                                   r));
  }
  CustomersOut reply;
  if (!skipped.empty()) reply.skipped = std::move(skipped);
  Json out = api::to_json(reply);
  out["customers"] = std::move(found);
  return api::json_response(out);
}

Response activity(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const long long lim = std::clamp(api::parse_query<ActivityQuery>(in).limit, 1LL, 300LL);
  in.finish();
  ActivityOut out;
  for (auto r : db.exec(
           "SELECT d.hub_seq, d.doc_type, n.code, d.received_at, d.deleted, d.first_seen_at = d.received_at AS "
           "is_new, d.data FROM documents d JOIN nodes n ON n.id = d.owner_node ORDER BY d.hub_seq DESC LIMIT $1",
           lim)) {
    const std::string type = r["doc_type"].text();
    const bool deleted = r["deleted"].boolean();
    out.events.push_back({.seq = r["hub_seq"].int64(),
                          .type = type,
                          .store_code = r["code"].text(),
                          .received_at = to_iso(r["received_at"].timestamp()),
                          .deleted = deleted,
                          .is_new = r["is_new"].boolean(),
                          .summary = summary(type, deleted, stored_json(r["data"].text()))});
  }
  return api::json_response(api::to_json(out));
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
