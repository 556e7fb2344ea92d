#include "hub/rows.h"

namespace corvance::hub_rows {

namespace {

constexpr const char* kUserColumns =
    "id, username, display_name, password_hash, role, is_active, created_at";
constexpr const char* kNodeColumns =
    "id, store_id, code, name, public_key, seal_key, pos_version, contract, paired_at, last_seen, "
    "last_push_at, last_pull_at, revoked_at, loan_book::text AS loan_book, loan_book_at";

hub::HubUser user_of(const db::Row& r) {
  return {r["id"].int64(),        r["username"].str(),    r["display_name"].str(),
          r["password_hash"].str(), r["role"].str(),      r["is_active"].boolean(),
          r["created_at"].timestamp()};
}

hub::Node node_of(const db::Row& r) {
  return {r["id"].str(),
          r["store_id"].str(),
          r["code"].str(),
          r["name"].str(),
          r["public_key"].str(),
          r["seal_key"].opt_str(),
          r["pos_version"].opt_str(),
          r["contract"].opt_str(),
          r["paired_at"].timestamp(),
          r["last_seen"].opt_timestamp(),
          r["last_push_at"].opt_timestamp(),
          r["last_pull_at"].opt_timestamp(),
          r["revoked_at"].opt_timestamp(),
          r["loan_book"].opt_str(),
          r["loan_book_at"].opt_timestamp()};
}

bool unset(Timestamp t) { return t == Timestamp{}; }

}  // namespace

std::optional<hub::HubUser> find_user(long long id, db::Session& db) {
  auto r = db.exec(std::string("SELECT ") + kUserColumns + " FROM hub_users WHERE id = $1", id);
  if (r.empty()) return std::nullopt;
  return user_of(r[0]);
}

hub::HubUser insert_user(const hub::HubUser& u, db::Session& db) {
  auto r = db.exec(std::string("INSERT INTO hub_users (username, display_name, password_hash, role, "
                               "is_active, created_at) VALUES ($1, $2, $3, $4, $5, $6) RETURNING ") +
                       kUserColumns,
                   u.username, u.display_name, u.password_hash, u.role, u.is_active,
                   unset(u.created_at) ? utc_now() : u.created_at);
  return user_of(r[0]);
}

std::optional<hub::Node> find_node(const std::string& id, db::Session& db) {
  auto r = db.exec(std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE id = $1", id);
  if (r.empty()) return std::nullopt;
  return node_of(r[0]);
}

hub::Node insert_node(const hub::Node& n, db::Session& db) {
  auto r = db.exec(
      std::string("INSERT INTO nodes (id, store_id, code, name, public_key, seal_key, pos_version, "
                  "contract, paired_at, last_seen, last_push_at, last_pull_at, revoked_at, "
                  "loan_book, loan_book_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                  "$12, $13, $14::jsonb, $15) RETURNING ") +
          kNodeColumns,
      n.id, n.store_id, n.code, n.name, n.public_key, n.seal_key, n.pos_version, n.contract,
      unset(n.paired_at) ? utc_now() : n.paired_at, n.last_seen, n.last_push_at, n.last_pull_at,
      n.revoked_at, n.loan_book, n.loan_book_at);
  return node_of(r[0]);
}

}  // namespace corvance::hub_rows
