/*
 * Scans, escapes and splits text byte by byte, without locale or shared state, and writes CSV.
 * Both decoders run through decode(), differing only in how they read '+', while word_chars() and
 * leading_number() rest on span(). The CSV functions all end in append_field(), which alone
 * decides whether a cell is written bare, guarded or quoted.
 */
#include "core/text.h"

#include "core/money.h"

namespace corvance::text {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more bytes, so "%4" at the end of the text is copied as it stands. The
    // -1 carries over to lo, which keeps s[i + 2] from being read after a failed first digit.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo >= 0) {
      // The decoded byte goes straight to the output and is not scanned again: "%2541" gives
      // "%41", not "A".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

bool is_word_char(char c, std::string_view others) {
  // A NUL byte is refused even when `others` contains one.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) ||
         (c != 0 && others.find(c) != std::string_view::npos);
}

bool word_chars(std::string_view s, std::string_view others) {
  // span() stops at the first byte refused, so a count equal to the size means that every byte
  // passed.
  return !s.empty() && span(s, 0, [others](char c) { return is_word_char(c, others); }) == s.size();
}

std::optional<std::string> leading_number(std::string_view s) {
  const std::size_t from = span(s, 0, is_space);
  const std::size_t digits = span(s, from, is_digit);
  if (digits == 0) return std::nullopt;
  // The digits stay text, so a long run can't overflow and leading zeros are kept: " 007x" gives
  // "007".
  return std::string(s.substr(from, digits));
}

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string percent_decode(std::string_view s) { return decode(s, false); }

std::string url_decode(std::string_view s) { return decode(s, true); }

std::vector<std::pair<std::string, std::string>> url_encoded_pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!s.empty()) {
    const std::size_t amp = s.find('&');
    const std::string_view pair = s.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the last pair would be read forever.
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its name or value.
    // "a=b=c" gives the name "a" and the value "b=c".
    const std::size_t eq = pair.find('=');
    pairs.emplace_back(url_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1)));
  }
  return pairs;
}

std::string percent_encode(std::string_view s) { return percent_encode(s, ""); }

std::string percent_encode(std::string_view s, std::string_view also_keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: c >> 4 then stays within 0 to 15 as an index into hex. 0xE9 gives
  // 14 and 9, written "%E9"; a negative char would index before the table.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' ||
                (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is replaced once, so the '&' of an entity just written is not escaped
  // again. Text that is already escaped does get escaped a second time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> empty_to_null(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

namespace {

// Digits with at most one point between them, after an optional minus.
bool plain_decimal(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  const auto point = v.find('.');
  const std::string_view whole = v.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : v.substr(point + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // A point needs digits on both sides: "-12.50" passes, while "5.", ".5", "+5" and "1e3" don't.
  return digits(whole) && (point == std::string_view::npos || digits(fraction));
}

void append_field(std::string& out, const CsvCell& cell) {
  const std::string& value = cell.value;
  // A numeric cell that fails this test falls through to the text rules. The number -5 is written
  // -5, but the text "-5" becomes '-5.
  if (cell.numeric && (value.empty() || plain_decimal(value))) {
    out += value;
    return;
  }
  const bool guard = !value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos;
  const bool quote = value.find_first_of(",\"\r\n") != std::string::npos;
  // The opening quote goes before the apostrophe, which thus becomes part of the field's content:
  // =A1,B1 is written "'=A1,B1".
  if (quote) out += '"';
  if (guard) out += '\'';
  for (char c : value) {
    // Any quote in the value has already set `quote`, so doubling happens only inside a quoted
    // field.
    if (c == '"') out += '"';
    out += c;
  }
  if (quote) out += '"';
}

}  // namespace

CsvCell CsvCell::money(const Decimal& amount) { return number(::corvance::money::money_text(amount)); }

std::string csv_field(const CsvCell& cell) {
  std::string out;
  append_field(out, cell);
  return out;
}

void append_csv_line(std::string& out, const std::vector<CsvCell>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    append_field(out, fields[i]);
  }
  out += "\r\n";
}

std::string csv_line(const std::vector<CsvCell>& fields) {
  std::string line;
  append_csv_line(line, fields);
  return line;
}

}  // namespace corvance::text
