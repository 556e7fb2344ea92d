// tax exempt sales
//
// Revision ID: b1c2d3e4f5a6
// Revises: a7b8c9d0e1f2
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  // Existing transactions become false with a NULL reason. The reason is nullable so that ordinary
  // taxed sales need not carry one.
  run_all(ops, {
                   "ALTER TABLE transactions ADD COLUMN tax_exempt BOOLEAN DEFAULT false NOT NULL",
                   "ALTER TABLE transactions ADD COLUMN tax_exempt_reason VARCHAR(200)",
               });
}

void downgrade(Ops& ops) {
  // Both the flags and the reasons are lost, so past exempt sales can no longer be told apart by
  // these columns.
  run_all(ops, {
                   "ALTER TABLE transactions DROP COLUMN tax_exempt_reason",
                   "ALTER TABLE transactions DROP COLUMN tax_exempt",
               });
}

}  // namespace

const Revision& rev_b1c2d3e4f5a6() {
  static const Revision r{"b1c2d3e4f5a6",     "a7b8c9d0e1f2", "tax_exempt_sales",
                          "tax exempt sales", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
