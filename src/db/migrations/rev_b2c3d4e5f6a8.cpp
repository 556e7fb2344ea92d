// import_ref on customers, items and loans
//
// Revision ID: b2c3d4e5f6a8
// Revises: a1b2c3d4e5f7
#include <array>

#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The old system's record number is the one identifier that stays the same
// across two exports, so a re-import can recognise rows it already has.
constexpr std::array<std::string_view, 3> TABLES = {"customers", "items", "loans"};

void upgrade(Ops& ops) {
  for (auto t : TABLES) {
    std::string table(t);
    ops.execute("ALTER TABLE " + table + " ADD COLUMN import_ref VARCHAR(64)");
    ops.execute("CREATE INDEX ix_" + table + "_import_ref ON " + table + " (import_ref)");
  }
}

void downgrade(Ops& ops) {
  for (auto t : TABLES) {
    std::string table(t);
    ops.execute("DROP INDEX ix_" + table + "_import_ref");
    ops.execute("ALTER TABLE " + table + " DROP COLUMN import_ref");
  }
}

}  // namespace

const Revision& rev_b2c3d4e5f6a8() {
  static const Revision r{"b2c3d4e5f6a8", "a1b2c3d4e5f7", "import_ref",
                          "import_ref",   upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
