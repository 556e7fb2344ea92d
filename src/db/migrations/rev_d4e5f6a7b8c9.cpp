// item resale hold
//
// Revision ID: d4e5f6a7b8c9
// Revises: c3d4e5f6a7b8
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The 90-day resale hold of a forfeited pledge, apart from the LEADS hold.
void upgrade(Ops& ops) {
  ops.execute("ALTER TABLE items ADD COLUMN resale_hold_until TIMESTAMP WITHOUT TIME ZONE");
}

void downgrade(Ops& ops) { ops.execute("ALTER TABLE items DROP COLUMN resale_hold_until"); }

}  // namespace

const Revision& rev_d4e5f6a7b8c9() {
  static const Revision r{"d4e5f6a7b8c9",     "c3d4e5f6a7b8", "item_resale_hold",
                          "item resale hold", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
