/*
 * Runs SQL text over a libpq connection that is opened and closed within the call, and turns the
 * answers into strings the tests can compare. One function talks to the server; the single-cell
 * and row-list readers call it and report a refused statement as a test failure. The schema
 * snapshot is put together from catalog queries sent through the row-list reader. No connection is
 * shared between calls, so session settings and open transactions do not carry over.
 */
#include "migrations/pg_helpers.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <stdexcept>

#include "db/migrations/runner.h"
#include "support/db_fixture.h"

namespace corvance::testing::mig {

SqlOutcome try_sql(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the buffer PQerrorMessage points into.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot connect: " + msg);
  }
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  SqlOutcome out;
  out.ok = true;
  PQsendQuery(c, sql.c_str());
  // PQgetResult hands over one result per statement, then a null pointer; an error makes the
  // server drop the rest of the string.
  while (PGresult* r = PQgetResult(c)) {
    auto st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      // Each success replaces the rows before it, so a SELECT followed by a CREATE TABLE ends with
      // none. An error leaves the last success's rows in place: look at ok first.
      out.rows.clear();
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<Cell> row;
        // PQgetvalue returns an empty string for NULL too, so PQgetisnull has to tell the two
        // apart.
        for (int j = 0; j < PQnfields(r); ++j)
          row.push_back(PQgetisnull(r, i, j) ? Cell() : Cell(PQgetvalue(r, i, j)));
        out.rows.push_back(std::move(row));
      }
    } else if (out.ok) {
      out.ok = false;
      auto field = [&](int code) {
        // Null when the server sent no such field, as for an error without a hint; std::string
        // must not be built from that.
        const char* v = PQresultErrorField(r, code);
        return std::string(v ? v : "");
      };
      out.sqlstate = field(PG_DIAG_SQLSTATE);
      out.message = field(PG_DIAG_MESSAGE_PRIMARY);
      out.hint = field(PG_DIAG_MESSAGE_HINT);
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// An error is a non-fatal failure here, so the test runs on. No row and a NULL cell both give
// nullopt.
Cell one(const std::string& url, const std::string& sql) {
  auto r = try_sql(url, sql);
  EXPECT_TRUE(r.ok) << r.message << "\n in: " << sql;
  if (r.rows.empty() || r.rows[0].empty()) return std::nullopt;
  return r.rows[0][0];
}

std::vector<std::string> rows(const std::string& url, const std::string& sql) {
  auto r = try_sql(url, sql);
  EXPECT_TRUE(r.ok) << r.message << "\n in: " << sql;
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    std::string line;
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j) line += "|";
      // Cells 1, NULL and t give "1|NULL|t"; a text cell that holds the word NULL looks the same
      // as a real one.
      line += row[j].value_or("NULL");
    }
    out.push_back(line);
  }
  return out;
}

namespace {

constexpr const char* kSchemas = "('public', 'sync_remote')";

void section(std::string& out, const std::string& title, const std::vector<std::string>& lines) {
  out += "== " + title + "\n";
  for (const auto& l : lines) out += l + "\n";
}

}  // namespace

// Each query has an ORDER BY, so the text does not hang on the order in which the catalogs return
// rows. The schemas and sequences sections look beyond kSchemas; the others are held to it.
std::string schema_snapshot(const std::string& url) {
  std::string s = kSchemas;
  std::string out;
  section(out, "schemas",
          rows(url,
               "SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
               "AND nspname <> 'information_schema' ORDER BY 1"));
  section(out, "enums",
          rows(url,
               "SELECT n.nspname || '.' || t.typname || ': ' || "
               "string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder) "
               "FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
               "JOIN pg_enum e ON e.enumtypid = t.oid WHERE n.nspname IN " +
                   s + " GROUP BY n.nspname, t.typname ORDER BY 1"));
  // Columns in table order; the table name heads each group.
  std::string current;
  std::vector<std::string> cols;
  for (const auto& line : rows(url,
                               "SELECT n.nspname || '.' || c.relname, '  ' || a.attname || ' ' || "
                               "format_type(a.atttypid, a.atttypmod) || "
                               "CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END || "
                               "COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') "
                               "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 "
                               "AND NOT a.attisdropped "
                               "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum "
                               "WHERE c.relkind = 'r' AND n.nspname IN " +
                                   s + " ORDER BY n.nspname, c.relname, a.attnum")) {
    // Splits at the first bar only: "public.loans|  id integer" gives the table and the indented
    // column, and a default with || in it stays whole.
    auto bar = line.find('|');
    std::string table = line.substr(0, bar);
    // Works because the query sorts by schema and table, so a table's columns arrive together.
    if (table != current) {
      cols.push_back(table);
      current = table;
    }
    cols.push_back(line.substr(bar + 1));
  }
  section(out, "tables", cols);
  section(out, "constraints",
          rows(url,
               "SELECT con.conrelid::regclass::text || ' ' || con.conname || ': ' || "
               "pg_get_constraintdef(con.oid) FROM pg_constraint con "
               "JOIN pg_namespace n ON n.oid = con.connamespace "
               "WHERE n.nspname IN " +
                   s +
                   " AND con.contype IN ('p', 'f', 'u', 'c', 'x') "
                   "ORDER BY 1"));
  section(out, "indexes",
          rows(url, "SELECT indexdef FROM pg_indexes WHERE schemaname IN " + s +
                        " ORDER BY schemaname, tablename, indexname"));
  section(out, "triggers",
          rows(url,
               "SELECT pg_get_triggerdef(t.oid) FROM pg_trigger t "
               "JOIN pg_class c ON c.oid = t.tgrelid "
               "JOIN pg_namespace n ON n.oid = c.relnamespace "
               "WHERE NOT t.tgisinternal AND n.nspname IN " +
                   s + " ORDER BY n.nspname, c.relname, t.tgname"));
  section(out, "functions",
          rows(url,
               "SELECT pg_get_functiondef(p.oid) FROM pg_proc p "
               "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname IN " +
                   s + " ORDER BY p.proname"));
  section(out, "sequences",
          rows(url,
               "SELECT sequence_schema || '.' || sequence_name || ' ' || data_type "
               "FROM information_schema.sequences ORDER BY 1"));
  return out;
}

// Goes through the runner under test, so a failing revision surfaces here as its exception.
std::string database_at(const std::string& revision) {
  std::string url = create_empty_database("corvance_t_mig");
  if (revision.empty())
    migrations::upgrade_head(url);
  else
    migrations::upgrade_to(url, revision);
  return url;
}

}  // namespace corvance::testing::mig
