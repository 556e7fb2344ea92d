// item sub category
//
// Revision ID: d2e3f4a5b6c7
// Revises: c1d2e3f4a5b6
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) { ops.execute("ALTER TABLE items ADD COLUMN sub_category VARCHAR(100)"); }

void downgrade(Ops& ops) { ops.execute("ALTER TABLE items DROP COLUMN sub_category"); }

}  // namespace

const Revision& rev_d2e3f4a5b6c7() {
  static const Revision r{"d2e3f4a5b6c7",      "c1d2e3f4a5b6", "item_sub_category",
                          "item sub category", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
