// item shelf location
//
// Revision ID: f3a4b5c6d7e8
// Revises: e2f3a4b5c6d7
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Nullable without a default, so existing items read NULL and PostgreSQL need not rewrite the
// table.
void upgrade(Ops& ops) { ops.execute("ALTER TABLE items ADD COLUMN shelf_location VARCHAR(120)"); }

// Locations stored since the upgrade are lost with the column.
void downgrade(Ops& ops) { ops.execute("ALTER TABLE items DROP COLUMN shelf_location"); }

}  // namespace

const Revision& rev_f3a4b5c6d7e8() {
  static const Revision r{"f3a4b5c6d7e8",        "e2f3a4b5c6d7", "item_shelf_location",
                          "item shelf location", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
