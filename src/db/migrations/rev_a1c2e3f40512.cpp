// add customer is_system (walk-in sentinel)
//
// Revision ID: a1c2e3f40512
// Revises: fbfb09eeb1af
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The server default fills false into every existing customer.
void upgrade(Ops& ops) {
  ops.execute("ALTER TABLE customers ADD COLUMN is_system BOOLEAN DEFAULT false NOT NULL");
}

void downgrade(Ops& ops) { ops.execute("ALTER TABLE customers DROP COLUMN is_system"); }

}  // namespace

const Revision& rev_a1c2e3f40512() {
  static const Revision r{"a1c2e3f40512",
                          "fbfb09eeb1af",
                          "add_customer_is_system_walkin",
                          "add customer is_system walkin",
                          upgrade,
                          downgrade};
  return r;
}

}  // namespace corvance::migrations
