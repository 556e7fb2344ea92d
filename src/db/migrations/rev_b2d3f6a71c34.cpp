// add item hold_until (LEADS reporting hold)
//
// Revision ID: b2d3f6a71c34
// Revises: a1c2e3f40512
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  ops.execute("ALTER TABLE items ADD COLUMN hold_until TIMESTAMP WITHOUT TIME ZONE");
}

void downgrade(Ops& ops) { ops.execute("ALTER TABLE items DROP COLUMN hold_until"); }

}  // namespace

const Revision& rev_b2d3f6a71c34() {
  static const Revision r{
      "b2d3f6a71c34", "a1c2e3f40512", "add_item_hold_until_leads", "add item hold_until leads",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
