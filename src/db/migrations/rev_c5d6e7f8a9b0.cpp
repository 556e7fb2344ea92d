// multi-store sync prerequisites
//
// Revision ID: c5d6e7f8a9b0
// Revises: b2c3d4e5f6a8
//
// Dormant groundwork for the Hub: a global_id on every shared record, change
// stamps (sync_xid) kept by triggers, tombstones for hard deletes, and the
// sync_remote cache of other stores' records.
//
// The stamp is the writing transaction's id rather than a time or sequence:
// a reader publishes [W, xmin) of a fresh snapshot and then moves W to xmin,
// so a row whose transaction commits late still lands in a later window.
#include <array>

#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// The first nine also get change tracking.
constexpr std::array<std::string_view, 13> GLOBAL_ID_TABLES = {"customers",
                                                               "employees",
                                                               "items",
                                                               "loans",
                                                               "loan_events",
                                                               "transactions",
                                                               "layaways",
                                                               "layaway_payments",
                                                               "cash_drawer_sessions",
                                                               "drawer_events",
                                                               "store_credit_entries",
                                                               "want_list_entries",
                                                               "registers"};
constexpr std::array<std::string_view, 9> TRACKED_TABLES = {
    "customers", "employees",        "items",
    "loans",     "loan_events",      "transactions",
    "layaways",  "layaway_payments", "cash_drawer_sessions"};
constexpr std::array<std::string_view, 2> ORIGIN_TABLES = {"customers", "items"};

constexpr std::string_view kStampFunction = R"(CREATE OR REPLACE FUNCTION sync_stamp_xid()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    NEW.sync_xid := pg_current_xact_id();
    RETURN NEW;
END;
$$)";

constexpr std::string_view kDeleteFunction = R"(CREATE OR REPLACE FUNCTION sync_record_delete()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO sync_tombstones (table_name, global_id) VALUES (TG_TABLE_NAME, OLD.global_id);
    RETURN OLD;
END;
$$)";

// The volatile default makes PostgreSQL rewrite each table and give every
// existing row its own UUID; a rewrite fires no row trigger, so the ledger
// guards stay in place.
void upgrade(Ops& ops) {
  for (auto t : GLOBAL_ID_TABLES) {
    std::string table(t);
    ops.execute("ALTER TABLE " + table +
                " ADD COLUMN global_id uuid NOT NULL DEFAULT gen_random_uuid()");
    ops.execute("CREATE UNIQUE INDEX ux_" + table + "_global_id ON " + table + " (global_id)");
  }
  for (auto t : ORIGIN_TABLES)
    ops.execute("ALTER TABLE " + std::string(t) + " ADD COLUMN origin_store uuid NULL");
  ops.execute(kStampFunction);
  ops.execute(R"(CREATE TABLE sync_tombstones (
    id bigserial PRIMARY KEY,
    table_name text NOT NULL,
    global_id uuid NOT NULL,
    sync_xid xid8 NOT NULL DEFAULT pg_current_xact_id(),
    deleted_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'utc')
  ))");
  ops.execute("CREATE INDEX ix_sync_tombstones_xid ON sync_tombstones (sync_xid)");
  ops.execute(kDeleteFunction);
  for (auto t : TRACKED_TABLES) {
    std::string table(t);
    ops.execute("ALTER TABLE " + table + " ADD COLUMN sync_xid xid8 NULL");
    ops.execute("CREATE INDEX ix_" + table + "_sync_xid ON " + table + " (sync_xid)");
    ops.execute("CREATE TRIGGER " + table + "_sync_stamp BEFORE INSERT OR UPDATE ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION sync_stamp_xid()");
    ops.execute("CREATE TRIGGER " + table + "_sync_delete AFTER DELETE ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION sync_record_delete()");
  }
  run_all(
      ops,
      {
          "CREATE SCHEMA IF NOT EXISTS sync_remote",
          R"(CREATE TABLE sync_remote.documents (
      doc_type text NOT NULL,
      global_id uuid NOT NULL,
      owner_store uuid NOT NULL,
      version text NULL,
      deleted boolean NOT NULL DEFAULT false,
      data jsonb NOT NULL,
      hub_seq bigint NOT NULL,
      received_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'utc'),
      PRIMARY KEY (doc_type, global_id)
    ))",
          "CREATE INDEX ix_sync_remote_docs_owner ON sync_remote.documents (owner_store, doc_type)",
          R"(CREATE TABLE sync_remote.stores (
      store_id uuid PRIMARY KEY,
      code text NOT NULL,
      name text NOT NULL,
      last_seen timestamp NULL,
      pos_version text NULL
    ))",
          R"(CREATE TABLE sync_remote.state (
      key text PRIMARY KEY,
      value text NULL
    ))",
      });
}

// Triggers go before the functions they execute. A later upgrade hands out
// new global ids.
void downgrade(Ops& ops) {
  ops.execute("DROP SCHEMA IF EXISTS sync_remote CASCADE");
  for (auto t : TRACKED_TABLES) {
    std::string table(t);
    ops.execute("DROP TRIGGER IF EXISTS " + table + "_sync_stamp ON " + table);
    ops.execute("DROP TRIGGER IF EXISTS " + table + "_sync_delete ON " + table);
    ops.execute("ALTER TABLE " + table + " DROP COLUMN IF EXISTS sync_xid");
  }
  run_all(ops, {
                   "DROP TABLE IF EXISTS sync_tombstones",
                   "DROP FUNCTION IF EXISTS sync_record_delete()",
                   "DROP FUNCTION IF EXISTS sync_stamp_xid()",
               });
  for (auto t : ORIGIN_TABLES)
    ops.execute("ALTER TABLE " + std::string(t) + " DROP COLUMN IF EXISTS origin_store");
  for (auto t : GLOBAL_ID_TABLES) {
    std::string table(t);
    ops.execute("DROP INDEX IF EXISTS ux_" + table + "_global_id");
    ops.execute("ALTER TABLE " + table + " DROP COLUMN IF EXISTS global_id");
  }
}

}  // namespace

const Revision& rev_c5d6e7f8a9b0() {
  static const Revision r{
      "c5d6e7f8a9b0", "b2c3d4e5f6a8", "multistore_sync_prereqs", "multistore sync prereqs",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
