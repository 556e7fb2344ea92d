// customer_documents: at-rest encryption flag + retention purge marker
//
// Revision ID: d0f1a5c48e72
// Revises: c9e0a4b37d61
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Existing documents hold plain bytes, so they read encrypted = false.
void upgrade(Ops& ops) {
  run_all(
      ops,
      {
          "ALTER TABLE customer_documents ADD COLUMN encrypted BOOLEAN DEFAULT 'false' NOT NULL",
          "ALTER TABLE customer_documents ADD COLUMN purged_at TIMESTAMP WITHOUT TIME ZONE",
      });
}

void downgrade(Ops& ops) {
  run_all(ops, {
                   "ALTER TABLE customer_documents DROP COLUMN purged_at",
                   "ALTER TABLE customer_documents DROP COLUMN encrypted",
               });
}

}  // namespace

const Revision& rev_d0f1a5c48e72() {
  static const Revision r{"d0f1a5c48e72",
                          "c9e0a4b37d61",
                          "customer_document_encryption",
                          "customer_documents: at-rest encryption flag + retention purge marker",
                          upgrade,
                          downgrade};
  return r;
}

}  // namespace corvance::migrations
