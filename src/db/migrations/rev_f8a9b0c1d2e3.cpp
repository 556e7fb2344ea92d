// want list and time clock
//
// Revision ID: f8a9b0c1d2e3
// Revises: e7f8a9b0c1d2
#include "db/migrations/revisions.h"

namespace corvance::migrations {

namespace {

// category reuses the existing itemcategory type and never creates it.
void upgrade(Ops& ops) {
  // status has no default, so an entry whose writer leaves it out holds NULL and an equality
  // search on status misses it. In time_clock_entries only clock_in is required: a row without
  // clock_out can hold a shift that is still open. employee_id and edited_by_id both point at
  // employees, the first for whose time it is, the second for who edited it.
  run_all(ops,
          {
              R"(CREATE TABLE want_list_entries (
      id SERIAL NOT NULL,
      customer_id INTEGER NOT NULL,
      employee_id INTEGER,
      description TEXT NOT NULL,
      category itemcategory,
      max_price NUMERIC(10, 2),
      notes TEXT,
      status VARCHAR(20),
      created_at TIMESTAMP WITHOUT TIME ZONE,
      fulfilled_at TIMESTAMP WITHOUT TIME ZONE,
      last_notified_at TIMESTAMP WITHOUT TIME ZONE,
      FOREIGN KEY(customer_id) REFERENCES customers (id),
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      PRIMARY KEY (id)
    ))",
              "CREATE INDEX ix_want_list_entries_customer_id ON want_list_entries (customer_id)",
              "CREATE INDEX ix_want_list_entries_status ON want_list_entries (status)",
              R"(CREATE TABLE time_clock_entries (
      id SERIAL NOT NULL,
      employee_id INTEGER NOT NULL,
      clock_in TIMESTAMP WITHOUT TIME ZONE NOT NULL,
      clock_out TIMESTAMP WITHOUT TIME ZONE,
      notes TEXT,
      edited_by_id INTEGER,
      edit_reason TEXT,
      FOREIGN KEY(employee_id) REFERENCES employees (id),
      FOREIGN KEY(edited_by_id) REFERENCES employees (id),
      PRIMARY KEY (id)
    ))",
              "CREATE INDEX ix_time_clock_entries_employee_id ON time_clock_entries (employee_id)",
          });
}

// itemcategory is left alone because upgrade did not create it. The two tables do not refer to
// each other, so either could go first, but each index must be dropped before its own table.
void downgrade(Ops& ops) {
  run_all(ops, {
                   "DROP INDEX ix_time_clock_entries_employee_id",
                   "DROP TABLE time_clock_entries",
                   "DROP INDEX ix_want_list_entries_status",
                   "DROP INDEX ix_want_list_entries_customer_id",
                   "DROP TABLE want_list_entries",
               });
}

}  // namespace

// Built once, on the first call; the registry and the runner work with pointers to it.
const Revision& rev_f8a9b0c1d2e3() {
  static const Revision r{
      "f8a9b0c1d2e3", "e7f8a9b0c1d2", "want_list_and_time_clock", "want list and time clock",
      upgrade,        downgrade};
  return r;
}

}  // namespace corvance::migrations
