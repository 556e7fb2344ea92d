#pragma once
// Small direct-SQL helpers for the migration tests: results as text, errors
// as values, and a text snapshot of a database's schema.
#include <optional>
#include <string>
#include <vector>

namespace corvance::testing::mig {

using Cell = std::optional<std::string>;

struct SqlOutcome {
  bool ok = false;
  std::vector<std::vector<Cell>> rows;  // of the last statement
  std::string sqlstate;
  std::string message;
  std::string hint;
};

// Runs `sql` (several statements allowed, one implicit transaction unless
// the text says otherwise); a refused statement comes back in the outcome.
SqlOutcome try_sql(const std::string& url, const std::string& sql);
// First cell of the last statement's result; fails the test on an error.
Cell one(const std::string& url, const std::string& sql);
// Every row of the last statement's result, cells joined by '|' (NULL as
// "NULL"); fails the test on an error.
std::vector<std::string> rows(const std::string& url, const std::string& sql);

// Tables with their columns in order, enum labels in order, constraints,
// indexes, triggers, functions, sequences and schemas, as stable text.
std::string schema_snapshot(const std::string& url);

// A new empty database migrated to `revision` (the head when empty).
std::string database_at(const std::string& revision = "");

}  // namespace corvance::testing::mig
