// sms messages and opt-out
//
// Revision ID: a7c8e2f45b91
// Revises: f6b7d1e34a89
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  // Customers come first because the default marks every existing one as not opted out. The table
  // must exist before its index. customer_id and loan_id may both be NULL, but one that is set
  // must match a row, and that row can't be deleted while a message points to it.
  run_all(ops, {
                   "ALTER TABLE customers ADD COLUMN sms_opt_out BOOLEAN DEFAULT 'false' NOT NULL",
                   R"(CREATE TABLE sms_messages (
      id SERIAL NOT NULL,
      customer_id INTEGER,
      loan_id INTEGER,
      to_number VARCHAR(20),
      body TEXT,
      kind VARCHAR(40),
      status VARCHAR(20),
      provider_sid VARCHAR(64),
      error TEXT,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      sent_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(loan_id) REFERENCES loans (id),
      PRIMARY KEY (id)
    ))",
                   "CREATE INDEX ix_sms_messages_created_at ON sms_messages (created_at)",
               });
}

void downgrade(Ops& ops) {
  // The index goes before its table: dropping the table would remove it too, and a DROP INDEX
  // after that would fail.
  run_all(ops, {
                   "DROP INDEX ix_sms_messages_created_at",
                   "DROP TABLE sms_messages",
                   "ALTER TABLE customers DROP COLUMN sms_opt_out",
               });
}

}  // namespace

const Revision& rev_a7c8e2f45b91() {
  static const Revision r{
      "a7c8e2f45b91", "f6b7d1e34a89", "sms_messages_and_opt_out", "sms messages and opt out",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
