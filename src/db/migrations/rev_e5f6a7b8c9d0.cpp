// registers
//
// Revision ID: e5f6a7b8c9d0
// Revises: d4e5f6a7b8c9
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Seeds "Register 1" and hangs every existing drawer session on it, so a
// single-drawer shop carries on unchanged.
void upgrade(Ops& ops) {
  run_all(ops,
          {
              R"(CREATE TABLE registers (
      id SERIAL NOT NULL,
      name VARCHAR(80) NOT NULL,
      active BOOLEAN DEFAULT 'true',
      printer_ip VARCHAR(64),
      printer_port INTEGER,
      location VARCHAR(120),
      notes TEXT,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      PRIMARY KEY (id)
    ))",
              "ALTER TABLE cash_drawer_sessions ADD COLUMN register_id INTEGER REFERENCES "
              "registers (id)",
              "INSERT INTO registers (name, active, created_at) VALUES ('Register 1', true, now())",
              // The seeded register is the only one; picked in SQL rather
              // than read back, so the revision also renders as a script.
              "UPDATE cash_drawer_sessions SET register_id = "
              "(SELECT id FROM registers ORDER BY id LIMIT 1) WHERE register_id IS NULL",
          });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE cash_drawer_sessions DROP COLUMN register_id",
                   "DROP TABLE registers",
               });
}

}  // namespace

const Revision& rev_e5f6a7b8c9d0() {
  static const Revision r{"e5f6a7b8c9d0", "d4e5f6a7b8c9", "registers",
                          "registers",    upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
