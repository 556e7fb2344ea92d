// store credit
//
// Revision ID: e7f8a9b0c1d2
// Revises: b0c1d2e3f4a5
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The new tender value can't be used before the run commits; nothing here
// uses it. A balance is the sum of a customer's rows; rows are only added.
void upgrade(Ops& ops) {
  run_all(
      ops,
      {
          "ALTER TYPE tendertype ADD VALUE IF NOT EXISTS 'store_credit'",
          R"(CREATE TABLE store_credit_entries (
      id SERIAL NOT NULL,
      customer_id INTEGER NOT NULL,
      employee_id INTEGER,
      amount NUMERIC(10, 2) NOT NULL,
      reason VARCHAR(40),
      notes TEXT,
      transaction_id INTEGER,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      FOREIGN KEY(transaction_id) REFERENCES transactions (id),
      PRIMARY KEY (id)
    ))",
          "CREATE INDEX ix_store_credit_entries_customer_id ON store_credit_entries (customer_id)",
      });
}

// store_credit stays in tendertype, so rows paid with it stay readable.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_store_credit_entries_customer_id",
                   "DROP TABLE store_credit_entries",
               });
}

}  // namespace

const Revision& rev_e7f8a9b0c1d2() {
  static const Revision r{"e7f8a9b0c1d2", "b0c1d2e3f4a5", "store_credit",
                          "store credit", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
