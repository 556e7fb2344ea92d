// Hub initial schema.
#include "hub/migrations/revisions.h"

namespace corvance::hub_migrations {

namespace {

// Builds the Hub's first tables and takes them down again; h0001_initial() packs both directions
// into the Revision that starts the list in history(). Later revisions alter what is made here,
// h0002 adding a column to nodes and h0003 one to documents, so editing a statement here doesn't
// reach a database already past h0001. The store API leans on the primary keys: rollups() upserts
// on a node and date in daily_rollups, company_key() on the key of hub_settings, and ON CONFLICT
// needs both to be unique.
void upgrade(migrations::Ops& op) {
  // Order matters: hub_users and nodes come before invites, which refers to both, nodes before
  // documents and daily_rollups, and the trigger function before its two triggers. TRUNCATE fires
  // no row-level trigger, hence the second, statement-level one. documents.hub_seq has no default,
  // so each insert must supply its number.
  migrations::run_all(op, {
      "CREATE TABLE hub_settings (\n"
      "    key VARCHAR(100) NOT NULL,\n"
      "    value TEXT,\n"
      "    PRIMARY KEY (key)\n"
      ")",
      "CREATE TABLE hub_users (\n"
      "    id SERIAL NOT NULL,\n"
      "    username VARCHAR(80) NOT NULL,\n"
      "    display_name VARCHAR(120) NOT NULL,\n"
      "    password_hash VARCHAR(255) NOT NULL,\n"
      "    role VARCHAR(20) NOT NULL,\n"
      "    is_active BOOLEAN DEFAULT true NOT NULL,\n"
      "    created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    PRIMARY KEY (id),\n"
      "    UNIQUE (username)\n"
      ")",
      "CREATE TABLE nodes (\n"
      "    id VARCHAR(36) NOT NULL,\n"
      "    store_id VARCHAR(36) NOT NULL,\n"
      "    code VARCHAR(12) NOT NULL,\n"
      "    name VARCHAR(120) NOT NULL,\n"
      "    public_key VARCHAR(80) NOT NULL,\n"
      "    pos_version VARCHAR(40),\n"
      "    contract VARCHAR(40),\n"
      "    paired_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    last_seen TIMESTAMP WITHOUT TIME ZONE,\n"
      "    last_push_at TIMESTAMP WITHOUT TIME ZONE,\n"
      "    last_pull_at TIMESTAMP WITHOUT TIME ZONE,\n"
      "    revoked_at TIMESTAMP WITHOUT TIME ZONE,\n"
      "    loan_book JSONB,\n"
      "    loan_book_at TIMESTAMP WITHOUT TIME ZONE,\n"
      "    PRIMARY KEY (id),\n"
      "    UNIQUE (store_id),\n"
      "    UNIQUE (code)\n"
      ")",
      "CREATE TABLE invites (\n"
      "    id SERIAL NOT NULL,\n"
      "    code_hash VARCHAR(64) NOT NULL,\n"
      "    store_code VARCHAR(12) NOT NULL,\n"
      "    store_name VARCHAR(120) NOT NULL,\n"
      "    created_by INTEGER,\n"
      "    created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    expires_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    used_at TIMESTAMP WITHOUT TIME ZONE,\n"
      "    used_by_node VARCHAR(36),\n"
      "    PRIMARY KEY (id),\n"
      "    FOREIGN KEY(created_by) REFERENCES hub_users (id),\n"
      "    FOREIGN KEY(used_by_node) REFERENCES nodes (id),\n"
      "    UNIQUE (code_hash)\n"
      ")",
      "CREATE SEQUENCE hub_seq",
      "CREATE TABLE documents (\n"
      "    doc_type VARCHAR(40) NOT NULL,\n"
      "    global_id VARCHAR(36) NOT NULL,\n"
      "    owner_node VARCHAR(36) NOT NULL,\n"
      "    version VARCHAR(40),\n"
      "    deleted BOOLEAN DEFAULT false NOT NULL,\n"
      "    data JSONB NOT NULL,\n"
      "    hub_seq BIGINT NOT NULL,\n"
      "    first_seen_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    received_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    PRIMARY KEY (doc_type, global_id),\n"
      "    FOREIGN KEY(owner_node) REFERENCES nodes (id)\n"
      ")",
      "CREATE INDEX ix_documents_hub_seq ON documents (hub_seq)",
      "CREATE INDEX ix_documents_owner_type ON documents (owner_node, doc_type)",
      "CREATE TABLE daily_rollups (\n"
      "    node_id VARCHAR(36) NOT NULL,\n"
      "    business_date DATE NOT NULL,\n"
      "    summary JSONB NOT NULL,\n"
      "    received_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    PRIMARY KEY (node_id, business_date),\n"
      "    FOREIGN KEY(node_id) REFERENCES nodes (id)\n"
      ")",
      "CREATE TABLE seen_nonces (\n"
      "    nonce VARCHAR(40) NOT NULL,\n"
      "    node_id VARCHAR(36) NOT NULL,\n"
      "    seen_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    PRIMARY KEY (nonce)\n"
      ")",
      "CREATE TABLE hub_audit (\n"
      "    id BIGSERIAL NOT NULL,\n"
      "    occurred_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,\n"
      "    actor VARCHAR(120),\n"
      "    action VARCHAR(60) NOT NULL,\n"
      "    detail TEXT,\n"
      "    ip_address VARCHAR(64),\n"
      "    PRIMARY KEY (id)\n"
      ")",
      "CREATE OR REPLACE FUNCTION hub_audit_append_only() RETURNS trigger AS $$\n"
      "BEGIN\n"
      "    RAISE EXCEPTION 'hub_audit is append-only';\n"
      "END;\n"
      "$$ LANGUAGE plpgsql",
      "CREATE TRIGGER hub_audit_append_only BEFORE UPDATE OR DELETE ON hub_audit\n"
      "    FOR EACH ROW EXECUTE FUNCTION hub_audit_append_only()",
      "CREATE TRIGGER hub_audit_no_truncate BEFORE TRUNCATE ON hub_audit\n"
      "    FOR EACH STATEMENT EXECUTE FUNCTION hub_audit_append_only()",
  });
}

// Tables that refer to others go first: documents, daily_rollups and invites before nodes, and
// invites before hub_users. Without CASCADE, PostgreSQL refuses to drop a table that a foreign key
// still points at.
void downgrade(migrations::Ops& op) {
  // Indexes and triggers go with their tables, and DROP TABLE doesn't fire the append-only
  // triggers. Their function can go only after hub_audit, since they depend on it. No column owns
  // hub_seq, so unlike the sequences behind the SERIAL ids it needs its own drop.
  migrations::run_all(op, {
      "DROP TABLE hub_audit",
      "DROP TABLE seen_nonces",
      "DROP TABLE daily_rollups",
      "DROP TABLE documents",
      "DROP TABLE invites",
      "DROP TABLE nodes",
      "DROP TABLE hub_users",
      "DROP TABLE hub_settings",
      "DROP SEQUENCE IF EXISTS hub_seq",
      "DROP FUNCTION IF EXISTS hub_audit_append_only()",
  });
}

}  // namespace

// The nullopt stands where h0002 names "h0001": no revision comes before this one.
const migrations::Revision& h0001_initial() {
  // Static because history() keeps this object's address in its own static list, so it must
  // outlive the call.
  static const migrations::Revision r{"h0001", std::nullopt, "initial", "Hub initial schema", upgrade,
                                      downgrade};
  return r;
}

}  // namespace corvance::hub_migrations
