#include "db/repository/customer_repo.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/unicode.h"

namespace corvance::customer_repo {

namespace {

using db::Customer;
using db::Session;

constexpr std::string_view kById = "SELECT * FROM customers WHERE id = $1";
constexpr std::string_view kList =
    "SELECT * FROM customers WHERE is_system IS NOT TRUE ORDER BY last_name, id";
constexpr std::string_view kWalkin = "SELECT * FROM customers WHERE is_system IS TRUE LIMIT 1";
// Serialises first creations of the walk-in row: the table has no
// uniqueness rule on is_system.
constexpr std::string_view kWalkinLock = "SELECT pg_advisory_xact_lock(7301001)";
constexpr std::string_view kSearchHead = "SELECT * FROM customers WHERE is_system IS NOT TRUE";
// Customers of one last name in the order they were added, whatever plan
// the database picks.
constexpr std::string_view kSearchTail = " ORDER BY last_name, id";
constexpr std::string_view kBan =
    "UPDATE customers SET is_banned = true, updated_at = $2 WHERE id = $1";

// The columns update_customer may set; names come from this list only.
constexpr std::array<std::string_view, 29> kColumns = {
    "id",           "global_id",        "origin_store",   "import_ref",         "first_name",
    "last_name",    "address",          "city",           "state",              "zip_code",
    "date_of_birth", "id_type",         "id_number",      "id_state",           "phone",
    "email",        "photo_path",       "thumbprint_path", "notes",             "is_banned",
    "is_vip",       "sms_opt_out",      "sms_consent_at", "sms_consent_by_id",  "sms_consent_method",
    "sms_consent_phone", "is_system",   "created_at",     "updated_at"};

db::Param param_of(const Value& v) {
  return std::visit(
      [](const auto& x) -> db::Param {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return std::nullopt;
        else return db::to_param(x);
      },
      v);
}

// The search's statement and parameters; no statement when the query has no token.
std::optional<std::pair<std::string, db::Params>> search_statement(const std::string& query) {
  const auto tokens = unicode::split_words(unicode::decode_utf8(query));
  if (tokens.empty()) return std::nullopt;
  std::string sql(kSearchHead);
  db::Params params;
  for (const auto& token : tokens) {
    params.push_back("%" + unicode::encode_utf8(token) + "%");
    const std::string p = "$" + std::to_string(params.size());
    sql += " AND (first_name ILIKE " + p + " OR last_name ILIKE " + p + " OR phone ILIKE " + p + ")";
  }
  sql += kSearchTail;
  return std::pair{std::move(sql), std::move(params)};
}

Customer read_back(Session& s, long long id) { return db::read_row<Customer>(s.exec(kById, id)[0]); }

}  // namespace

Customer create_customer(const NewCustomer& c, Session* db) {
  return db::with_session(db, [&](Session& s) {
    Customer row{.first_name = c.first_name,
                 .last_name = c.last_name,
                 .address = c.address,
                 .city = c.city,
                 .state = c.state,
                 .zip_code = c.zip_code,
                 .date_of_birth = c.date_of_birth,
                 .id_type = c.id_type,
                 .id_number = c.id_number,
                 .id_state = c.id_state,
                 .phone = c.phone,
                 .email = c.email,
                 .notes = c.notes};
    Customer stored = db::insert(s, std::move(row));
    auto out = read_back(s, stored.id);
    s.commit();
    return out;
  });
}

std::optional<Customer> get_customer_by_id(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Customer> {
    db::Result res = s.exec(kById, customer_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<Customer>(res[0]);
  });
}

std::vector<Customer> list_customers(Session* db) {
  return db::with_session(db, [&](Session& s) { return db::read_rows<Customer>(s.exec(kList)); });
}

void list_customers(const db::EachRow<Customer>& each, Session* db) {
  db::with_session(db, [&](Session& s) { db::each_row<Customer>(s, kList, {}, each); });
}

std::vector<Customer> search_customers(const std::string& query, Session* db) {
  const auto statement = search_statement(query);
  if (!statement) return {};
  return db::with_session(db, [&](Session& s) { return db::read_rows<Customer>(s.exec(statement->first, statement->second)); });
}

void search_customers(const std::string& query, const db::EachRow<Customer>& each, Session* db) {
  const auto statement = search_statement(query);
  if (!statement) return;
  db::with_session(db, [&](Session& s) {
    db::each_row<Customer>(s, statement->first, statement->second, each);
  });
}

Customer get_or_create_walkin(Session* db) {
  return db::with_session(db, [&](Session& s) {
    db::Result res = s.exec(kWalkin);
    if (!res.empty()) return db::read_row<Customer>(res[0]);
    s.exec(kWalkinLock);
    res = s.exec(kWalkin);  // another request may have made it meanwhile
    if (!res.empty()) return db::read_row<Customer>(res[0]);
    Customer row{.first_name = WALKIN_FIRST_NAME,
                 .last_name = WALKIN_LAST_NAME,
                 .notes = "System account for anonymous cash sales. Do not edit or delete.",
                 .is_system = true};
    Customer stored = db::insert(s, std::move(row));
    auto out = read_back(s, stored.id);
    s.commit();
    return out;
  });
}

bool customer_has_id(const Customer* c) {
  return c && c->id_type && c->id_number && !c->id_number->empty();
}

std::optional<Customer> ban_customer(long long customer_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Customer> {
    if (s.exec(kById, customer_id).empty()) return std::nullopt;
    s.exec(kBan, customer_id, utc_now());
    auto out = read_back(s, customer_id);
    s.commit();
    return out;
  });
}

std::optional<Customer> update_customer(long long customer_id, const std::vector<Change>& changes,
                                        Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Customer> {
    if (s.exec(kById, customer_id).empty()) return std::nullopt;
    // A column named twice takes its last value.
    std::vector<std::pair<std::string_view, db::Param>> set;
    for (const Change& c : changes) {
      auto known = std::find(kColumns.begin(), kColumns.end(), c.column);
      if (known == kColumns.end()) continue;
      auto same = std::find_if(set.begin(), set.end(), [&](const auto& e) { return e.first == *known; });
      if (same != set.end()) same->second = param_of(c.value);
      else set.emplace_back(*known, param_of(c.value));
    }
    if (!set.empty()) {
      if (std::find_if(set.begin(), set.end(), [](const auto& e) { return e.first == "updated_at"; }) ==
          set.end())
        set.emplace_back("updated_at", db::to_param(utc_now()));
      db::Params params{db::to_param(customer_id)};
      std::string assignments;
      for (auto& [column, value] : set) {
        params.push_back(std::move(value));
        if (!assignments.empty()) assignments += ", ";
        assignments += db::quote_ident(column) + " = $" + std::to_string(params.size());
      }
      s.exec("UPDATE customers SET " + assignments + " WHERE id = $1", params);
    }
    auto out = read_back(s, customer_id);
    s.commit();
    return out;
  });
}

}  // namespace corvance::customer_repo
