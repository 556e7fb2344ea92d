// firearm acquisition and disposition book
//
// Revision ID: f6a7b8c9d0e1
// Revises: e5f6a7b8c9d0
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Entries are corrected by new rows pointing at the one they correct.
void upgrade(Ops& ops) {
  // corrects_event_id refers to the table being created, which CREATE TABLE allows. If event 7 was
  // wrong, a new event 9 carries corrects_event_id = 7 and row 7 stays; an ordinary entry leaves
  // the column NULL. Neither timestamp has a default, so the writer must supply both or they stay
  // NULL. event_type is plain text without a CHECK, so the database does not limit its values.
  run_all(ops, {
                   "ALTER TABLE items ADD COLUMN firearm_manufacturer VARCHAR(120)",
                   "ALTER TABLE items ADD COLUMN firearm_importer VARCHAR(120)",
                   "ALTER TABLE items ADD COLUMN firearm_model VARCHAR(120)",
                   "ALTER TABLE items ADD COLUMN firearm_type VARCHAR(40)",
                   "ALTER TABLE items ADD COLUMN firearm_caliber VARCHAR(40)",
                   R"(CREATE TABLE firearm_ad_events (
      id SERIAL NOT NULL,
      item_id INTEGER NOT NULL,
      event_type VARCHAR(20) NOT NULL,
      occurred_at TIMESTAMP WITHOUT TIME ZONE,
      recorded_at TIMESTAMP WITHOUT TIME ZONE,
      source_name VARCHAR(200),
      source_address VARCHAR(300),
      source_ffl VARCHAR(40),
      transferee_name VARCHAR(200),
      transferee_address VARCHAR(300),
      transferee_ffl VARCHAR(40),
      form_4473_serial VARCHAR(60),
      nics_reference VARCHAR(60),
      corrects_event_id INTEGER,
      employee_id INTEGER,
      notes TEXT,
      PRIMARY KEY (id),
      FOREIGN KEY(item_id) REFERENCES items (id),
      FOREIGN KEY(corrects_event_id) REFERENCES firearm_ad_events (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id)
    ))",
                   "CREATE INDEX ix_firearm_ad_events_item_id ON firearm_ad_events (item_id)",
               });
}

// Dropping the table deletes every recorded event, and the firearm details of the items go with
// their columns.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_firearm_ad_events_item_id",
                   "DROP TABLE firearm_ad_events",
                   "ALTER TABLE items DROP COLUMN firearm_caliber",
                   "ALTER TABLE items DROP COLUMN firearm_type",
                   "ALTER TABLE items DROP COLUMN firearm_model",
                   "ALTER TABLE items DROP COLUMN firearm_importer",
                   "ALTER TABLE items DROP COLUMN firearm_manufacturer",
               });
}

}  // namespace

// The slug appears in the runner's failure messages, the longer text in its progress log.
const Revision& rev_f6a7b8c9d0e1() {
  static const Revision r{"f6a7b8c9d0e1", "e5f6a7b8c9d0",
                          "firearm_ad",   "firearm acquisition and disposition book",
                          upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
