// item photos
//
// Revision ID: c6d7e8f9a0b1
// Revises: b5c6d7e8f9a0
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Photos live in the database so they travel with every backup.
void upgrade(Ops& ops) {
  run_all(ops, {
                   R"(CREATE TABLE item_photos (
      id SERIAL NOT NULL,
      item_id INTEGER NOT NULL,
      content_type VARCHAR(100) NOT NULL,
      filename VARCHAR(255),
      byte_size INTEGER,
      image_data BYTEA NOT NULL,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(item_id) REFERENCES items (id),
      PRIMARY KEY (id)
    ))",
                   "CREATE INDEX ix_item_photos_item_id ON item_photos (item_id)",
               });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_item_photos_item_id",
                   "DROP TABLE item_photos",
               });
}

}  // namespace

const Revision& rev_c6d7e8f9a0b1() {
  static const Revision r{"c6d7e8f9a0b1", "b5c6d7e8f9a0", "item_photos",
                          "item photos",  upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
