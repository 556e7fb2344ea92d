// sale tax columns
//
// Revision ID: d7e8f9a0b1c2
// Revises: c6d7e8f9a0b1
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// amount stays tax-inclusive; older rows get no tax figures and "not eaten".
void upgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE transactions ADD COLUMN tax_amount NUMERIC(10, 2)",
                   "ALTER TABLE transactions ADD COLUMN tax_rate NUMERIC(6, 4)",
                   "ALTER TABLE transactions ADD COLUMN tax_eaten BOOLEAN DEFAULT 'false' NOT NULL",
               });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE transactions DROP COLUMN tax_eaten",
                   "ALTER TABLE transactions DROP COLUMN tax_rate",
                   "ALTER TABLE transactions DROP COLUMN tax_amount",
               });
}

}  // namespace

const Revision& rev_d7e8f9a0b1c2() {
  static const Revision r{"d7e8f9a0b1c2",     "c6d7e8f9a0b1", "sale_tax_columns",
                          "sale tax columns", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
