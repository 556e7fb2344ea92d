// add layaway and loan partial payments
//
// Revision ID: fbfb09eeb1af
// Revises: 0328afe77c4c
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Order matters: layawaystatus must exist before the status column that uses it, and layaways
// before layaway_payments, which refers to it. loans.amount_paid has no default, so existing loans
// read NULL there and code that adds to it must allow for that. 'on_layaway' cannot be used until
// the transaction commits; no statement here does so.
void upgrade(Ops& ops) {
  run_all(ops,
          {
              "CREATE TYPE layawaystatus AS ENUM ('active', 'completed', 'cancelled', 'defaulted')",
              R"(CREATE TABLE layaways (
      id SERIAL NOT NULL,
      customer_id INTEGER NOT NULL,
      item_id INTEGER NOT NULL,
      employee_id INTEGER NOT NULL,
      total_price NUMERIC(10, 2) NOT NULL,
      deposit NUMERIC(10, 2) NOT NULL,
      amount_paid NUMERIC(10, 2) NOT NULL,
      status layawaystatus,
      opened_at TIMESTAMP WITHOUT TIME ZONE,
      due_at TIMESTAMP WITHOUT TIME ZONE,
      completed_at TIMESTAMP WITHOUT TIME ZONE,
      cancelled_at TIMESTAMP WITHOUT TIME ZONE,
      notes TEXT,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      FOREIGN KEY(item_id) REFERENCES items (id),
      PRIMARY KEY (id)
    ))",
              R"(CREATE TABLE layaway_payments (
      id SERIAL NOT NULL,
      layaway_id INTEGER NOT NULL,
      employee_id INTEGER NOT NULL,
      amount NUMERIC(10, 2) NOT NULL,
      paid_at TIMESTAMP WITHOUT TIME ZONE,
      notes TEXT,
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      FOREIGN KEY(layaway_id) REFERENCES layaways (id),
      PRIMARY KEY (id)
    ))",
              "ALTER TABLE loans ADD COLUMN amount_paid NUMERIC(10, 2)",
              "ALTER TYPE itemstatus ADD VALUE IF NOT EXISTS 'on_layaway'",
          });
}

// Enum types and values stay: PostgreSQL cannot take a value back out.
void downgrade(Ops& ops) {
  // layaway_payments goes before layaways because its foreign key would make PostgreSQL refuse the
  // other order. The layaways, their payments and the amounts paid on loans are lost.
  run_all(ops, {
                   "ALTER TABLE loans DROP COLUMN amount_paid",
                   "DROP TABLE layaway_payments",
                   "DROP TABLE layaways",
               });
}

}  // namespace

// The parent 0328afe77c4c must be applied first; the runner takes that order from the second
// field.
const Revision& rev_fbfb09eeb1af() {
  static const Revision r{"fbfb09eeb1af",
                          "0328afe77c4c",
                          "add_layaway_and_loan_partial_payments",
                          "add layaway and loan partial payments",
                          upgrade,
                          downgrade};
  return r;
}

}  // namespace corvance::migrations
