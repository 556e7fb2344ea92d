// ledger append-only triggers
//
// Revision ID: 9f8e7d6c5b4a
// Revises: f8a9b0c1d2e3
#include <array>

#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// A promise never to change the ledgers only holds if the database refuses.
// This stops accidents, not the table owner: a later revision that truly must
// back-fill a ledger disables {table}_append_only around its UPDATE.
constexpr std::array<std::string_view, 5> LEDGERS = {
    "loan_events", "audit_log", "store_credit_entries", "drawer_events", "firearm_ad_events"};

constexpr std::string_view kFunction = R"(CREATE OR REPLACE FUNCTION ledger_append_only()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    RAISE EXCEPTION '% is append-only: rows can be added, never changed or removed', TG_TABLE_NAME
        USING HINT = 'Record a correcting entry instead.';
END;
$$)";

void upgrade(Ops& ops) {
  ops.execute(kFunction);
  for (auto t : LEDGERS) {
    std::string table(t);
    ops.execute("CREATE TRIGGER " + table + "_append_only BEFORE UPDATE OR DELETE ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION ledger_append_only()");
    ops.execute("CREATE TRIGGER " + table + "_no_truncate BEFORE TRUNCATE ON " + table +
                " FOR EACH STATEMENT EXECUTE FUNCTION ledger_append_only()");
  }
}

// The function goes last: PostgreSQL won't drop one a trigger still uses.
void downgrade(Ops& ops) {
  for (auto t : LEDGERS) {
    std::string table(t);
    ops.execute("DROP TRIGGER IF EXISTS " + table + "_no_truncate ON " + table + ";");
    ops.execute("DROP TRIGGER IF EXISTS " + table + "_append_only ON " + table + ";");
  }
  ops.execute("DROP FUNCTION IF EXISTS ledger_append_only();");
}

}  // namespace

const Revision& rev_9f8e7d6c5b4a() {
  static const Revision r{
      "9f8e7d6c5b4a", "f8a9b0c1d2e3", "ledger_append_only_triggers", "ledger append-only triggers",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
