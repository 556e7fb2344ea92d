// add settings key/value table for admin-editable config
//
// Revision ID: d4f5b8c1e623
// Revises: c3e4a7b92d56
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

void upgrade(Ops& ops) {
  ops.execute(R"(CREATE TABLE settings (
    key VARCHAR(100) NOT NULL,
    value TEXT,
    updated_at TIMESTAMP WITHOUT TIME ZONE,
    PRIMARY KEY (key)
  ))");
}

void downgrade(Ops& ops) { ops.execute("DROP TABLE settings"); }

}  // namespace

const Revision& rev_d4f5b8c1e623() {
  static const Revision r{"d4f5b8c1e623",
                          "c3e4a7b92d56",
                          "add_settings_table",
                          "add settings key/value table for admin-editable config",
                          upgrade,
                          downgrade};
  return r;
}

}  // namespace corvance::migrations
