// sms layaway_id
//
// Revision ID: f4a5b6c7d8e9
// Revises: e3f4a5b6c7d8
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The column must exist before the constraint that uses it. Existing messages keep NULL, which the
// foreign key does not check; any other value must be the id of a row in layaways.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE sms_messages ADD COLUMN layaway_id INTEGER",
                   "ALTER TABLE sms_messages ADD CONSTRAINT fk_sms_messages_layaway_id "
                   "FOREIGN KEY(layaway_id) REFERENCES layaways (id)",
               });
}

// The constraint is dropped by the name upgrade gave it, so both must match.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE sms_messages DROP CONSTRAINT fk_sms_messages_layaway_id",
                   "ALTER TABLE sms_messages DROP COLUMN layaway_id",
               });
}

}  // namespace

const Revision& rev_f4a5b6c7d8e9() {
  static const Revision r{"f4a5b6c7d8e9",   "e3f4a5b6c7d8", "sms_layaway_id",
                          "sms layaway_id", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
