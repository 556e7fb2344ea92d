#pragma once
// The data-migration importer: brings customers, items and open loans over
// from the CSV export of a shop's previous system. It reads the file,
// suggests which column feeds which field, parses every row, recognises
// rows that are already here (or earlier in the file) and either reports
// what an import would do (dry run) or writes the rows (commit), one
// savepoint per row and one commit at the end. It writes history only: no
// money rows, no drawer movements, no audit rows of its own.
//
// The HTTP routes and the command-line tool call analyze() and process().
#include <functional>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/time.h"
#include "db/schema.h"

namespace corvance::importer {

using Json = nlohmann::ordered_json;

// The importer's value error: a refused cell, an unknown entity, a file
// without columns. Its message is shown to the user as it stands.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One cell as read: text, or nullopt when the field is unmapped or the row
// has no such cell.
using Cell = std::optional<std::string>;

// A parsed value; monostate is "no value".
using Value = std::variant<std::monostate, std::string, long long, Decimal, Timestamp, db::IDType,
                           db::ItemCategory, db::ItemCondition>;

using Parser = Value (*)(const Cell&);

struct FieldDef {
  std::string key;
  std::string label;
  Parser parse = nullptr;
  bool required = false;
  std::vector<std::string> aliases = {};
  // _norm of the key, the label and every alias, empty forms left out.
  std::vector<std::string> norm_aliases() const;
};

extern const std::vector<FieldDef> CUSTOMER_FIELDS;
extern const std::vector<FieldDef> ITEM_FIELDS;
extern const std::vector<FieldDef> LOAN_FIELDS;
// The import types "customers", "items", "loans" to their field lists.
extern const std::vector<std::pair<std::string, const std::vector<FieldDef>*>> ENTITY_FIELDS;
// The field list of an import type, or null for any other name.
const std::vector<FieldDef>* entity_fields(std::string_view entity);

inline const Decimal DEFAULT_INTEREST_RATE{"0.03"};
inline const Decimal DEFAULT_STORAGE_FEE{"1.00"};
inline constexpr int LOAN_TERM_DAYS = 30;
inline constexpr std::size_t PREVIEW_ROWS = 25;

// ---- text and cell parsers

std::string _clean(const Cell& v);
std::string _norm(std::string_view s);
// How a cell is quoted in a message: a string literal in single quotes (or
// double quotes when it holds a single quote and no double quote), with
// backslashes, quotes and unprintable characters escaped.
std::string quote_cell(std::string_view s);

Value parse_str(const Cell& v);
Value parse_state(const Cell& v);
Value parse_zip(const Cell& v);
Value parse_phone(const Cell& v);
Value parse_quantity(const Cell& v);
Value parse_decimal(const Cell& v);
Value parse_purity(const Cell& v);
Value parse_date(const Cell& v);
Value parse_category(const Cell& v);
Value parse_condition(const Cell& v);
Value parse_id_type(const Cell& v);

// ---- CSV reading and mapping

// Header columns a file may have; a wider one is refused (ValueError).
inline constexpr std::size_t MAX_COLUMNS = 500;

// A read file, kept as the file's own text (repaired only where it is no
// valid UTF-8) and where its records begin, never as a string per cell or
// per row: a record's cells are read from the text when asked for. The
// header cells in file order, the distinct row keys (where two headers
// share a key the right-most column feeds it), and the records (blank lines
// left out, cells past the header's width dropped).
//
// A table made from valid UTF-8 reads the caller's text, which must outlive
// it. Reading cells keeps the last record read (sequential reads cost one
// pass): one thread at a time.
class CsvTable {
 public:
  std::vector<std::string> headers;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::size_t> key_index;
  std::vector<std::size_t> key_column;  // by key position

  std::size_t row_count() const { return rows_; }
  // The row's cell under the key at `key`; nullopt for a cell the record
  // lacks.
  Cell cell_at(std::size_t row, std::size_t key) const;
  // The row's cell under a header; nullopt when the file has no such header.
  Cell cell(std::size_t row, std::string_view header) const;
  Json row_json(std::size_t row) const;
  // The text the row's cells are read from (at least what they hold).
  std::size_t row_bytes(std::size_t row) const;

 private:
  friend CsvTable read_csv(std::string_view content);
  // Where record `row` begins in the text, and its cells' raw spans there.
  void seek(std::size_t row) const;

  std::string repaired_;   // the text, when the file needed repair
  std::string_view text_;  // the file's text, after any byte-order mark
  std::size_t rows_ = 0;
  // Where every kRowStride-th row begins.
  std::vector<std::size_t> marks_;
  mutable std::size_t at_row_ = SIZE_MAX, at_ = 0;
  mutable std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// Decodes UTF-8 (dropping one byte-order mark, invalid bytes as U+FFFD) and
// reads the CSV. An unterminated quoted field, or a header wider than
// MAX_COLUMNS, fails with ValueError.
CsvTable read_csv(std::string_view content);
// What read_csv builds for `content` beside it, at most: the repaired text
// when it is no valid UTF-8, and where its records begin.
std::uint64_t read_csv_bytes(std::string_view content);

// [{"key", "label", "required"}, ...] in field order. The entity must be known.
Json field_specs(std::string_view entity);
// Field key -> chosen header (or null), one entry per field in field order.
Json suggest_mapping(std::string_view entity, const std::vector<std::string>& headers);
// {"entity", "headers", "row_count", "fields", "suggested_mapping", "sample_rows"}.
// `reserve`, when given, is told what the analysis will build before it
// builds it: the table (read_csv_bytes), then the sample rows as they are
// built and answered.
Json analyze(std::string_view entity, std::string_view content,
             const std::function<void(std::uint64_t)>& reserve = nullptr);

// ---- rows and results

// Field key -> value, in field order.
using ParsedRow = std::vector<std::pair<std::string, Value>>;

// The header a mapping names for a field, or nullopt when the field is
// unmapped (missing, null, false, 0, "", [] or {}). A value that is not text
// names no header: the field then reads as blank.
std::optional<std::string> mapped_header(const Json& mapping, const std::string& key);
bool is_mapped(const Json& mapping, const std::string& key);
// The labels of the entity's required fields that the mapping leaves
// without a column, in field order. The entity must be known.
std::vector<std::string> unmapped_required(std::string_view entity, const Json& mapping);

std::pair<ParsedRow, std::vector<std::string>> _parse_row(const std::vector<FieldDef>& fields,
                                                          const Json& mapping,
                                                          const std::function<Cell(const std::string&)>& row);
Json _jsonable(const ParsedRow& parsed);

// The stored records a file's rows may match are looked up for this many
// rows at a time, before they run: each lookup is a pass of the database
// over a stored table, and what it asks for and finds follows the rows.
inline constexpr std::size_t LOOKUP_ROWS = 25000;

// Of the rows an import reports one by one, the first these many are kept
// (what the answer carries); the rest are counted.
inline constexpr std::size_t ERRORS_KEPT = 200;
inline constexpr std::size_t DUPLICATE_ROWS_KEPT = 500;
inline constexpr std::size_t FLAGGED_KEPT = 500;

struct ImportResult {
  std::string entity;
  bool committed = false;
  long long total_rows = 0;
  long long valid_rows = 0;
  long long imported = 0;
  long long skipped = 0;
  long long customers_created = 0;
  long long customers_matched = 0;
  long long duplicates = 0;
  long long customers_updated = 0;
  // The first DUPLICATE_ROWS_KEPT duplicates (`duplicates` counts them all).
  std::vector<Json> duplicate_rows;
  // The first FLAGGED_KEPT of the flagged_count rows flagged.
  std::vector<Json> flagged;
  long long flagged_count = 0;
  // The first ERRORS_KEPT of the error_count rows refused.
  std::vector<Json> errors;
  long long error_count = 0;
  std::vector<Json> preview;
};

// Runs one import. Throws ValueError "unknown entity: <entity>" before
// anything is read; errors reading the file, loading the stored records or
// committing pass to the caller with nothing of the run committed. Without a
// session the run opens its own and closes it.
//
// What the run builds beyond the table (read_csv_bytes) is given to
// `reserve` before it is built: for each row accepted, what the duplicate
// detector learns of it (and its line among the duplicates or the flagged);
// for each stored record it looks up for the rows, the same; for each
// refused row kept, its error. A refused row past those kept
// costs nothing but its count.
ImportResult process(std::string_view entity, std::string_view content, const Json& mapping,
                     bool commit = false, std::optional<long long> employee_id = std::nullopt,
                     db::Session* db = nullptr,
                     const std::function<void(std::uint64_t)>& reserve = nullptr);

// ---- writers (used by the run; exposed for tests)

db::Customer _import_customer(db::Session& db, const ParsedRow& p);
db::Item _import_item(db::Session& db, const ParsedRow& p);
db::Loan _import_loan(db::Session& db, const ParsedRow& p, long long customer_id);

// ---- normalised keys of the duplicate detector

std::string _k_ref(const std::optional<std::string>& v);
std::string _k_name(const std::optional<std::string>& v);
std::string _k_code(const std::optional<std::string>& v);
std::string _k_text(const std::optional<std::string>& v);
std::string _k_phone(const std::optional<std::string>& v);
std::optional<Date> _k_date(const std::optional<Timestamp>& v);

}  // namespace corvance::importer
