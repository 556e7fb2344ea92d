#include "hub/migrate.h"

#include "hub/db.h"
#include "hub/migrations/revisions.h"

namespace corvance::hub_migrate {

const migrations::History& history() {
  static const migrations::History h{
      VERSION_TABLE,
      {&hub_migrations::h0001_initial(), &hub_migrations::h0002_node_seal_key()},
      false};
  return h;
}

void upgrade_head() { migrations::upgrade_head(history(), hub_db::database_url()); }

}  // namespace corvance::hub_migrate
