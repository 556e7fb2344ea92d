// item quantity
//
// Revision ID: e3f4a5b6c7d8
// Revises: d2e3f4a5b6c7
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Existing items and lines become single-unit records through the defaults.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE items ADD COLUMN quantity INTEGER DEFAULT '1' NOT NULL",
                   "ALTER TABLE items ADD COLUMN is_stackable BOOLEAN DEFAULT 'false' NOT NULL",
                   "ALTER TABLE transactions ADD COLUMN quantity INTEGER DEFAULT '1' NOT NULL",
               });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE transactions DROP COLUMN quantity",
                   "ALTER TABLE items DROP COLUMN is_stackable",
                   "ALTER TABLE items DROP COLUMN quantity",
               });
}

}  // namespace

const Revision& rev_e3f4a5b6c7d8() {
  static const Revision r{"e3f4a5b6c7d8",  "d2e3f4a5b6c7", "item_quantity",
                          "item quantity", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
