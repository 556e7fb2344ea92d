// loan event payment type
//
// Revision ID: b0c1d2e3f4a5
// Revises: a9b0c1d2e3f4
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The back-fill classifies by the same note prefixes the reports always
// used, so no payment changes side; what they can't classify stays NULL.
// It runs before loan_events becomes append-only further up the chain.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE loan_events ADD COLUMN payment_type VARCHAR(20)",
                   "UPDATE loan_events SET payment_type = 'interest' "
                   "WHERE event_type = 'payment' AND notes LIKE 'Interest%'",
                   "UPDATE loan_events SET payment_type = 'principal' "
                   "WHERE event_type = 'payment' AND notes LIKE 'Principal%'",
               });
}

void downgrade(Ops& ops) { ops.execute("ALTER TABLE loan_events DROP COLUMN payment_type"); }

}  // namespace

const Revision& rev_b0c1d2e3f4a5() {
  static const Revision r{
      "b0c1d2e3f4a5", "a9b0c1d2e3f4", "loan_event_payment_type", "loan event payment type",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
