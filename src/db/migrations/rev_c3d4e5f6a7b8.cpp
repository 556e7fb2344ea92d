// item police hold
//
// Revision ID: c3d4e5f6a7b8
// Revises: b2c3d4e5f6a7
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  // IF NOT EXISTS matters on a second upgrade, since the downgrade leaves both values behind.
  // PostgreSQL won't let a newly added enum value be used in the transaction that added it, so no
  // statement here writes one.
  run_all(ops, {
                   "ALTER TYPE itemstatus ADD VALUE IF NOT EXISTS 'police_hold'",
                   "ALTER TYPE itemstatus ADD VALUE IF NOT EXISTS 'returned'",
                   "ALTER TABLE items ADD COLUMN police_hold_until TIMESTAMP WITHOUT TIME ZONE",
                   "ALTER TABLE items ADD COLUMN police_hold_reason VARCHAR(255)",
               });
}

// The two status values stay in itemstatus.
void downgrade(Ops& ops) {
  // Only the hold dates and reasons are lost; no row has its status rewritten.
  run_all(ops, {
                   "ALTER TABLE items DROP COLUMN police_hold_reason",
                   "ALTER TABLE items DROP COLUMN police_hold_until",
               });
}

}  // namespace

const Revision& rev_c3d4e5f6a7b8() {
  static const Revision r{"c3d4e5f6a7b8",     "b2c3d4e5f6a7", "item_police_hold",
                          "item police hold", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
