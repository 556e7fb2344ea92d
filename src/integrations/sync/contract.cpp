/*
 * Turns local table rows into the JSON documents that sync publishes, driven by one table of specs
 * that names each kind's columns, foreign keys, row filter and derived members. The database
 * builds each row's data object, fetch_change_texts wraps it in an envelope with type, global id
 * and version, and fetch_changes parses those same texts. Callers page through a window of
 * transaction ids by passing last_id back as after_id. Deletions come separately, from the
 * tombstone table, through fetch_tombstones.
 */
#include "integrations/sync/contract.h"

#include <set>

#include "core/unicode.h"
#include "integrations/sync/bans.h"

namespace corvance::sync::contract {

namespace {

// A missing member, a null and a value of another type all give nullopt, so callers need no type
// checks of their own.
std::optional<std::string> text_of(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A column reaches a document only by being listed here, and the listed order is the member order.
// The customer spec also has a row filter, a derive function and the columns that function reads.
// The full id_number and date_of_birth appear only among those reads: adding them to the fields
// would publish them in full.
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
       {"first_name", "last_name", "id_number", "id_state", "date_of_birth"}},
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

// The version stays text, as a 64-bit transaction id can exceed what a JSON reader holding numbers
// as doubles keeps exactly.
Json version_of(const db::Field& f) { return f.is_null() ? Json(nullptr) : Json(f.text()); }

}  // namespace

const std::vector<Spec>& SPECS() {
  // Built once, on first use, and never changed, so the pointers spec_by_table hands out stay
  // valid.
  static const std::vector<Spec> specs = build_specs();
  return specs;
}

// Gives nullptr for a table that isn't synced; callers must check.
const Spec* spec_by_table(std::string_view table) {
  for (const auto& s : SPECS())
    if (s.table == table) return &s;
  return nullptr;
}

// Quotes numbers that have a fraction or exponent so that no parser rounds them through a double:
// {"a":12.50,"b":3} becomes {"a":"12.50","b":3}. Integers stay numbers, and text inside strings is
// left alone. Expects valid JSON, since it scans characters and checks no syntax.
std::string numbers_as_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so \" doesn't end the string
      // and the digits after it aren't taken for a number.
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
      // Steps back to the number's last character, because the loop's own increment moves past it.
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

Json parse_row(std::string_view text) { return Json::parse(numbers_as_text(text)); }

// Adds the members that can't be copied from a column: the last four characters of the ID number
// and the ban fingerprints. Without a company key the fingerprints are left out, while id_last4 is
// still set, to null when the number is blank.
Json _customer_derived(const Json& row, const Context& ctx) {
  const std::string number = unicode::strip(text_of(row, "id_number").value_or(""));
  Json out = Json::object();
  if (number.empty()) {
    out["id_last4"] = nullptr;
  } else {
    // Counts code points, not bytes, so a multi-byte character is never cut in half. A number of
    // four characters or fewer is kept whole: "AB123456" gives "3456", "123" gives "123".
    const std::u32string chars = unicode::decode_utf8(number);
    out["id_last4"] = unicode::encode_utf8(chars.size() > 4 ? chars.substr(chars.size() - 4) : chars);
  }
  const bans::Fingerprints fp =
      bans::hashes(ctx.company_key, {.id_state = text_of(row, "id_state"),
                                     .id_number = number,
                                     .first = text_of(row, "first_name"),
                                     .last = text_of(row, "last_name"),
                                     .dob = text_of(row, "date_of_birth")});
  // Kept in a named variable because items() only refers to the object; a temporary could be gone
  // before the loop runs.
  const Json prints = fp.to_json();
  for (const auto& [k, v] : prints.items()) out[k] = v;
  return out;
}

namespace {

// Doubles single quotes, as SQL string literals require: it's becomes 'it''s'.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The kind's data members, in the document's order, as one JSON object
// built by the database: the fields (the local id last, as `local_id`),
// then each foreign key's global id. Only these columns leave the table.
std::string data_object(const Spec& spec) {
  std::vector<std::string> members;
  bool local_id = false;
  for (const auto& f : spec.fields) {
    if (f == "id") local_id = true;
    else members.push_back(sql_literal(f) + ", t." + db::quote_ident(f));
  }
  if (local_id) members.push_back("'local_id', t.id");
  // Local ids mean nothing in another store, so each reference is published as the target row's
  // global id. An empty reference still gives its member, with null.
  for (const auto& fk : spec.fks)
    members.push_back(sql_literal(fk.member) + ", (SELECT r.global_id::text FROM " + db::quote_ident(fk.table) +
                      " r WHERE r.id = t." + db::quote_ident(fk.column) + ")");
  std::string out = "json_build_object(";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
  return out + ")::text";
}

}  // namespace

// Returns one page in id order. An empty page keeps last_id at after_id, so the caller's position
// doesn't move back.
TextPage fetch_change_texts(db::Session& db, const Spec& spec, const std::optional<std::string>& low_xid,
                            const std::string& high_xid, int limit, long long after_id, const Context& ctx) {
  db::Params params;
  std::string cond;
  if (!low_xid) {
    // Without a lower bound this is a full read, which also takes rows that have no transaction id
    // yet. A bounded read leaves those out, since a comparison with NULL is never true.
    cond = "t.sync_xid IS NULL OR t.sync_xid < CAST($1 AS xid8)";
    params = {high_xid};
  } else {
    // The upper bound is excluded, so a following window that starts at this one's high_xid
    // neither repeats nor skips a row at the border.
    cond = "t.sync_xid >= CAST($1 AS xid8) AND t.sync_xid < CAST($2 AS xid8)";
    params = {*low_xid, high_xid};
  }
  // The brackets matter: AND binds tighter than OR, so without them the filter would apply to only
  // half of the condition.
  if (!spec.where.empty()) cond = "(" + cond + ") AND " + spec.where;
  std::string reads;
  if (spec.derive) {
    // The derive function's inputs come back as a separate column, r, so they never enter the
    // published object d.
    reads = ", json_build_object(";
    for (std::size_t i = 0; i < spec.reads.size(); ++i)
      reads += (i ? ", " : "") + sql_literal(spec.reads[i]) + ", t." + db::quote_ident(spec.reads[i]);
    reads += ")::text AS r";
  }
  // Placeholder numbers follow from the bounds already in params: after_id and limit are $2 and $3
  // in a full read, $3 and $4 in a bounded one. They must be pushed below in that order.
  const std::string sql = "SELECT t.id, t.global_id::text AS gid, t.sync_xid::text AS x, " + data_object(spec) +
                          " AS d" + reads + " FROM " + db::quote_ident(spec.table) + " t WHERE (" + cond +
                          ") AND t.id > $" + std::to_string(params.size() + 1) + " ORDER BY t.id LIMIT $" +
                          std::to_string(params.size() + 2);
  params.push_back(std::to_string(after_id));
  params.push_back(std::to_string(limit));
  const db::Result rows = db.exec(sql, params);
  TextPage page{{}, after_id};
  if (rows.empty()) return page;
  page.docs.reserve(rows.size());
  const std::string head = "{\"type\":" + Json(spec.doc_type).dump() + ",\"id\":";
  for (const auto& r : rows) {
    // The database wrote the object; numbers with a fraction become text,
    // and the derived members go in before its end.
    std::string data = numbers_as_text(r["d"].text());
    if (spec.derive) {
      const Json derived = spec.derive(parse_row(r["r"].text()), ctx);
      for (const auto& [k, v] : derived.items()) {
        // Each member reopens the object and closes it again: {"a":1} becomes
        // {"a":1,"id_last4":"3456"}. The comma is skipped when only the opening brace is left.
        data.pop_back();  // the closing brace
        data += data.size() > 1 ? "," : "";
        data += Json(k).dump() + ":" + v.dump() + "}";
      }
    }
    std::string doc = head;
    doc += Json(r["gid"].text()).dump();
    doc += ",\"version\":";
    doc += r["x"].is_null() ? std::string("null") : Json(r["x"].text()).dump();
    doc += ",\"deleted\":false,\"data\":";
    doc += data;
    doc += '}';
    page.docs.push_back(std::move(doc));
  }
  page.last_id = rows[rows.size() - 1]["id"].int64();
  return page;
}

// Takes the same page as parsed documents. Fractions are already text by then, so parsing can't
// round them.
Page fetch_changes(db::Session& db, const Spec& spec, const std::optional<std::string>& low_xid,
                   const std::string& high_xid, int limit, long long after_id, const Context& ctx) {
  TextPage texts = fetch_change_texts(db, spec, low_xid, high_xid, limit, after_id, ctx);
  Page page{{}, texts.last_id};
  page.docs.reserve(texts.docs.size());
  for (const auto& d : texts.docs) page.docs.push_back(Json::parse(d));
  return page;
}

std::vector<Json> fetch_tombstones(db::Session& db, const std::optional<std::string>& low_xid,
                                   const std::string& high_xid) {
  std::vector<Json> out;
  // A full read reports no deletions, only the rows that exist.
  if (!low_xid) return out;
  const db::Result rows = db.exec(
      "SELECT table_name, global_id::text AS gid, sync_xid::text AS x FROM sync_tombstones "
      "WHERE sync_xid >= CAST($1 AS xid8) AND sync_xid < CAST($2 AS xid8) ORDER BY id",
      *low_xid, high_xid);
  for (const auto& r : rows) {
    const Spec* spec = spec_by_table(r["table_name"].text());
    // Tombstones of tables without a spec are dropped, as there is no document type to report them
    // under.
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
