// Company-wide searches over the records stores publish, the activity feed
// and the Hub's audit trail. Read only.
#include <algorithm>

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

long long clamp_limit(Input& in, long long fallback, long long cap) {
  return std::clamp(in.query_or<long long>("limit", fallback), 1LL, cap);
}

// The Hub's own keys first; a store's data cannot override them, so no
// store can pass its records off as another's.
Json found_record(const db::Row& r, bool with_received_at) {
  Json out{{"id", r["global_id"].text()}, {"store_code", r["code"].text()}, {"store_name", r["name"].text()}};
  if (with_received_at) out["received_at"] = to_iso(r["received_at"].timestamp());
  add_store_fields(out, stored_json(r["data"].text()));
  return out;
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
  const std::string q = unicode::strip(in.query_or<std::string>("q", ""));
  const std::string store = in.query_or<std::string>("store", "");
  const std::string status = in.query_or<std::string>("status", "for_sale");
  const long long lim = clamp_limit(in, 300, 1000);
  in.finish();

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

  Json items = Json::array();
  for (auto r : db.exec(sql, params)) items.push_back(found_record(r, true));
  return api::json_response(Json{{"items", items}});
}

Response customers(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const std::string q = unicode::strip(in.query_or<std::string>("q", ""));
  const bool banned_only = in.query_or<bool>("banned_only", false);
  const long long lim = clamp_limit(in, 200, 1000);
  in.finish();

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

  Json found = Json::array(), skipped = Json::array();
  for (auto r : db.exec(sql, params)) {
    if (banned_only && !is_ban(r["data"].text()))
      skipped.push_back(Json{{"id", r["global_id"].text()}, {"store_code", r["code"].text()}, {"field", "is_banned"}});
    else
      found.push_back(found_record(r, false));
  }
  Json out{{"customers", found}};
  if (!skipped.empty()) out["skipped"] = skipped;
  return api::json_response(out);
}

Response activity(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const long long lim = clamp_limit(in, 60, 300);
  in.finish();
  Json events = Json::array();
  for (auto r : db.exec(
           "SELECT d.hub_seq, d.doc_type, n.code, d.received_at, d.deleted, d.first_seen_at = d.received_at AS "
           "is_new, d.data FROM documents d JOIN nodes n ON n.id = d.owner_node ORDER BY d.hub_seq DESC LIMIT $1",
           lim)) {
    const std::string type = r["doc_type"].text();
    const bool deleted = r["deleted"].boolean();
    events.push_back(Json{{"seq", r["hub_seq"].int64()},
                          {"type", type},
                          {"store_code", r["code"].text()},
                          {"received_at", to_iso(r["received_at"].timestamp())},
                          {"deleted", deleted},
                          {"new", r["is_new"].boolean()},
                          {"summary", summary(type, deleted, stored_json(r["data"].text()))}});
  }
  return api::json_response(Json{{"events", events}});
}

Response audit_log(Request& req) {
  hub_db::Session db;
  hub_auth::current_user(req, db);
  Input in(req);
  const long long lim = clamp_limit(in, 100, 500);
  in.finish();
  Json events = Json::array();
  for (const auto& a : db::read_rows<hub::HubAudit>(db.exec("SELECT * FROM hub_audit ORDER BY id DESC LIMIT $1", lim)))
    events.push_back(Json{{"at", to_iso(a.occurred_at)},
                          {"actor", api::opt_text(a.actor)},
                          {"action", a.action},
                          {"detail", api::opt_text(a.detail)},
                          {"ip", api::opt_text(a.ip_address)}});
  return api::json_response(Json{{"events", events}});
}

}  // namespace corvance::hub_console
