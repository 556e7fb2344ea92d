// customer sms consent
//
// Revision ID: a1b2c3d4e5f7
// Revises: 9f8e7d6c5b4a
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Texting becomes opt-in: nobody can prove existing customers were asked,
// so every one of them starts without a recorded consent.
void upgrade(Ops& ops) {
  run_all(ops,
          {
              "ALTER TABLE customers ADD COLUMN sms_consent_at TIMESTAMP WITHOUT TIME ZONE",
              "ALTER TABLE customers ADD COLUMN sms_consent_by_id INTEGER",
              "ALTER TABLE customers ADD FOREIGN KEY(sms_consent_by_id) REFERENCES employees (id)",
              "ALTER TABLE customers ADD COLUMN sms_consent_method VARCHAR(20)",
              "ALTER TABLE customers ADD COLUMN sms_consent_phone VARCHAR(20)",
          });
}

// Dropping sms_consent_by_id takes its foreign key with it.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE customers DROP COLUMN sms_consent_phone",
                   "ALTER TABLE customers DROP COLUMN sms_consent_method",
                   "ALTER TABLE customers DROP COLUMN sms_consent_by_id",
                   "ALTER TABLE customers DROP COLUMN sms_consent_at",
               });
}

}  // namespace

const Revision& rev_a1b2c3d4e5f7() {
  static const Revision r{"a1b2c3d4e5f7",         "9f8e7d6c5b4a", "customer_sms_consent",
                          "customer sms consent", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
