#pragma once
// Reading and inserting the Hub rows the core itself needs, with the
// program-side defaults applied at insert (role, flags, creation times).
#include <optional>
#include <string>

#include "hub/db.h"
#include "hub/hub_schema.h"

namespace corvance::hub_rows {

std::optional<hub::HubUser> find_user(long long id, db::Session& db);
// Inserts with the defaults; returns the row as stored (id and times).
hub::HubUser insert_user(const hub::HubUser& user, db::Session& db);

std::optional<hub::Node> find_node(const std::string& id, db::Session& db);
// paired_at defaults to now when not set.
hub::Node insert_node(const hub::Node& node, db::Session& db);

}  // namespace corvance::hub_rows
