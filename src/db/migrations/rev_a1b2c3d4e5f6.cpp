// item notes
//
// Revision ID: a1b2c3d4e5f6
// Revises: d7e8f9a0b1c2
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The column is nullable and has no default, so items already stored simply read NULL.
void upgrade(Ops& ops) { ops.execute("ALTER TABLE items ADD COLUMN notes TEXT"); }

// Notes typed since the upgrade are lost; upgrading again brings back an empty column.
void downgrade(Ops& ops) { ops.execute("ALTER TABLE items DROP COLUMN notes"); }

}  // namespace

const Revision& rev_a1b2c3d4e5f6() {
  static const Revision r{"a1b2c3d4e5f6", "d7e8f9a0b1c2", "item_notes",
                          "item notes",   upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
