#pragma once
// The Hub database's own schema history, kept apart from the shop's: its
// revisions are compiled in and recorded in hub_alembic_version.
#include "db/migrations/revision.h"

namespace corvance::hub_migrations {

const migrations::Revision& h0001_initial();
const migrations::Revision& h0002_node_seal_key();
const migrations::Revision& h0003_document_data_bytes();

}  // namespace corvance::hub_migrations
