// documents.data_bytes: the length in bytes of each record's data as the
// change feed sends it (its JSON text), kept by the database on every write
// and filled for the rows already held, so a feed page is cut by bytes
// without turning records it won't send into text.
#include "hub/migrations/revisions.h"

namespace corvance::hub_migrations {

namespace {

void upgrade(migrations::Ops& op) {
  op.execute(
      "ALTER TABLE documents ADD COLUMN data_bytes INTEGER GENERATED ALWAYS AS (octet_length(data::text)) STORED");
}

void downgrade(migrations::Ops& op) { op.execute("ALTER TABLE documents DROP COLUMN data_bytes"); }

}  // namespace

const migrations::Revision& h0003_document_data_bytes() {
  static const migrations::Revision r{
      "h0003", "h0002", "document_data_bytes",
      "documents.data_bytes: each record's data size as the change feed sends it", upgrade, downgrade};
  return r;
}

}  // namespace corvance::hub_migrations
