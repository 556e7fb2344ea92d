#pragma once
// Brings the Hub database to the head of its own history on every start:
// all pending revisions in one transaction on one unpooled connection, with
// the version row changed inside it, so a run is applied whole or not at
// all. Silent; errors pass to the caller unchanged.
#include "db/migrations/runner.h"

namespace corvance::hub_migrate {

inline constexpr const char* VERSION_TABLE = "hub_alembic_version";

const migrations::History& history();

// Upgrades the database at hub_db::database_url() (initialising that module).
void upgrade_head();

// Look-up indexes the store API leans on (a store's own documents by
// sequence, nonces by time), made when missing; the schema's revisions are
// the fixed history, so these stand beside it. Run at start-up.
void install_lookup_indexes();

}  // namespace corvance::hub_migrate
