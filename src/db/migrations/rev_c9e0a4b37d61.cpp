// register cash management: tender_type, drawer_session_id, drawer_events, session close fields
//
// Revision ID: c9e0a4b37d61
// Revises: b8d9f3a26c50
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The two types are created and dropped explicitly, guarded by an existence
// test, so a database that already has them passes.
constexpr std::string_view tender_enum = "('cash', 'card', 'check', 'other')";
// Pasted as it stands after AS ENUM, so the parentheses and quotes belong to the value.
constexpr std::string_view drawer_evt_enum = "('pay_in', 'pay_out', 'cash_drop', 'no_sale')";

// PostgreSQL has no CREATE TYPE IF NOT EXISTS, so the test sits in a DO block. For "tendertype"
// the block runs CREATE TYPE tendertype AS ENUM ('cash', 'card', 'check', 'other') when to_regtype
// finds no such type. A type that is already there is kept as it is, without comparing its values.
// Both arguments go in unescaped, so pass constants only.
std::string create_type_if_absent(std::string_view name, std::string_view values) {
  std::string n(name);
  return "DO $$ BEGIN IF to_regtype('" + n + "') IS NULL THEN CREATE TYPE " + n + " AS ENUM " +
         std::string(values) + "; END IF; END $$";
}

// Both types must exist before run_all starts, because the tender_type column and the
// drawer_events table name them.
void upgrade(Ops& ops) {
  ops.execute(create_type_if_absent("tendertype", tender_enum));
  ops.execute(create_type_if_absent("drawereventtype", drawer_evt_enum));
  // Existing transactions become 'cash' through the default, which NOT NULL needs on a table with
  // rows. Their drawer_session_id stays NULL, which the foreign key accepts.
  run_all(ops,
          {
              "ALTER TABLE transactions ADD COLUMN tender_type tendertype DEFAULT 'cash' NOT NULL",
              "ALTER TABLE transactions ADD COLUMN drawer_session_id INTEGER",
              "ALTER TABLE transactions ADD CONSTRAINT fk_transactions_drawer_session "
              "FOREIGN KEY(drawer_session_id) REFERENCES cash_drawer_sessions (id)",
              "CREATE INDEX ix_transactions_drawer_session_id ON transactions (drawer_session_id)",
              "ALTER TABLE cash_drawer_sessions ADD COLUMN closed_by_id INTEGER",
              "ALTER TABLE cash_drawer_sessions ADD CONSTRAINT fk_cds_closed_by "
              "FOREIGN KEY(closed_by_id) REFERENCES employees (id)",
              "ALTER TABLE cash_drawer_sessions ADD COLUMN count_breakdown TEXT",
              R"(CREATE TABLE drawer_events (
      id SERIAL NOT NULL,
      session_id INTEGER NOT NULL,
      employee_id INTEGER,
      event_type drawereventtype NOT NULL,
      amount NUMERIC(10, 2),
      reason TEXT,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(session_id) REFERENCES cash_drawer_sessions (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      PRIMARY KEY (id)
    ))",
              "CREATE INDEX ix_drawer_events_session_id ON drawer_events (session_id)",
          });
}

// The types go last: DROP TYPE without CASCADE fails while a column still uses the type, so
// drawer_events and tender_type must be gone first.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_drawer_events_session_id",
                   "DROP TABLE drawer_events",
                   "ALTER TABLE cash_drawer_sessions DROP COLUMN count_breakdown",
                   "ALTER TABLE cash_drawer_sessions DROP CONSTRAINT fk_cds_closed_by",
                   "ALTER TABLE cash_drawer_sessions DROP COLUMN closed_by_id",
                   "DROP INDEX ix_transactions_drawer_session_id",
                   "ALTER TABLE transactions DROP CONSTRAINT fk_transactions_drawer_session",
                   "ALTER TABLE transactions DROP COLUMN drawer_session_id",
                   "ALTER TABLE transactions DROP COLUMN tender_type",
                   "DROP TYPE IF EXISTS drawereventtype",
                   "DROP TYPE IF EXISTS tendertype",
               });
}

}  // namespace

// Revision d0f1a5c48e72 names this id as its parent, so changing the id here alone breaks the
// chain.
const Revision& rev_c9e0a4b37d61() {
  static const Revision r{
      "c9e0a4b37d61",
      "b8d9f3a26c50",
      "register_cash_management",
      "register cash management: tender_type, drawer_session_id, drawer_events, session close "
      "fields",
      upgrade,
      downgrade};
  return r;
}

}  // namespace corvance::migrations
