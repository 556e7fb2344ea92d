// loan vehicle collateral
//
// Revision ID: e2f3a4b5c6d7
// Revises: d0f1a5c48e72
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// is_vehicle is NOT NULL, so it needs its default to be added to a table with rows: existing loans
// become false. The other columns are nullable and no constraint ties them to the flag, so filling
// them in for a vehicle loan is up to the code that writes the row.
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE loans ADD COLUMN is_vehicle BOOLEAN DEFAULT 'false' NOT NULL",
                   "ALTER TABLE loans ADD COLUMN vehicle_make VARCHAR(80)",
                   "ALTER TABLE loans ADD COLUMN vehicle_model VARCHAR(80)",
                   "ALTER TABLE loans ADD COLUMN vehicle_color VARCHAR(40)",
                   "ALTER TABLE loans ADD COLUMN vehicle_vin VARCHAR(40)",
                   "ALTER TABLE loans ADD COLUMN vehicle_plate VARCHAR(20)",
               });
}

// Vehicle details entered since the upgrade are lost with the columns.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE loans DROP COLUMN vehicle_plate",
                   "ALTER TABLE loans DROP COLUMN vehicle_vin",
                   "ALTER TABLE loans DROP COLUMN vehicle_color",
                   "ALTER TABLE loans DROP COLUMN vehicle_model",
                   "ALTER TABLE loans DROP COLUMN vehicle_make",
                   "ALTER TABLE loans DROP COLUMN is_vehicle",
               });
}

}  // namespace

// Revision f3a4b5c6d7e8 names this id as its parent; the two must agree.
const Revision& rev_e2f3a4b5c6d7() {
  static const Revision r{
      "e2f3a4b5c6d7", "d0f1a5c48e72", "loan_vehicle_collateral", "loan vehicle collateral",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
