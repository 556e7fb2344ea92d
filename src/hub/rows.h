#pragma once
// Reading, inserting and updating the Hub's rows, derived from the column
// descriptions in hub/hub_schema.h. `db::read_row<T>` / `db::read_rows<T>`
// read any of them from a `SELECT *` result.
#include <optional>
#include <string>

#include "hub/db.h"
#include "hub/hub_schema.h"

namespace corvance::hub {

void from_row(const db::Row& r, HubSetting& out);
void from_row(const db::Row& r, HubUser& out);
void from_row(const db::Row& r, Node& out);
void from_row(const db::Row& r, Invite& out);
void from_row(const db::Row& r, Document& out);
void from_row(const db::Row& r, DailyRollup& out);
void from_row(const db::Row& r, SeenNonce& out);
void from_row(const db::Row& r, HubAudit& out);

// INSERT ... RETURNING *: unset creation times become now; the row comes
// back as stored (with its id).
HubSetting insert(db::Session& s, HubSetting row);
HubUser insert(db::Session& s, HubUser row);
Node insert(db::Session& s, Node row);
Invite insert(db::Session& s, Invite row);
Document insert(db::Session& s, Document row);
DailyRollup insert(db::Session& s, DailyRollup row);
SeenNonce insert(db::Session& s, SeenNonce row);
HubAudit insert(db::Session& s, HubAudit row);

// Writes every column back by the row's key; NotFound when it is gone.
HubUser update(db::Session& s, const HubUser& row);
Node update(db::Session& s, const Node& row);
Invite update(db::Session& s, const Invite& row);

}  // namespace corvance::hub

namespace corvance::hub_rows {

std::optional<hub::HubUser> find_user(long long id, db::Session& db);
hub::HubUser insert_user(const hub::HubUser& user, db::Session& db);

std::optional<hub::Node> find_node(const std::string& id, db::Session& db);
hub::Node insert_node(const hub::Node& node, db::Session& db);

}  // namespace corvance::hub_rows
