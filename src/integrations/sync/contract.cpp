#include "integrations/sync/contract.h"

#include <set>

#include "core/unicode.h"
#include "integrations/sync/bans.h"

namespace corvance::sync::contract {

namespace {

std::optional<std::string> text_of(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<Spec> build_specs() {
  const std::vector<ForeignKey> customer_item = {{"customer_id", "customers", "customer_gid"},
                                                 {"item_id", "items", "item_gid"}};
  return {
      {"employee", "employees", {"first_name", "last_name", "role", "is_active", "created_at"}},
      {"customer",
       "customers",
       {"first_name", "last_name", "city", "state", "zip_code", "phone", "email", "id_type", "id_state",
        "is_banned", "is_vip", "created_at", "updated_at"},
       {},
       "NOT t.is_system",
       _customer_derived,
       {"id_number", "date_of_birth"}},
      {"item",
       "items",
       {"id", "description", "category", "sub_category", "sub_category_2", "brand", "model", "condition",
        "metal", "purity", "weight_grams", "serial_number", "quantity", "is_stackable", "status",
        "asking_price", "cost_basis", "shelf_location", "hold_until", "resale_hold_until",
        "police_hold_until", "acquired_at", "updated_at"}},
      {"loan",
       "loans",
       {"id", "principal", "interest_rate", "storage_fee", "amount_paid", "status", "renewal_count",
        "opened_at", "due_at", "redeemed_at", "forfeited_at", "is_vehicle"},
       customer_item},
      {"loan_event",
       "loan_events",
       {"event_type", "amount", "payment_type", "occurred_at"},
       {{"loan_id", "loans", "loan_gid"}}},
      {"transaction",
       "transactions",
       {"id", "type", "amount", "tax_amount", "tender_type", "quantity", "created_at"},
       {{"customer_id", "customers", "customer_gid"},
        {"item_id", "items", "item_gid"},
        {"employee_id", "employees", "employee_gid"},
        {"original_transaction_id", "transactions", "original_transaction_gid"}}},
      {"layaway",
       "layaways",
       {"id", "total_price", "deposit", "amount_paid", "status", "opened_at", "due_at", "picked_up_at",
        "cancelled_at"},
       customer_item},
      {"layaway_payment", "layaway_payments", {"amount", "paid_at"}, {{"layaway_id", "layaways", "layaway_gid"}}},
      {"drawer_session",
       "cash_drawer_sessions",
       {"opened_at", "closed_at", "opening_amount", "closing_amount", "expected_amount"},
       {{"employee_id", "employees", "employee_gid"}, {"closed_by_id", "employees", "closed_by_gid"}}},
  };
}

Json version_of(const db::Field& f) { return f.is_null() ? Json(nullptr) : Json(f.text()); }

}  // namespace

const std::vector<Spec>& SPECS() {
  static const std::vector<Spec> specs = build_specs();
  return specs;
}

const Spec* spec_by_table(std::string_view table) {
  for (const auto& s : SPECS())
    if (s.table == table) return &s;
  return nullptr;
}

Json parse_row(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      bool fraction = false;
      while (j < text.size() && std::string_view("+-0123456789.eE").find(text[j]) != std::string_view::npos) {
        if (text[j] == '.' || text[j] == 'e' || text[j] == 'E') fraction = true;
        ++j;
      }
      const std::string_view number = text.substr(i, j - i);
      if (fraction) out.append("\"").append(number).append("\"");
      else out.append(number);
      i = j - 1;
      continue;
    }
    out += c;
  }
  return Json::parse(out);
}

Json _customer_derived(const Json& row, const Context& ctx) {
  const std::string number = unicode::strip(text_of(row, "id_number").value_or(""));
  Json out = Json::object();
  if (number.empty()) {
    out["id_last4"] = nullptr;
  } else {
    const std::u32string chars = unicode::decode_utf8(number);
    out["id_last4"] = unicode::encode_utf8(chars.size() > 4 ? chars.substr(chars.size() - 4) : chars);
  }
  const bans::Fingerprints fp =
      bans::hashes(ctx.company_key, {.id_state = text_of(row, "id_state"),
                                     .id_number = number,
                                     .first = text_of(row, "first_name"),
                                     .last = text_of(row, "last_name"),
                                     .dob = text_of(row, "date_of_birth")});
  const Json prints = fp.to_json();
  for (const auto& [k, v] : prints.items()) out[k] = v;
  return out;
}

Page fetch_changes(db::Session& db, const Spec& spec, const std::optional<std::string>& low_xid,
                   const std::string& high_xid, int limit, long long after_id, const Context& ctx) {
  db::Params params;
  std::string cond;
  if (!low_xid) {
    cond = "t.sync_xid IS NULL OR t.sync_xid < CAST($1 AS xid8)";
    params = {high_xid};
  } else {
    cond = "t.sync_xid >= CAST($1 AS xid8) AND t.sync_xid < CAST($2 AS xid8)";
    params = {*low_xid, high_xid};
  }
  if (!spec.where.empty()) cond = "(" + cond + ") AND " + spec.where;
  // Only the columns a document is made of travel (notes, photos and the
  // like stay behind).
  std::vector<std::string> columns = spec.fields;
  for (const auto& fk : spec.fks) columns.push_back(fk.column);
  for (const auto& c : spec.reads) columns.push_back(c);
  std::string row = "json_build_object(";
  std::set<std::string> named;
  for (const auto& c : columns) {
    if (!named.insert(c).second) continue;
    if (named.size() > 1) row += ", ";
    std::string literal = "'";
    for (char ch : c) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
    row += literal + "', t." + db::quote_ident(c);
  }
  row += ")::text";
  const std::string sql = "SELECT t.id, t.global_id::text AS gid, t.sync_xid::text AS x, " + row + " AS j FROM " +
                          db::quote_ident(spec.table) + " t WHERE (" + cond + ") AND t.id > $" +
                          std::to_string(params.size() + 1) + " ORDER BY t.id LIMIT $" +
                          std::to_string(params.size() + 2);
  params.push_back(std::to_string(after_id));
  params.push_back(std::to_string(limit));
  const db::Result rows = db.exec(sql, params);
  Page page{{}, after_id};
  if (rows.empty()) return page;

  std::vector<Json> parsed;
  parsed.reserve(rows.size());
  for (const auto& r : rows) parsed.push_back(parse_row(r["j"].text()));

  // One look-up per foreign key per page, whatever the page's size.
  std::vector<std::map<long long, std::string>> gids(spec.fks.size());
  for (std::size_t k = 0; k < spec.fks.size(); ++k) {
    std::set<long long> ids;
    for (const auto& row : parsed) {
      auto it = row.find(spec.fks[k].column);
      if (it != row.end() && it->is_number_integer()) ids.insert(it->get<long long>());
    }
    if (ids.empty()) continue;
    const db::Result refs = db.exec("SELECT id, global_id::text AS gid FROM " + db::quote_ident(spec.fks[k].table) +
                                        " WHERE id = ANY($1::bigint[])",
                                    db::id_array(ids));
    for (const auto& ref : refs) gids[k][ref["id"].int64()] = ref["gid"].text();
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = parsed[i];
    Json data = Json::object();
    std::optional<Json> local_id;
    for (const auto& field : spec.fields) {
      auto it = row.find(field);
      Json value = it == row.end() ? Json(nullptr) : *it;
      if (field == "id") local_id = std::move(value);
      else data[field] = std::move(value);
    }
    if (local_id) data["local_id"] = *local_id;
    for (std::size_t k = 0; k < spec.fks.size(); ++k) {
      auto it = row.find(spec.fks[k].column);
      Json gid = nullptr;
      if (it != row.end() && it->is_number_integer()) {
        auto g = gids[k].find(it->get<long long>());
        if (g != gids[k].end()) gid = g->second;
      }
      data[spec.fks[k].member] = gid;
    }
    if (spec.derive) {
      const Json derived = spec.derive(row, ctx);
      for (const auto& [k, v] : derived.items()) data[k] = v;
    }
    page.docs.push_back(Json{{"type", spec.doc_type},
                             {"id", rows[i]["gid"].text()},
                             {"version", version_of(rows[i]["x"])},
                             {"deleted", false},
                             {"data", std::move(data)}});
  }
  page.last_id = rows[rows.size() - 1]["id"].int64();
  return page;
}

std::vector<Json> fetch_tombstones(db::Session& db, const std::optional<std::string>& low_xid,
                                   const std::string& high_xid) {
  std::vector<Json> out;
  if (!low_xid) return out;
  const db::Result rows = db.exec(
      "SELECT table_name, global_id::text AS gid, sync_xid::text AS x FROM sync_tombstones "
      "WHERE sync_xid >= CAST($1 AS xid8) AND sync_xid < CAST($2 AS xid8) ORDER BY id",
      *low_xid, high_xid);
  for (const auto& r : rows) {
    const Spec* spec = spec_by_table(r["table_name"].text());
    if (!spec) continue;
    out.push_back(Json{{"type", spec->doc_type},
                       {"id", r["gid"].text()},
                       {"version", version_of(r["x"])},
                       {"deleted", true},
                       {"data", Json::object()}});
  }
  return out;
}

}  // namespace corvance::sync::contract
