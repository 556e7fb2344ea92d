// employee pin salt
//
// Revision ID: c1d2e3f4a5b6
// Revises: b1c2d3e4f5a6
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Existing employees keep NULL (the install-wide salt) until they next sign in.
void upgrade(Ops& ops) { ops.execute("ALTER TABLE employees ADD COLUMN pin_salt VARCHAR(64)"); }

void downgrade(Ops& ops) { ops.execute("ALTER TABLE employees DROP COLUMN pin_salt"); }

}  // namespace

const Revision& rev_c1d2e3f4a5b6() {
  static const Revision r{"c1d2e3f4a5b6",      "b1c2d3e4f5a6", "employee_pin_salt",
                          "employee pin salt", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
