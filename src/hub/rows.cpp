#include "hub/rows.h"

#include "db/row_mapping.h"

namespace corvance::hub {

void from_row(const db::Row& r, HubSetting& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, HubUser& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, Node& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, Invite& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, Document& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, DailyRollup& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, SeenNonce& out) { db::read_columns(r, out); }
void from_row(const db::Row& r, HubAudit& out) { db::read_columns(r, out); }

HubSetting insert(db::Session& s, HubSetting row) { return db::insert_row(s, std::move(row)); }
HubUser insert(db::Session& s, HubUser row) { return db::insert_row(s, std::move(row)); }
Node insert(db::Session& s, Node row) { return db::insert_row(s, std::move(row)); }
Invite insert(db::Session& s, Invite row) { return db::insert_row(s, std::move(row)); }
Document insert(db::Session& s, Document row) { return db::insert_row(s, std::move(row)); }
DailyRollup insert(db::Session& s, DailyRollup row) { return db::insert_row(s, std::move(row)); }
SeenNonce insert(db::Session& s, SeenNonce row) { return db::insert_row(s, std::move(row)); }
HubAudit insert(db::Session& s, HubAudit row) { return db::insert_row(s, std::move(row)); }

HubUser update(db::Session& s, const HubUser& row) {
  return db::update_row(s, row, "The Hub user was not found.");
}
Node update(db::Session& s, const Node& row) { return db::update_row(s, row, "The store was not found."); }
Invite update(db::Session& s, const Invite& row) {
  return db::update_row(s, row, "The invite was not found.");
}

}  // namespace corvance::hub

namespace corvance::hub_rows {

std::optional<hub::HubUser> find_user(long long id, db::Session& db) {
  auto r = db.exec("SELECT * FROM hub_users WHERE id = $1", id);
  if (r.empty()) return std::nullopt;
  return db::read_row<hub::HubUser>(r[0]);
}

hub::HubUser insert_user(const hub::HubUser& user, db::Session& db) { return hub::insert(db, user); }

std::optional<hub::Node> find_node(const std::string& id, db::Session& db) {
  auto r = db.exec("SELECT * FROM nodes WHERE id = $1", id);
  if (r.empty()) return std::nullopt;
  return db::read_row<hub::Node>(r[0]);
}

hub::Node insert_node(const hub::Node& node, db::Session& db) { return hub::insert(db, node); }

}  // namespace corvance::hub_rows
