// layaway pickup flow
//
// Revision ID: c3e4a7b92d56
// Revises: b2d3f6a71c34
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  // Without BEFORE or AFTER, a new value sorts after those already in its type, so layawaystatus
  // ends partially_paid, fully_paid, picked_up on a first run. Existing layaways get a NULL
  // picked_up_at.
  run_all(ops, {
                   "ALTER TYPE layawaystatus ADD VALUE IF NOT EXISTS 'partially_paid'",
                   "ALTER TYPE layawaystatus ADD VALUE IF NOT EXISTS 'fully_paid'",
                   "ALTER TYPE layawaystatus ADD VALUE IF NOT EXISTS 'picked_up'",
                   "ALTER TYPE itemstatus ADD VALUE IF NOT EXISTS 'awaiting_pickup'",
                   "ALTER TABLE layaways ADD COLUMN picked_up_at TIMESTAMP WITHOUT TIME ZONE",
               });
}

// The four enum values stay.
void downgrade(Ops& ops) { ops.execute("ALTER TABLE layaways DROP COLUMN picked_up_at"); }

}  // namespace

const Revision& rev_c3e4a7b92d56() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const Revision r{"c3e4a7b92d56",        "b2d3f6a71c34", "layaway_pickup_flow",
                          "layaway pickup flow", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
