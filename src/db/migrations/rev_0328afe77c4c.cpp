// initial schema
//
// Revision ID: 0328afe77c4c
// Revises:
// Create Date: 2026-06-18 16:24:06.658741
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// Each enum type is created right before the first table that uses it, with
// no existence test: a database that already has one stops here.
void upgrade(Ops& ops) {
  // The order matters, as a foreign key needs its target table to exist: customers, employees and
  // items come before cash_drawer_sessions, loans and transactions, and loans before loan_events.
  // No foreign key names an ON DELETE action, so PostgreSQL refuses to delete a customer, item,
  // employee or loan that is still referred to. No column but the SERIAL ids has a default: an
  // insert that leaves out is_active, status or created_at stores NULL there. NUMERIC(5, 4) leaves
  // one digit before the point, so interest_rate and purity end at 9.9999, and NUMERIC(10, 2)
  // amounts at 99999999.99; a larger value is an error, while surplus decimals are rounded.
  run_all(
      ops,
      {
          "CREATE TYPE idtype AS ENUM ('drivers_license', 'state_id', 'passport', 'military_id', "
          "'other')",
          R"(CREATE TABLE customers (
      id SERIAL NOT NULL,
      first_name VARCHAR(100) NOT NULL,
      last_name VARCHAR(100) NOT NULL,
      address VARCHAR(255),
      city VARCHAR(100),
      state VARCHAR(2),
      zip_code VARCHAR(10),
      date_of_birth TIMESTAMP WITHOUT TIME ZONE,
      id_type idtype,
      id_number VARCHAR(100),
      id_state VARCHAR(2),
      phone VARCHAR(20),
      email VARCHAR(255),
      photo_path VARCHAR(500),
      thumbprint_path VARCHAR(500),
      notes TEXT,
      is_banned BOOLEAN,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      updated_at TIMESTAMP WITHOUT TIME ZONE,
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE employeerole AS ENUM ('admin', 'manager', 'associate')",
          R"(CREATE TABLE employees (
      id SERIAL NOT NULL,
      first_name VARCHAR(100) NOT NULL,
      last_name VARCHAR(100) NOT NULL,
      pin_hash VARCHAR(255) NOT NULL,
      role employeerole NOT NULL,
      is_active BOOLEAN,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE itemcategory AS ENUM ('jewelry', 'electronics', 'tools', 'firearms', "
          "'musical_instruments', 'coins', 'watches', 'other')",
          "CREATE TYPE itemcondition AS ENUM ('poor', 'fair', 'good', 'very_good', 'excellent')",
          "CREATE TYPE itemstatus AS ENUM ('in_loan', 'available', 'sold', 'listed_ebay', "
          "'forfeited')",
          R"(CREATE TABLE items (
      id SERIAL NOT NULL,
      description VARCHAR(500) NOT NULL,
      category itemcategory,
      serial_number VARCHAR(255),
      condition itemcondition,
      weight_grams NUMERIC(10, 4),
      purity NUMERIC(5, 4),
      ai_description TEXT,
      photo_paths TEXT,
      cost_basis NUMERIC(10, 2),
      asking_price NUMERIC(10, 2),
      status itemstatus,
      ebay_listing_id VARCHAR(255),
      acquired_at TIMESTAMP WITHOUT TIME ZONE,
      updated_at TIMESTAMP WITHOUT TIME ZONE,
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE leadsreportstatus AS ENUM ('pending', 'submitted', 'failed')",
          R"(CREATE TABLE leads_reports (
      id SERIAL NOT NULL,
      reported_at TIMESTAMP WITHOUT TIME ZONE,
      filename VARCHAR(500),
      transaction_ids TEXT,
      status leadsreportstatus,
      notes TEXT,
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE metal AS ENUM ('gold', 'silver', 'platinum')",
          R"(CREATE TABLE spot_prices (
      id SERIAL NOT NULL,
      metal metal NOT NULL,
      price_per_troy_oz NUMERIC(10, 4) NOT NULL,
      fetched_at TIMESTAMP WITHOUT TIME ZONE,
      PRIMARY KEY (id)
    ))",

          R"(CREATE TABLE cash_drawer_sessions (
      id SERIAL NOT NULL,
      employee_id INTEGER NOT NULL,
      opened_at TIMESTAMP WITHOUT TIME ZONE,
      closed_at TIMESTAMP WITHOUT TIME ZONE,
      opening_amount NUMERIC(10, 2) NOT NULL,
      closing_amount NUMERIC(10, 2),
      expected_amount NUMERIC(10, 2),
      notes TEXT,
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE loanstatus AS ENUM ('open', 'renewed', 'redeemed', 'forfeited')",
          R"(CREATE TABLE loans (
      id SERIAL NOT NULL,
      customer_id INTEGER NOT NULL,
      item_id INTEGER NOT NULL,
      principal NUMERIC(10, 2) NOT NULL,
      interest_rate NUMERIC(5, 4),
      storage_fee NUMERIC(10, 2),
      usage_fee NUMERIC(10, 2),
      opened_at TIMESTAMP WITHOUT TIME ZONE,
      due_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,
      status loanstatus,
      renewal_count INTEGER,
      redeemed_at TIMESTAMP WITHOUT TIME ZONE,
      forfeited_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(item_id) REFERENCES items (id),
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE transactiontype AS ENUM ('pawn', 'buy', 'sale', 'layaway', 'renewal', "
          "'redemption', 'forfeiture')",
          R"(CREATE TABLE transactions (
      id SERIAL NOT NULL,
      type transactiontype NOT NULL,
      customer_id INTEGER NOT NULL,
      item_id INTEGER NOT NULL,
      employee_id INTEGER NOT NULL,
      amount NUMERIC(10, 2) NOT NULL,
      notes TEXT,
      created_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      FOREIGN KEY(item_id) REFERENCES items (id),
      PRIMARY KEY (id)
    ))",

          "CREATE TYPE loaneventtype AS ENUM ('opened', 'renewed', 'redeemed', 'forfeited', "
          "'payment')",
          R"(CREATE TABLE loan_events (
      id SERIAL NOT NULL,
      loan_id INTEGER NOT NULL,
      event_type loaneventtype NOT NULL,
      amount NUMERIC(10, 2),
      occurred_at TIMESTAMP WITHOUT TIME ZONE,
      notes TEXT,
      FOREIGN KEY(loan_id) REFERENCES loans (id),
      PRIMARY KEY (id)
    ))",
      });
}

// Drops the tables only; the enum types stay behind, so upgrading such a
// database again stops at the first CREATE TYPE.
void downgrade(Ops& ops) {
  // This is the exact reverse of the order of creation, so each table goes after those that refer
  // to it: loan_events before loans, and loans before items and customers. Without CASCADE,
  // PostgreSQL refuses to drop a table that a foreign key still points to, so a table added later
  // with a reference to one of these must be gone before this runs. Without IF EXISTS, a table
  // already missing makes its statement fail. All rows are lost with the tables, and so are the
  // sequences behind the SERIAL ids, which belong to their columns.
  run_all(ops, {
                   "DROP TABLE loan_events",
                   "DROP TABLE transactions",
                   "DROP TABLE loans",
                   "DROP TABLE cash_drawer_sessions",
                   "DROP TABLE spot_prices",
                   "DROP TABLE leads_reports",
                   "DROP TABLE items",
                   "DROP TABLE employees",
                   "DROP TABLE customers",
               });
}

}  // namespace

// Gives the same object on every call. all_revisions() keeps its address, so it must be a static
// and not a local copy: the pointer then holds until the program ends. Being built on the first
// call, it also doesn't depend on the order in which source files set up their globals.
const Revision& rev_0328afe77c4c() {
  // The nullopt matches the empty "Revises" above: no revision comes before this one, so the
  // history starts here. upgrade and downgrade sit in the unnamed namespace, so other sources can
  // use the same two names without a clash, and this object is what carries them out of here.
  static const Revision r{"0328afe77c4c",   std::nullopt, "initial_schema",
                          "initial schema", upgrade,      downgrade};
  return r;
}

}  // namespace corvance::migrations
