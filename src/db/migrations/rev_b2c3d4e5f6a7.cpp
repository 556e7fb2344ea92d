// item metal
//
// Revision ID: b2c3d4e5f6a7
// Revises: a1b2c3d4e5f6
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Plain text rather than an enum type, so new metals need no schema change.
void upgrade(Ops& ops) { ops.execute("ALTER TABLE items ADD COLUMN metal VARCHAR(20)"); }

void downgrade(Ops& ops) { ops.execute("ALTER TABLE items DROP COLUMN metal"); }

}  // namespace

const Revision& rev_b2c3d4e5f6a7() {
  static const Revision r{"b2c3d4e5f6a7", "a1b2c3d4e5f6", "item_metal",
                          "item metal",   upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
