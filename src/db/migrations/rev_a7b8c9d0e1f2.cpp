// interest writeoff
//
// Revision ID: a7b8c9d0e1f2
// Revises: f6a7b8c9d0e1
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// A forgiven month shows as a loss of its own, never as a payment.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TYPE transactiontype ADD VALUE IF NOT EXISTS 'writeoff'",
                   "ALTER TYPE loaneventtype ADD VALUE IF NOT EXISTS 'waived'",
               });
}

// Enum values cannot be removed; nothing to undo.
void downgrade(Ops&) {}

}  // namespace

const Revision& rev_a7b8c9d0e1f2() {
  static const Revision r{"a7b8c9d0e1f2",      "f6a7b8c9d0e1", "interest_writeoff",
                          "interest writeoff", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
