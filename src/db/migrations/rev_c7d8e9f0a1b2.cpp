// item brand, model and sub-categories
//
// Revision ID: c7d8e9f0a1b2
// Revises: b6c7d8e9f0a1
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// All four columns are nullable and have no default, so items already in the table read NULL until
// something writes a value.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE items ADD COLUMN sub_category_2 VARCHAR(100)",
                   "ALTER TABLE items ADD COLUMN sub_category_3 VARCHAR(100)",
                   "ALTER TABLE items ADD COLUMN brand VARCHAR(120)",
                   "ALTER TABLE items ADD COLUMN model VARCHAR(120)",
               });
}

// Whatever the four columns held is lost; a later upgrade brings them back empty.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE items DROP COLUMN model",
                   "ALTER TABLE items DROP COLUMN brand",
                   "ALTER TABLE items DROP COLUMN sub_category_3",
                   "ALTER TABLE items DROP COLUMN sub_category_2",
               });
}

}  // namespace

// The static is built on the first call and every later call returns the same object.
const Revision& rev_c7d8e9f0a1b2() {
  static const Revision r{
      "c7d8e9f0a1b2", "b6c7d8e9f0a1", "item_brand_model_subcats", "item brand model subcats",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
