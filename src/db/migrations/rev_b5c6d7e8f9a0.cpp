// transaction ticket_id
//
// Revision ID: b5c6d7e8f9a0
// Revises: a4b5c6d7e8f9
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Rows of one multi-item ticket share a ticket_id; older rows stay NULL.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE transactions ADD COLUMN ticket_id VARCHAR(36)",
                   "CREATE INDEX ix_transactions_ticket_id ON transactions (ticket_id)",
               });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_transactions_ticket_id",
                   "ALTER TABLE transactions DROP COLUMN ticket_id",
               });
}

}  // namespace

const Revision& rev_b5c6d7e8f9a0() {
  static const Revision r{"b5c6d7e8f9a0",          "a4b5c6d7e8f9", "transaction_ticket_id",
                          "transaction ticket_id", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
