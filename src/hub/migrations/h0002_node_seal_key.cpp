// nodes.seal_key: each store's X25519 public key for end-to-end sealed
// payloads. Stores linked before it get none and must link again.
#include "hub/migrations/revisions.h"

namespace corvance::hub_migrations {

namespace {

void upgrade(migrations::Ops& op) { op.execute("ALTER TABLE nodes ADD COLUMN seal_key VARCHAR(80)"); }

void downgrade(migrations::Ops& op) { op.execute("ALTER TABLE nodes DROP COLUMN seal_key"); }

}  // namespace

const migrations::Revision& h0002_node_seal_key() {
  static const migrations::Revision r{
      "h0002", "h0001", "node_seal_key",
      "nodes.seal_key: each store's X25519 public key for end-to-end sealed payloads", upgrade,
      downgrade};
  return r;
}

}  // namespace corvance::hub_migrations
