#include "integrations/migration/key_fold.h"

#include <unicode/uchar.h>

#include <utility>
#include <vector>

#include "core/unicode.h"
#include "integrations/migration/importer.h"

namespace corvance::importer::key_fold {

namespace {

bool ascii_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters outside ASCII whose key of a case holds ASCII letters or
// digits, and those letters (folded). Read from the same case mappings the
// keys use, so the SQL folds as the keys do on this machine.
using Table = std::vector<std::pair<char32_t, std::string>>;

Table lower_table() {
  Table out;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string letters;
    for (char32_t l : unicode::to_lower(std::u32string_view(&c, 1)))
      if (ascii_alnum(l)) letters += ascii_lower(static_cast<char>(l));
    if (!letters.empty()) out.emplace_back(c, std::move(letters));
  }
  return out;
}

Table upper_table() {
  Table out;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Upper-casing leaves every other character as it is, outside ASCII.
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_UPPERCASED)) continue;
    const std::string letters = of_key(_k_code(unicode::encode_utf8(std::u32string_view(&c, 1))));
    if (!letters.empty()) out.emplace_back(c, letters);
  }
  return out;
}

// A literal of text made here (letters and the characters of a table).
std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The expression with `%` standing for the column. Lower-casing in the C
// collation touches ASCII letters only, whatever the database's own; the
// characters of the table are replaced first, in values that hold any
// character outside ASCII (few do, and the replacing costs).
std::string expression(const Table& table) {
  std::string replaced = "%";
  for (const auto& [c, letters] : table)
    replaced = "replace(" + replaced + ", " + literal(unicode::encode_utf8(std::u32string_view(&c, 1))) + ", " +
               literal(letters) + ")";
  const auto folded = [](const std::string& value) {
    return "regexp_replace(lower(" + value +
           " COLLATE \"C\"), '[^0123456789abcdefghijklmnopqrstuvwxyz]+', '', 'g')";
  };
  return "(CASE WHEN octet_length(%) = length(%) THEN " + folded("%") + " ELSE " + folded(replaced) + " END)";
}

}  // namespace

std::string of_key(std::string_view key) {
  std::string out;
  for (char c : key)
    if (ascii_alnum(static_cast<unsigned char>(c))) out += ascii_lower(c);
  return out;
}

std::string sql(Case c, std::string_view column) {
  static const std::string upper = expression(upper_table());
  static const std::string lower = expression(lower_table());
  const std::string& expr = c == Case::upper ? upper : lower;
  std::string out;
  for (char ch : expr) {
    if (ch == '%') out += column;
    else out += ch;
  }
  return out;
}

}  // namespace corvance::importer::key_fold
