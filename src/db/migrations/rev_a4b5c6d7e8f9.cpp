// customer is_vip
//
// Revision ID: a4b5c6d7e8f9
// Revises: f3a4b5c6d7e8
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  // NOT NULL works on a table that already has rows only because the default gives them false; an
  // insert that omits is_vip gets false too.
  ops.execute("ALTER TABLE customers ADD COLUMN is_vip BOOLEAN DEFAULT false NOT NULL");
}

// Which customers were marked is not kept anywhere.
void downgrade(Ops& ops) { ops.execute("ALTER TABLE customers DROP COLUMN is_vip"); }

}  // namespace

const Revision& rev_a4b5c6d7e8f9() {
  static const Revision r{"a4b5c6d7e8f9",    "f3a4b5c6d7e8", "customer_is_vip",
                          "customer is_vip", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
