#pragma once
// Small byte-wise text helpers for configuration values, file contents and
// header texts (ASCII white space only; other bytes are left as they are).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvance {
class Decimal;
}

namespace corvance::text {

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string trim(std::string_view s);
// The text with ASCII letters in lower case.
std::string lower(std::string_view s);
// The text with each %XX escape replaced by its byte; a '%' without two hex
// digits after it is kept as it is.
std::string percent_decode(std::string_view s);
// Every byte but the unreserved ASCII letters, digits and "-._~" as %XX:
// safe as one URL path segment, a query value or a form field.
std::string percent_encode(std::string_view s);
// The same, keeping also the bytes of `also_keep` (e.g. "/" for a path).
std::string percent_encode(std::string_view s, std::string_view also_keep);
// The text made safe inside HTML text and attribute values (& < > " ').
std::string html_escape(std::string_view s);
// A form field or query-string part: percent_decode, and '+' reads as a space.
std::string url_decode(std::string_view s);
// The name=value pairs of a query string or URL-encoded form, split at '&'
// and the first '=', each side url_decode()d, in order; empty pairs are
// skipped and a pair without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> url_encoded_pairs(std::string_view s);
// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// An optional text where empty counts as not given.
std::optional<std::string> empty_to_null(const std::optional<std::string>& s);

// ---- scans for text from outside (names in URLs, peers' replies, files,
// a child's output): plain loops, linear in the text and with no recursion,
// where a pattern matcher's stack would grow with the input.

// ASCII white space, as trim() takes it.
bool is_space(char c);
// 0 to 9 only.
bool is_digit(char c);
// 0 to 9, a to f, A to F.
bool is_hex_digit(char c);
// An ASCII letter or digit, or one of `others`.
bool is_word_char(char c, std::string_view others);
// How many bytes in a row, from `from` on, `keep` accepts.
template <class Keep>
std::size_t span(std::string_view s, std::size_t from, Keep keep) {
  std::size_t i = from;
  while (i < s.size() && keep(s[i])) ++i;
  return i - from;
}
// True when `s` is not empty and every byte of it is_word_char(c, others).
bool word_chars(std::string_view s, std::string_view others);
// The digits that begin `s` after any white space; none when something
// else comes first.
std::optional<std::string> leading_number(std::string_view s);

// One cell of an export: text, or a number. A number is written bare and
// never guarded, so a spreadsheet or an accounting import reads it (and its
// minus sign) as a number; one whose text is not a plain decimal (digits,
// at most one point, a leading minus) is written as text would be.
struct CsvCell {
  CsvCell(std::string text) : value(std::move(text)) {}
  CsvCell(const char* text) : value(text) {}
  explicit CsvCell(std::string_view text) : value(text) {}
  // Empty text stays an empty cell.
  static CsvCell number(std::string text) {
    CsvCell c(std::move(text));
    c.numeric = true;
    return c;
  }
  static CsvCell whole(long long n) { return number(std::to_string(n)); }
  // Money: two decimals (half-up), a point, no grouping, a leading minus
  // when negative.
  static CsvCell money(const Decimal& amount);
  std::string value;
  bool numeric = false;
};

// One CSV field (RFC 4180): quoted only when it holds a comma, a quote,
// CR or LF, inner quotes doubled. A text beginning with = + - @, a tab or
// CR gets a leading apostrophe first, so a spreadsheet shows it as text
// instead of running it as a formula.
std::string csv_field(const CsvCell& cell);
// One CSV record of csv_field()s, ended by CRLF.
std::string csv_line(const std::vector<CsvCell>& fields);
// The same record appended to `out`.
void append_csv_line(std::string& out, const std::vector<CsvCell>& fields);

}  // namespace corvance::text
