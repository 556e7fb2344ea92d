// customer_documents — scanned ID images stored in-DB (ride along in backups)
//
// Revision ID: f6b7d1e34a89
// Revises: e5a6c9d20f47
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// content_type and image_data are required, while byte_size is a separate nullable number that the
// database does not compare with the image. transaction_id is optional, so a document can belong
// to a customer alone. The foreign keys have no ON DELETE rule, so a customer with documents
// cannot be deleted.
void upgrade(Ops& ops) {
  run_all(ops,
          {
              R"(CREATE TABLE customer_documents (
      id SERIAL NOT NULL,
      customer_id INTEGER NOT NULL,
      transaction_id INTEGER,
      employee_id INTEGER,
      doc_type VARCHAR(30),
      content_type VARCHAR(100) NOT NULL,
      filename VARCHAR(255),
      byte_size INTEGER,
      image_data BYTEA NOT NULL,
      captured_at TIMESTAMP WITHOUT TIME ZONE,
      notes TEXT,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(transaction_id) REFERENCES transactions (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      PRIMARY KEY (id)
    ))",
              "CREATE INDEX ix_customer_documents_customer_id ON customer_documents (customer_id)",
          });
}

// The stored images are deleted with the table.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_customer_documents_customer_id",
                   "DROP TABLE customer_documents",
               });
}

}  // namespace

const Revision& rev_f6b7d1e34a89() {
  // The escapes are the UTF-8 bytes of the dash, so the message does not depend on how the
  // compiler reads the source file.
  static const Revision r{
      "f6b7d1e34a89",
      "e5a6c9d20f47",
      "customer_documents",
      "customer_documents \xe2\x80\x94 scanned ID images stored in-DB (ride along in backups)",
      upgrade,
      downgrade};
  return r;
}

}  // namespace corvance::migrations
