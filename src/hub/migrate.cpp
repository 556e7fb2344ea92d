#include "hub/migrate.h"

#include "hub/db.h"
#include "hub/migrations/revisions.h"

namespace corvance::hub_migrate {

const migrations::History& history() {
  static const migrations::History h{
      VERSION_TABLE,
      {&hub_migrations::h0001_initial(), &hub_migrations::h0002_node_seal_key(),
       &hub_migrations::h0003_document_data_bytes()},
      false};
  return h;
}

void upgrade_head() { migrations::upgrade_head(history(), hub_db::database_url()); }

void install_lookup_indexes() {
  db::Session s;
  // A busy table waits for the next start rather than holding writers up.
  s.exec("SET LOCAL lock_timeout = '5s'");
  // The change feed walks each other store's documents from the cursor on,
  // so a store alone on the Hub never reads its own.
  s.exec("CREATE INDEX IF NOT EXISTS ix_documents_owner_seq ON documents (owner_node, hub_seq)");
  // The replay guard forgets nonces by age on every signed request.
  s.exec("CREATE INDEX IF NOT EXISTS ix_seen_nonces_seen_at ON seen_nonces (seen_at)");
  s.commit();
}

}  // namespace corvance::hub_migrate
