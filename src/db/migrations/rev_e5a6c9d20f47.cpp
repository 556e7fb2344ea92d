// audit_log table + 'payment' transaction type
//
// Revision ID: e5a6c9d20f47
// Revises: d4f5b8c1e623
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// IF NOT EXISTS lets the upgrade run again after a downgrade, which leaves 'payment' behind.
// PostgreSQL does not let a newly added enum value be used before the transaction commits, and no
// statement here writes it. employee_id is nullable, so an audit row can stand without an
// employee.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TYPE transactiontype ADD VALUE IF NOT EXISTS 'payment'",
                   R"(CREATE TABLE audit_log (
      id SERIAL NOT NULL,
      occurred_at TIMESTAMP WITHOUT TIME ZONE,
      employee_id INTEGER,
      action VARCHAR(100) NOT NULL,
      entity_type VARCHAR(50),
      entity_id INTEGER,
      detail TEXT,
      ip_address VARCHAR(64),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      PRIMARY KEY (id)
    ))",
                   "CREATE INDEX ix_audit_log_occurred_at ON audit_log (occurred_at)",
                   "CREATE INDEX ix_audit_log_action ON audit_log (action)",
               });
}

// 'payment' stays in transactiontype, with any rows that use it.
void downgrade(Ops& ops) {
  // The indexes go before the table: DROP TABLE would take them along, and a DROP INDEX after it
  // would fail.
  run_all(ops, {
                   "DROP INDEX ix_audit_log_action",
                   "DROP INDEX ix_audit_log_occurred_at",
                   "DROP TABLE audit_log",
               });
}

}  // namespace

const Revision& rev_e5a6c9d20f47() {
  static const Revision r{"e5a6c9d20f47",
                          "d4f5b8c1e623",
                          "audit_log_and_payment_txn_type",
                          "audit_log table + 'payment' transaction type",
                          upgrade,
                          downgrade};
  return r;
}

}  // namespace corvance::migrations
