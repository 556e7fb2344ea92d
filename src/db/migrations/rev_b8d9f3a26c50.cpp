// ebay listings
//
// Revision ID: b8d9f3a26c50
// Revises: a7c8e2f45b91
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// At most one draft per item (the unique constraint); the plain index on
// item_id stands beside the one the constraint brings.
void upgrade(Ops& ops) {
  run_all(ops, {
                   R"(CREATE TABLE ebay_listings (
      id SERIAL NOT NULL,
      item_id INTEGER NOT NULL,
      title VARCHAR(80),
      ebay_category VARCHAR(120),
      condition VARCHAR(40),
      description TEXT,
      item_specifics TEXT,
      keywords TEXT,
      suggested_price NUMERIC(10, 2),
      ai_model VARCHAR(60),
      status VARCHAR(20),
      ebay_item_id VARCHAR(64),
      created_at TIMESTAMP WITHOUT TIME ZONE,
      updated_at TIMESTAMP WITHOUT TIME ZONE,
      published_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(item_id) REFERENCES items (id),
      PRIMARY KEY (id),
      UNIQUE (item_id)
    ))",
                   "CREATE INDEX ix_ebay_listings_item_id ON ebay_listings (item_id)",
               });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_ebay_listings_item_id",
                   "DROP TABLE ebay_listings",
               });
}

}  // namespace

const Revision& rev_b8d9f3a26c50() {
  static const Revision r{"b8d9f3a26c50",  "a7c8e2f45b91", "ebay_listings",
                          "ebay listings", upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
