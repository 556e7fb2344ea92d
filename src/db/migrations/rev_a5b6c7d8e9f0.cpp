// transaction refund
//
// Revision ID: a5b6c7d8e9f0
// Revises: f4a5b6c7d8e9
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// A refund names the sale it reverses, so a second refund can be refused.
void upgrade(Ops& ops) {
  run_all(ops,
          {
              "ALTER TYPE transactiontype ADD VALUE IF NOT EXISTS 'refund'",
              "ALTER TABLE transactions ADD COLUMN original_transaction_id INTEGER",
              "ALTER TABLE transactions ADD CONSTRAINT fk_transactions_original_transaction_id "
              "FOREIGN KEY(original_transaction_id) REFERENCES transactions (id)",
          });
}

void downgrade(Ops& ops) {
  run_all(ops,
          {
              "ALTER TABLE transactions DROP CONSTRAINT fk_transactions_original_transaction_id",
              "ALTER TABLE transactions DROP COLUMN original_transaction_id",
          });
}

}  // namespace

const Revision& rev_a5b6c7d8e9f0() {
  static const Revision r{"a5b6c7d8e9f0",       "f4a5b6c7d8e9", "transaction_refund",
                          "transaction refund", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
