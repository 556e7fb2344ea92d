// condition open_box and new
//
// Revision ID: b6c7d8e9f0a1
// Revises: a5b6c7d8e9f0
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// fair and very_good stay in the type so rows holding them stay valid.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TYPE itemcondition ADD VALUE IF NOT EXISTS 'open_box'",
                   "ALTER TYPE itemcondition ADD VALUE IF NOT EXISTS 'new'",
               });
}

void downgrade(Ops&) {}

}  // namespace

const Revision& rev_b6c7d8e9f0a1() {
  static const Revision r{"b6c7d8e9f0a1",           "a5b6c7d8e9f0", "condition_open_box_new",
                          "condition open_box new", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
