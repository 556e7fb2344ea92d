// sms delivery status
//
// Revision ID: a9b0c1d2e3f4
// Revises: c7d8e9f0a1b2
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// A provider's acceptance is not a carrier's delivery; the poll fills these.
void upgrade(Ops& ops) {
  run_all(ops,
          {
              "ALTER TABLE sms_messages ADD COLUMN error_code VARCHAR(20)",
              "ALTER TABLE sms_messages ADD COLUMN delivery_checked_at TIMESTAMP WITHOUT TIME ZONE",
          });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE sms_messages DROP COLUMN delivery_checked_at",
                   "ALTER TABLE sms_messages DROP COLUMN error_code",
               });
}

}  // namespace

const Revision& rev_a9b0c1d2e3f4() {
  static const Revision r{"a9b0c1d2e3f4",        "c7d8e9f0a1b2", "sms_delivery_status",
                          "sms delivery status", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
