// The importer's vocabulary and its first step: cell parsers, the field
// lists, CSV reading, column suggestion and row parsing. Pure functions: no
// database, no state between calls.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>

#include "core/unicode.h"
#include "integrations/migration/importer.h"

namespace corvance::importer {

namespace {

using db::IDType;
using db::ItemCategory;
using db::ItemCondition;

// The upper- and lower-casing below asks this first, so plain text skips the conversions. An empty
// text counts as ASCII and takes the same short way.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Full Unicode upper-casing (ß -> SS); ASCII takes the short way.
std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // ICU works on UTF-16, so the text goes UTF-8 to UTF-16, is upper-cased, and goes back. Each of
  // the three steps runs twice: once with no buffer, to learn the length, then into a buffer of
  // that length. The sizing call reports a buffer overflow as its normal outcome, and an ICU
  // function given a failed status returns without working, so err must be set back to
  // U_ZERO_ERROR before each call.
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &err);
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), len16, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &err);
  err = U_ZERO_ERROR;
  int32_t up_len = u_strToUpper(nullptr, 0, src.data(), len16, "", &err);
  std::u16string up(static_cast<std::size_t>(up_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToUpper(up.data(), up_len, src.data(), len16, "", &err);
  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, up.data(), up_len, &err);
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, up.data(), up_len, &err);
  return out;
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return unicode::to_lower(s);
}

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // The cut falls between characters: after each first byte the inner loop takes the continuation
  // bytes (those of the form 10xxxxxx) along. Three characters of "Zoë" are four bytes. A text of
  // n characters or fewer comes back whole.
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The usual text form of a number: sign, digits with at most one point
// (digits on at least one side), optional exponent.
bool numeric_text(std::string_view t) {
  // This check stands in front of the number parsers because strtod alone accepts more: "inf",
  // "nan", hexadecimal, and a number with text after it. Here "5.", ".5" and "1e3" pass, while
  // ".", "1e" and "12 kg" fail. The whole text must be used up, so blanks must be removed
  // beforehand.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// Whether a character of a quoted cell stands as it is: all but the
// controls, format characters, line and paragraph separators and spaces
// other than the blank, as the character's general category says.
bool printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string hex(char32_t c, int width) {
  // Zero-padded lower-case digits. The widest use is eight digits, which with the ending null fit
  // the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", width, static_cast<unsigned>(c));
  return buf;
}

// ---- value tables

struct Alias {
  // The key is compared with text that has been through _norm, so it must itself be lower-case
  // ASCII letters and digits: a key written "power tools" could not match. The member is the label
  // enum_parse reads.
  const char* key;
  const char* member;
};

// Order counts when coerce_enum looks for a key inside a longer text, as the first key found wins.
// "Gold watch" becomes "goldwatch", where "gold" is reached before "watch", so the result is
// jewelry. A new key can therefore change how longer texts are read, depending on where it is put.
constexpr Alias kCategoryAliases[] = {
    {"jewelry", "jewelry"}, {"jewellery", "jewelry"}, {"jewel", "jewelry"}, {"ring", "jewelry"},
    {"necklace", "jewelry"}, {"bracelet", "jewelry"}, {"gold", "jewelry"}, {"goldjewelry", "jewelry"},
    {"electronics", "electronics"}, {"electronic", "electronics"}, {"phone", "electronics"},
    {"laptop", "electronics"}, {"computer", "electronics"}, {"tv", "electronics"},
    {"tools", "tools"}, {"tool", "tools"}, {"powertool", "tools"}, {"powertools", "tools"},
    {"firearms", "firearms"}, {"firearm", "firearms"}, {"gun", "firearms"}, {"guns", "firearms"},
    {"rifle", "firearms"}, {"pistol", "firearms"}, {"handgun", "firearms"},
    {"musicalinstruments", "musical_instruments"}, {"musical", "musical_instruments"},
    {"instrument", "musical_instruments"}, {"guitar", "musical_instruments"},
    {"coins", "coins"}, {"coin", "coins"}, {"bullion", "coins"}, {"currency", "coins"},
    {"watches", "watches"}, {"watch", "watches"},
    {"other", "other"}, {"misc", "other"}, {"miscellaneous", "other"}, {"general", "other"},
};

constexpr Alias kConditionAliases[] = {
    {"poor", "poor"}, {"bad", "poor"}, {"damaged", "poor"}, {"broken", "poor"},
    {"fair", "fair"}, {"used", "fair"}, {"acceptable", "fair"},
    {"good", "good"},
    {"verygood", "very_good"}, {"vgood", "very_good"}, {"vg", "very_good"},
    {"excellent", "excellent"}, {"new", "excellent"}, {"likenew", "excellent"}, {"mint", "excellent"},
};

// The licence keys stand before the short keys "state" and "id", which occur inside many longer
// texts. "State driver license" becomes "statedriverlicense" and is taken as drivers_license
// because "driverlicense" is tried before "state".
constexpr Alias kIdTypeAliases[] = {
    {"driverslicense", "drivers_license"}, {"driverlicense", "drivers_license"},
    {"driver", "drivers_license"}, {"dl", "drivers_license"}, {"license", "drivers_license"},
    {"licence", "drivers_license"}, {"operatorlicense", "drivers_license"},
    {"stateid", "state_id"}, {"state", "state_id"}, {"id", "state_id"}, {"idcard", "state_id"},
    {"passport", "passport"},
    {"military", "military_id"}, {"militaryid", "military_id"}, {"militarly", "military_id"},
    {"other", "other"},
};

// Fineness for the karats that don't use plain division by 24: 14 / 24 would give 0.5833 where the
// table gives 0.585, and 24 gives 0.999 instead of 1. Other karats are divided in parse_purity.
struct Karat {
  int karat;
  const char* fineness;
};
constexpr Karat kKaratFineness[] = {
    {10, "0.417"}, {14, "0.585"}, {18, "0.750"}, {22, "0.916"}, {24, "0.999"}};

template <class E, std::size_t N>
Value coerce_enum(const Cell& v, const Alias (&aliases)[N]) {
  // Three tries, from strict to loose: the enum's own labels, an alias equal to the text, then an
  // alias contained in it. The exact tries must come first, or a short key could claim a text that
  // has an entry of its own. A blank cell gives the empty value, but a cell of punctuation alone
  // normalises to nothing, matches nothing and is refused with the list of labels. The cast from
  // the index relies on the enumerators being numbered from 0 in the order of names.
  const std::string text = _clean(v);
  if (text.empty()) return {};
  const std::string n = _norm(text);
  const auto& names = EnumInfo<E>::names;
  // Members first (value and name are the same label).
  for (std::size_t i = 0; i < names.size(); ++i)
    if (_norm(names[i]) == n) return static_cast<E>(i);
  auto member = [&](const char* name) -> Value { return enum_parse<E>(name); };
  for (const auto& a : aliases)
    if (n == a.key) return member(a.member);
  // An empty key would be found inside any text, so it is passed over.
  for (const auto& a : aliases)
    if (*a.key && n.find(a.key) != std::string::npos) return member(a.member);
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) expected += ", ";
    expected += names[i];
  }
  throw ValueError("unknown value " + quote_cell(v.value_or("")) + " (expected one of: " + expected + ")");
}

// ---- dates: the accepted layouts in their order of trial

constexpr const char* kDateFormats[] = {
    "%Y-%m-%d",          "%Y/%m/%d",          "%m/%d/%Y",       "%m-%d-%Y",
    "%m/%d/%y",          "%m-%d-%y",          "%d-%b-%Y",       "%d %b %Y",
    "%b %d, %Y",         "%B %d, %Y",         "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M",
    "%m/%d/%Y %H:%M:%S", "%m/%d/%Y %H:%M",    "%m/%d/%Y %I:%M %p",
};

// Lower case, because iequal_prefix folds only the cell's side of the comparison. The position
// gives the month number, and %b uses the first three letters of the same names, so dates are read
// alike under any system locale.
constexpr const char* kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                   "july",    "august",   "september", "october", "november", "december"};

struct DateParts {
  // The defaults stand for whatever a layout doesn't mention, so a date without a time is
  // midnight. hour12 and pm are -1 until read. They are kept apart from hour because the AM/PM
  // mark comes after the hour in the text, and parse_date joins them once the whole text has
  // matched.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int hour12 = -1;
  int pm = -1;
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool iequal_prefix(std::string_view text, std::size_t at, std::string_view word) {
  // `at` must not lie beyond the end of the text, since the unsigned subtraction would wrap
  // around. match_format keeps to this by moving on only over characters it has matched. `word`
  // must be lower-case ASCII.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Matches the whole text against a layout, backtracking over the one-or-two
// digit fields (a two-digit reading is tried first).
bool match_format(std::string_view fmt, std::size_t fi, std::string_view text, std::size_t ti,
                  DateParts& out) {
  // Both must end together, so text left over is a mismatch. That is what separates "%m/%d/%Y"
  // from "%m/%d/%Y %H:%M", and it stops "%m/%d/%y" from taking "3/4/2024" as the year 20.
  if (fi == fmt.size()) return ti == text.size();
  const char f = fmt[fi];
  if (f == ' ') {
    // One blank in a layout stands for one or more white-space characters in the text, so "Mar  5,
    // 2024" matches "%b %d, %Y".
    std::size_t j = ti;
    while (j < text.size() && ascii_space(text[j])) ++j;
    if (j == ti) return false;
    return match_format(fmt, fi + 1, text, j, out);
  }
  if (f != '%') {
    if (ti < text.size() && text[ti] == f) return match_format(fmt, fi + 1, text, ti + 1, out);
    return false;
  }
  // Each % in a layout must have a letter after it, as this reads the next character without a
  // check.
  const char d = fmt[fi + 1];
  auto digits = [&](std::size_t at, std::size_t n, int& v) {
    if (text.size() - at < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(text[at + i])) return false;
      v = v * 10 + (text[at + i] - '0');
    }
    return true;
  };
  int v = 0;
  switch (d) {
    case 'Y':
      // Exactly four digits are needed, so "3/4/24" fails "%m/%d/%Y" and goes on to the
      // two-digit-year layout.
      if (!digits(ti, 4, v)) return false;
      out.year = v;
      return match_format(fmt, fi + 2, text, ti + 4, out);
    case 'y':
      if (!digits(ti, 2, v)) return false;
      // 00 to 68 are read as 2000 to 2068, and 69 to 99 as 1969 to 1999.
      out.year = v <= 68 ? 2000 + v : 1900 + v;
      return match_format(fmt, fi + 2, text, ti + 2, out);
    case 'm': case 'd': case 'H': case 'I': case 'M': case 'S': {
      // In "3/14/2024" the two-digit try for the month meets the slash and fails, and the
      // one-digit try gives 3. The parts are written before the rest of the layout has matched, so
      // a failed try leaves its values in `out`: they are valid only when the outermost call
      // returns true.
      for (std::size_t n : {2u, 1u}) {
        if (!digits(ti, n, v)) continue;
        bool ok = true;
        switch (d) {
          case 'm': ok = v >= 1 && v <= 12; out.month = v; break;
          case 'd': ok = v >= 1 && v <= 31; out.day = v; break;
          case 'H': ok = v <= 23; out.hour = v; break;
          case 'I': ok = v >= 1 && v <= 12; out.hour12 = v; break;
          case 'M': ok = v <= 59; out.minute = v; break;
          case 'S': ok = v <= 59; out.second = v; break;
        }
        if (ok && match_format(fmt, fi + 2, text, ti + n, out)) return true;
      }
      return false;
    }
    case 'b': case 'B':
      // With %b, "March 5, 2024" matches "mar" and then fails on the "c" where the layout wants a
      // blank. The later layout with %B takes it.
      for (int m = 0; m < 12; ++m) {
        std::string_view name = kMonths[m];
        if (d == 'b') name = name.substr(0, 3);
        if (iequal_prefix(text, ti, name)) {
          out.month = m + 1;
          if (match_format(fmt, fi + 2, text, ti + name.size(), out)) return true;
        }
      }
      return false;
    case 'p':
      for (int p = 0; p < 2; ++p) {
        if (iequal_prefix(text, ti, p ? "pm" : "am")) {
          out.pm = p;
          return match_format(fmt, fi + 2, text, ti + 2, out);
        }
      }
      return false;
  }
  return false;
}

}  // namespace

// ---- text functions

std::string _clean(const Cell& v) { return v ? unicode::strip(*v) : std::string(); }

std::string _norm(std::string_view s) {
  // Everything but ASCII letters and digits goes, after lower-casing: "Driver's License" and
  // "drivers_license" both become "driverslicense". Text wholly in another script becomes empty,
  // which is why norm_aliases and suggest_mapping pass over empty forms.
  std::string out;
  for (char c : lower(s))
    if ((c >= 'a' && c <= 'z') || is_digit(c)) out += c;
  return out;
}

std::string quote_cell(std::string_view s) {
  // Single quotes are used unless the text holds a single quote and no double one: O'Brien is
  // shown as "O'Brien" without an escape. If both kinds occur, the single quotes inside get a
  // backslash. Characters that can't be seen come out as escapes, so a no-break space shows in the
  // message as \xa0.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (char32_t c : unicode::decode_utf8(s)) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<char32_t>(q)) out += std::string("\\") + q;
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (printable(c)) out += unicode::encode_utf8(std::u32string(1, c));
    else if (c <= 0xff) out += "\\x" + hex(c, 2);
    else if (c <= 0xffff) out += "\\u" + hex(c, 4);
    else out += "\\U" + hex(c, 8);
  }
  return out + q;
}

// ---- parsers

Value parse_str(const Cell& v) {
  std::string t = _clean(v);
  if (t.empty()) return {};
  return t;
}

Value parse_state(const Cell& v) {
  // Upper-casing comes before the cut because it can lengthen the text: a cell of "ß" is already
  // two characters, "SS", when it is cut.
  std::string t = first_chars(upper(_clean(v)), 2);
  if (t.empty()) return {};
  return t;
}

Value parse_zip(const Cell& v) {
  // Ten characters hold a ZIP+4 with its hyphen, such as 12345-6789. The value stays text, so
  // leading zeros survive.
  std::string t = first_chars(_clean(v), 10);
  if (t.empty()) return {};
  return t;
}

namespace {
// The decimal digits of a text, of whatever script (Arabic-Indic,
// Devanagari, fullwidth...), each as its ASCII digit.
std::string decimal_digits(std::string_view text) {
  std::string digits;
  for (char32_t c : unicode::decode_utf8(text))
    if (const int d = unicode::decimal_value(c); d >= 0) digits += static_cast<char>('0' + d);
  return digits;
}
}  // namespace

Value parse_phone(const Cell& v) {
  std::string t = _clean(v);
  if (t.empty()) return {};
  // "+1 555-010-1234" has eleven digits with a leading 1; without it ten remain, giving "(555)
  // 010-1234". A number of any other length, for example one with an extension, is not refused:
  // the trimmed cell is kept as it was written.
  std::string digits = decimal_digits(t);
  if (digits.size() == 11 && digits[0] == '1') digits.erase(0, 1);
  if (digits.size() == 10)
    return "(" + digits.substr(0, 3) + ") " + digits.substr(3, 3) + "-" + digits.substr(6);
  return t;
}

Value parse_quantity(const Cell& v) {
  std::string t = _clean(v);
  if (t.empty()) return {};
  std::string s;
  // Only commas are dropped, so "1,200" is 1200 while "1 200" is refused. Fractions are cut
  // towards zero ("2.7" gives 2), and the least result is 1, so "0" and "0.5" both give 1. "-0.5"
  // is cut to zero and also gives 1; "-1" is refused.
  for (char c : t)
    if (c != ',') s += c;
  if (!numeric_text(s)) throw ValueError("not a quantity: " + quote_cell(*v));
  const double x = std::strtod(s.c_str(), nullptr);
  // A well-formed number can still be too large for a double: "1e400" becomes infinity and is
  // refused here.
  if (!std::isfinite(x)) throw ValueError("not a quantity: " + quote_cell(*v));
  const double whole = std::trunc(x);
  if (whole < 0) throw ValueError("negative quantity: " + quote_cell(*v));
  // Converting a double beyond the range of long long is undefined, so large values stop at
  // LLONG_MAX before the cast. The limit lies a little below the true maximum of about 9.223e18.
  if (whole >= 9.2e18) return LLONG_MAX;
  return std::max(1LL, static_cast<long long>(whole));
}

Value parse_decimal(const Cell& v) {
  std::string t = _clean(v);
  if (t.empty()) return {};
  // "$1,250.00" is read as 1250.00. A lone dash, as spreadsheets print for zero in "$ -", counts
  // as a blank cell and not as an error. A lone "$" leaves nothing and is refused. numeric_text is
  // asked before try_parse, so the accepted forms are the same as for quantities.
  std::string s;
  for (char c : t)
    if (c != '$' && c != ',' && c != ' ') s += c;
  if (s == "-" || s == ".") return {};
  Decimal d;
  if (!numeric_text(s) || !Decimal::try_parse(s, d)) throw ValueError("not a number: " + quote_cell(*v));
  return d;
}

Value parse_purity(const Cell& v) {
  std::string t = _clean(v);
  if (t.empty()) return {};
  const std::string low = lower(t);
  // "kt" is tested before the lone "k", and the blank before the suffix is stripped afterwards:
  // "14 KT" and "14k" both leave "14". A cell with only the suffix ends up blank and gives no
  // value.
  if (low.size() >= 2 && low.compare(low.size() - 2, 2, "kt") == 0) t.resize(t.size() - 2);
  else if (!low.empty() && low.back() == 'k') t.resize(t.size() - 1);
  t = unicode::strip(t);
  Value parsed = parse_decimal(Cell(t));
  if (std::holds_alternative<std::monostate>(parsed)) return {};
  const Decimal n = std::get<Decimal>(parsed);
  if (n < Decimal(0)) throw ValueError("negative purity: " + quote_cell(*v));
  // The size of the number decides its scale. Up to 1 it is a fineness and stays as given; above 1
  // and up to 24 it is karat, from the table or divided by 24 (9 gives 0.3750); above 24 and up to
  // 1000 it is parts per thousand (925 gives 0.9250). The tests must stay in rising order, as each
  // relies on the ones before it having failed.
  if (n <= Decimal(1)) return n;
  if (n <= Decimal(24)) {
    for (const auto& k : kKaratFineness)
      if (n == Decimal(k.karat)) return Decimal(k.fineness);
    return (n / Decimal(24)).quantize(4, Rounding::HalfEven);
  }
  if (n <= Decimal(1000)) return (n / Decimal(1000)).quantize(4, Rounding::HalfEven);
  throw ValueError("purity out of range (expected fineness, karat, or parts-per-thousand): " +
                   quote_cell(*v));
}

Value parse_date(const Cell& v) {
  const std::string t = _clean(v);
  if (t.empty()) return {};
  using namespace std::chrono;
  // The first layout that matches and names a real day wins. Among the all-number layouts, those
  // that don't begin with the year put the month first, so 03/04/2024 is March 4. The parts start
  // fresh for each layout, as a failed match may have filled some of them.
  for (const char* fmt : kDateFormats) {
    DateParts p;
    if (!match_format(fmt, 0, t, 0, p)) continue;
    // The remainder turns 12 into 0 before the afternoon's 12 hours are added: 12 AM is 0, 12 PM
    // is 12 and 3 PM is 15.
    if (p.hour12 >= 0) p.hour = p.hour12 % 12 + (p.pm == 1 ? 12 : 0);
    const year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)},
                             day{static_cast<unsigned>(p.day)}};
    // match_format checks a day only against 31, so February 30 gets this far. It is dropped here,
    // and if no other layout fits, the cell is refused.
    if (!ymd.ok()) continue;
    // The date and time are taken as UTC with no shift for a zone. _jsonable and _k_date take the
    // day back with utc_date, so the day in the cell is the day that comes out.
    return Timestamp(sys_days(ymd) + hours(p.hour) + minutes(p.minute) + seconds(p.second));
  }
  throw ValueError("unrecognized date: " + quote_cell(*v));
}

Value parse_category(const Cell& v) { return coerce_enum<ItemCategory>(v, kCategoryAliases); }
Value parse_condition(const Cell& v) { return coerce_enum<ItemCondition>(v, kConditionAliases); }
Value parse_id_type(const Cell& v) { return coerce_enum<IDType>(v, kIdTypeAliases); }

// ---- field lists

std::vector<std::string> FieldDef::norm_aliases() const {
  // Names come in the order key, label, aliases, each normalised form once: "first_name" and
  // "First name" are both "firstname". The lists can therefore repeat a name in another spelling
  // without harm.
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    std::string n = _norm(s);
    if (n.empty()) return;
    for (const auto& x : out)
      if (x == n) return;
    out.push_back(std::move(n));
  };
  add(key);
  add(label);
  for (const auto& a : aliases) add(a);
  return out;
}

// Each entry holds the key, the label shown in messages, the parser, whether the field is
// required, and other header names. The order of entries matters to suggest_mapping: where two
// fields could take the same header in the same pass, the earlier one gets it. "driverslicense" is
// a name of the ID number here, though as a cell value it is an ID type.
const std::vector<FieldDef> CUSTOMER_FIELDS = {
    {"first_name", "First name", parse_str, true,
     {"first", "fname", "firstname", "given name", "customer first"}},
    {"last_name", "Last name", parse_str, true,
     {"last", "lname", "lastname", "surname", "customer last"}},
    {"phone", "Phone", parse_phone, false, {"phone number", "telephone", "cell", "mobile", "contact"}},
    {"email", "Email", parse_str, false, {"e-mail", "email address"}},
    {"address", "Address", parse_str, false, {"street", "address1", "street address", "addr"}},
    {"city", "City", parse_str, false, {}},
    {"state", "State", parse_state, false, {"st", "province"}},
    {"zip_code", "ZIP", parse_zip, false, {"zip", "zipcode", "postal", "postal code"}},
    {"date_of_birth", "Date of birth", parse_date, false, {"dob", "birthdate", "birth date", "born"}},
    {"id_type", "ID type", parse_id_type, false, {"idtype", "id kind", "identification type"}},
    {"id_number", "ID number", parse_str, false,
     {"idnumber", "id no", "license number", "dl number", "driverslicense"}},
    {"id_state", "ID issuing state", parse_state, false, {"idstate", "id issuing state", "license state"}},
    {"notes", "Notes", parse_str, false, {"comment", "comments", "memo"}},
    {"import_ref", "Customer # (old system)", parse_str, false,
     {"customer id", "customer no", "customer number", "cust id", "cust no", "custno", "account",
      "account number", "acct", "record id"}},
};

const std::vector<FieldDef> ITEM_FIELDS = {
    {"description", "Description", parse_str, true,
     {"desc", "item", "item description", "name", "title", "product"}},
    {"category", "Category", parse_category, false, {"cat", "type", "item type", "department", "class"}},
    {"serial_number", "Serial number", parse_str, false,
     {"serial", "serial no", "sn", "serialnumber", "model"}},
    {"condition", "Condition", parse_condition, false, {"cond", "grade", "quality"}},
    {"weight_grams", "Weight (g)", parse_decimal, false, {"weight", "grams", "gram weight", "wt"}},
    {"purity", "Purity", parse_purity, false, {"karat", "carat", "fineness", "metal purity"}},
    {"cost_basis", "Cost basis", parse_decimal, false,
     {"cost", "paid", "purchase price", "acquisition cost", "buy price"}},
    {"asking_price", "Asking price", parse_decimal, false,
     {"price", "retail", "retail price", "asking", "sale price", "list price"}},
    {"quantity", "Quantity on hand", parse_quantity, false,
     {"qty", "quantity", "on hand", "onhand", "stock", "units", "count", "in stock"}},
    {"import_ref", "Item / stock # (old system)", parse_str, false,
     {"item id", "item no", "item number", "stock no", "stock number", "stockno", "tag", "tag number",
      "sku", "inventory number", "inv no", "record id"}},
};

// A loan row also describes its customer and its item, so the keys for the item carry the item_
// prefix, while the customer's keys are those of CUSTOMER_FIELDS. Names such as "description" and
// "category" are repeated as aliases so that a file with plain headers still matches.
const std::vector<FieldDef> LOAN_FIELDS = {
    {"first_name", "Customer first name", parse_str, true,
     {"first", "fname", "firstname", "customer first", "borrower first"}},
    {"last_name", "Customer last name", parse_str, true,
     {"last", "lname", "lastname", "customer last", "borrower last"}},
    {"phone", "Customer phone", parse_phone, false, {"phone number", "telephone", "cell", "mobile"}},
    {"id_number", "Customer ID number", parse_str, false, {"idnumber", "license number", "dl number"}},
    {"item_description", "Item description", parse_str, true,
     {"desc", "item", "item description", "collateral", "pledge", "description"}},
    {"item_category", "Item category", parse_category, false,
     {"cat", "type", "item type", "category", "department"}},
    {"item_serial", "Item serial number", parse_str, false, {"serial", "serial no", "sn", "serialnumber"}},
    {"principal", "Loan amount", parse_decimal, true,
     {"amount", "loan amount", "loan", "principal amount", "pawn amount", "amt"}},
    {"interest_rate", "Interest rate (monthly)", parse_decimal, false,
     {"interest", "rate", "int rate", "monthly rate"}},
    {"storage_fee", "Storage fee", parse_decimal, false, {"storage", "fee", "storage charge"}},
    {"opened_at", "Date opened", parse_date, false,
     {"opened", "loan date", "date", "start date", "pawn date", "origination date"}},
    {"due_at", "Due date", parse_date, false,
     {"due", "maturity", "maturity date", "expires", "expiration", "redeem by"}},
    {"import_ref", "Ticket / loan # (old system)", parse_str, false,
     {"ticket", "ticket no", "ticket number", "ticketno", "loan id", "loan no", "loan number",
      "pawn ticket", "pawn no", "transaction number"}},
};

const std::vector<std::pair<std::string, const std::vector<FieldDef>*>> ENTITY_FIELDS = {
    {"customers", &CUSTOMER_FIELDS}, {"items", &ITEM_FIELDS}, {"loans", &LOAN_FIELDS}};

// The name is compared exactly, case included, and an unknown one gives null. field_specs,
// suggest_mapping and unmapped_required dereference the result directly, so their callers must
// have checked the entity first, as analyze does.
const std::vector<FieldDef>* entity_fields(std::string_view entity) {
  for (const auto& [name, fields] : ENTITY_FIELDS)
    if (name == entity) return fields;
  return nullptr;
}

// ---- CSV

namespace {

// Every kRowStride-th record's place is kept; a record between two is
// found by reading on from the one before it.
constexpr std::size_t kRowStride = 64;

// U+FFFD in UTF-8. It takes three bytes, so a repaired text can be longer than the file it came
// from.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool valid_utf8(std::string_view content) {
  // A conversion with no buffer, used only for its verdict. It normally ends with a buffer
  // overflow status, so the test is for the two invalid-character errors and not for failure in
  // general.
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, content.data(), static_cast<int32_t>(content.size()), &err);
  return err != U_INVALID_CHAR_FOUND && err != U_ILLEGAL_CHAR_FOUND;
}

// The text with one U+FFFD for each maximal subpart of an invalid
// sequence, as unicode::decode_utf8 reads it; `out` null: only its length.
std::size_t repair_utf8(std::string_view content, std::string* out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < content.size();) {
    const unicode::Utf8Step step = unicode::utf8_step(content, i);
    const std::string_view piece = step.valid ? content.substr(i, step.length) : kReplacement;
    if (out) out->append(piece);
    length += piece.size();
    i += step.length;
  }
  return length;
}

// Left in place, the byte order mark would become part of the first header, and a lookup by that
// header's visible name would fail. read_csv_bytes and read_csv both remove it first, so they
// measure and read the same text.
std::string_view without_bom(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  return content;
}

// Reads the record that begins at `at`: its fields' raw spans (quotes and
// all) go to `field`, and the place after its line end comes back (the
// text's end for the last one). Quoted fields may hold commas, line breaks
// and doubled quotes; a record ends at LF, CRLF or a lone CR. A quote
// inside an unquoted field, or text after a closing quote, is kept as it
// stands; a quoted field that never closes refuses the file. A line with
// nothing on it is a record of no fields.
template <class Field>
std::size_t scan_record(std::string_view text, std::size_t at, Field&& field) {
  const std::size_t n = text.size();
  // `started` tells a blank line from an empty field: a line holding only "" is one empty field,
  // an empty line is none. `quoted` stays set after the closing quote, so a field can't be opened
  // a second time. `has_text` is what makes the quote in 5" pipe an ordinary character. The last
  // two are reset at each comma.
  bool in_quotes = false, started = false, quoted = false, has_text = false;
  std::size_t fields = 0, from = at, i = at;
  while (i < n) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          has_text = true;
          i += 2;
          continue;
        }
        in_quotes = false;
        ++i;
        continue;
      }
      has_text = true;
      ++i;
      continue;
    }
    // The span ends before the comma. A line "a,b," gives three fields, the last one empty,
    // because the line end reports whatever follows the last comma.
    if (c == ',') {
      field(from, i);
      ++fields;
      started = true;  // a comma always opens a further field
      quoted = has_text = false;
      from = ++i;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (started || fields > 0) field(from, i);
      return i + (c == '\r' && i + 1 < n && text[i + 1] == '\n' ? 2 : 1);
    }
    if (c == '"' && !has_text && !quoted) {
      // Only a quote at the very start of a field opens a quoted field.
      in_quotes = quoted = started = true;
      ++i;
      continue;
    }
    has_text = started = true;
    ++i;
  }
  if (in_quotes) throw ValueError("The CSV file could not be read: a quoted field is never closed.");
  // The last record may lack a line end; its open field is reported here.
  if (started || fields > 0) field(from, n);
  return n;
}

// A field's text from its raw span: a quoted field loses its quotes and
// has its doubled quotes single; what follows the closing quote is kept.
std::string field_text(std::string_view raw) {
  // This must agree with scan_record about where a quoted field opens and closes, as it works on
  // the spans found there. "say ""hi""" in the file becomes say "hi". After the closing quote
  // in_quotes stays false, so further quotes are copied as text.
  if (raw.empty() || raw[0] != '"') return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  bool in_quotes = true;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_quotes && c == '"') {
      if (i + 1 < raw.size() && raw[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        in_quotes = false;
      }
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

void CsvTable::seek(std::size_t row) const {
  // `row` must be below the row count; nothing here checks it. Though const, this replaces the
  // remembered row and its spans, which cell_at and row_bytes then read, so one table must not be
  // read from two threads at once. Asking again for the same row costs nothing, which makes
  // reading a row cell by cell cheap.
  if (row == at_row_) return;
  // Row 130 starts from mark 2, which is the place of row 128, and reads on over two records. If
  // the remembered row lies between the mark and the wanted row, reading goes on from there, so
  // walking the rows in order doesn't go back to the mark each time.
  std::size_t r = row / kRowStride * kRowStride, at = marks_[row / kRowStride];
  if (at_row_ != SIZE_MAX && at_row_ < row && at_row_ >= r) {
    r = at_row_;
    at = at_;
  }
  const std::size_t width = headers.size();
  for (;;) {
    std::size_t count = 0;
    spans_.clear();
    const std::size_t next = scan_record(text_, at, [&](std::size_t from, std::size_t to) {
      // Fields beyond the header's width are counted but not kept. The count must include them
      // only to tell a row from a blank line.
      if (count++ < width) spans_.emplace_back(from, to);
    });
    if (count > 0) {  // a blank line is no row
      if (r == row) break;
      ++r;
    }
    at = next;
  }
  at_row_ = row;
  at_ = at;
}

Cell CsvTable::cell_at(std::size_t row, std::size_t key) const {
  seek(row);
  // `key` numbers the distinct headers, not the columns. A record shorter than the header has no
  // such span and gives an absent cell, which differs from a present but empty one: row_json shows
  // null for the first and "" for the second.
  const std::size_t column = key_column[key];
  if (column >= spans_.size()) return std::nullopt;
  return field_text(text_.substr(spans_[column].first, spans_[column].second - spans_[column].first));
}

Cell CsvTable::cell(std::size_t row, std::string_view header) const {
  auto it = key_index.find(std::string(header));
  if (it == key_index.end()) return std::nullopt;
  return cell_at(row, it->second);
}

Json CsvTable::row_json(std::size_t row) const {
  Json out = Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Cell c = cell_at(row, i);
    out[keys[i]] = c ? Json(*c) : Json(nullptr);
  }
  return out;
}

std::size_t CsvTable::row_bytes(std::size_t row) const {
  seek(row);
  // Raw bytes, with the quotes and doubled quotes still in, so the sum is at least the size of the
  // cells' text.
  std::size_t n = 0;
  for (const auto& [from, to] : spans_) n += to - from;
  return n;
}

std::uint64_t read_csv_bytes(std::string_view content) {
  content = without_bom(content);
  // Zero stands for a text that needs no repair: the table then looks into the given bytes, and
  // only the marks take memory. With 8-byte marks, 6400 valid bytes come to (6400 / 64 + 1) * 8 =
  // 808.
  const std::uint64_t repaired = valid_utf8(content) ? 0 : repair_utf8(content, nullptr);
  // A record takes a byte at least (its line end): one mark per kRowStride bytes at most.
  const std::uint64_t text = repaired ? repaired : content.size();
  return repaired + (text / kRowStride + 1) * sizeof(std::size_t);
}

CsvTable read_csv(std::string_view content) {
  CsvTable t;
  content = without_bom(content);
  if (valid_utf8(content)) {
    // Valid content is not copied: text_ refers to the caller's bytes, which must outlive the
    // table. Only invalid content is rebuilt in repaired_, sized first so that it is allocated
    // once.
    t.text_ = content;
  } else {
    t.repaired_.reserve(repair_utf8(content, nullptr));
    repair_utf8(content, &t.repaired_);
    t.text_ = t.repaired_;
  }
  const std::string_view text = t.text_;
  std::size_t at = 0;
  // An empty file or a blank first line leaves the headers empty without an error here; analyze
  // turns that into its message.
  if (at < text.size()) {
    std::vector<std::pair<std::size_t, std::size_t>> header;
    at = scan_record(text, at, [&](std::size_t from, std::size_t to) { header.emplace_back(from, to); });
    if (header.size() > MAX_COLUMNS)
      throw ValueError("The CSV file has " + std::to_string(header.size()) + " columns; at most " +
                       std::to_string(MAX_COLUMNS) + " can be imported. Remove the columns you don't need.");
    for (std::size_t c = 0; c < header.size(); ++c) {
      std::string key = unicode::strip(field_text(text.substr(header[c].first, header[c].second - header[c].first)));
      t.headers.push_back(key);
      // For "Name,Phone,Name" the headers keep all three, the keys are Name and Phone, and
      // key_column is 2 and 1. Keys stay in the order of first appearance while the column moves
      // to the last one of that name.
      auto it = t.key_index.find(key);
      if (it == t.key_index.end()) {
        it = t.key_index.emplace(key, t.keys.size()).first;
        t.keys.push_back(key);
        t.key_column.push_back(c);
      }
      t.key_column[it->second] = c;  // the right-most column wins
    }
  }
  // One pass over the whole file counts the rows and notes the places of rows 0, 64, 128 and so
  // on. It also meets any quoted field that isn't closed, so such a file is refused before a row
  // is used. Blank lines must be passed over here just as in seek, or the marks and row numbers
  // would drift apart.
  while (at < text.size()) {
    std::size_t count = 0;
    const std::size_t next = scan_record(text, at, [&](std::size_t, std::size_t) { ++count; });
    if (count > 0) {  // a line with nothing on it is no row
      if (t.rows_ % kRowStride == 0) t.marks_.push_back(at);
      ++t.rows_;
    }
    at = next;
  }
  return t;
}

Json field_specs(std::string_view entity) {
  Json out = Json::array();
  for (const auto& f : *entity_fields(entity))
    out.push_back({{"key", f.key}, {"label", f.label}, {"required", f.required}});
  return out;
}

Json suggest_mapping(std::string_view entity, const std::vector<std::string>& headers) {
  const auto& fields = *entity_fields(entity);
  std::vector<std::string> norms;
  for (const auto& h : headers) norms.push_back(_norm(h));
  std::vector<bool> taken(headers.size(), false);
  std::vector<std::optional<std::size_t>> chosen(fields.size());
  std::vector<std::vector<std::string>> names;
  for (const auto& f : fields) names.push_back(f.norm_aliases());
  // A header whose normalised form is empty is never chosen.
  auto pass = [&](bool exact) {
    for (std::size_t fi = 0; fi < fields.size(); ++fi) {
      if (chosen[fi]) continue;
      for (std::size_t h = 0; h < headers.size() && !chosen[fi]; ++h) {
        // A header serves one field at most, and among several that fit, the leftmost is chosen.
        if (taken[h] || norms[h].empty()) continue;
        for (const auto& n : names[fi]) {
          const bool hit = exact ? norms[h] == n
                                 : (norms[h].find(n) != std::string::npos ||
                                    n.find(norms[h]) != std::string::npos);
          if (hit) {
            chosen[fi] = h;
            taken[h] = true;
            break;
          }
        }
      }
    }
  };
  pass(true);
  pass(false);
  Json out = Json::object();
  // Each field gets an entry, null where nothing fitted, with the header in its trimmed spelling
  // so that it can be looked up in the table again.
  for (std::size_t fi = 0; fi < fields.size(); ++fi)
    out[fields[fi].key] = chosen[fi] ? Json(headers[*chosen[fi]]) : Json(nullptr);
  return out;
}

Json analyze(std::string_view entity, std::string_view content,
             const std::function<void(std::uint64_t)>& reserve) {
  if (!entity_fields(entity)) throw ValueError("unknown entity: " + std::string(entity));
  // The reservation comes before the memory is used: if the callback throws, the file isn't read.
  // An empty callback means no accounting.
  if (reserve) reserve(read_csv_bytes(content));
  const CsvTable t = read_csv(content);
  if (t.headers.empty()) throw ValueError("No columns found — is this a CSV with a header row?");
  if (reserve) {
    // The sample rows as values here, then in the answer's model, its JSON
    // and its text: a file of one 25 MiB cell held 3.2 times that cell
    // beside its body (measured); four times the rows' text is reserved, and
    // a JSON value and its key for every cell.
    std::uint64_t text = 0;
    for (std::size_t r = 0; r < t.row_count() && r < 5; ++r) text += t.row_bytes(r);
    // Each distinct header counts its length plus 64 bytes. Ten headers of 6 bytes make 700, and
    // for five rows held four times that is 14,000 bytes on top of the text.
    std::uint64_t keys = 0;
    for (const auto& k : t.keys) keys += k.size() + 64;
    reserve(4 * text + 5 * 4 * keys);
  }
  Json samples = Json::array();
  for (std::size_t r = 0; r < t.row_count() && r < 5; ++r) samples.push_back(t.row_json(r));
  Json out = Json::object();
  out["entity"] = std::string(entity);
  out["headers"] = t.headers;
  out["row_count"] = t.row_count();
  out["fields"] = field_specs(entity);
  out["suggested_mapping"] = suggest_mapping(entity, t.headers);
  out["sample_rows"] = std::move(samples);
  return out;
}

// ---- rows

bool is_mapped(const Json& mapping, const std::string& key) {
  // A mapping value counts as given by its content: null, false, 0, "" and an empty list or object
  // all mean not mapped, as does a missing key or a mapping that isn't an object.
  if (!mapping.is_object()) return false;
  auto it = mapping.find(key);
  if (it == mapping.end()) return false;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // arrays and objects
}

std::vector<std::string> unmapped_required(std::string_view entity, const Json& mapping) {
  // Checks only that something is mapped. Whether the named header exists in the file shows later,
  // when _parse_row finds the cell absent and reports the required field for that row.
  std::vector<std::string> labels;
  for (const auto& f : *entity_fields(entity))
    if (f.required && !is_mapped(mapping, f.key)) labels.push_back(f.label);
  return labels;
}

std::optional<std::string> mapped_header(const Json& mapping, const std::string& key) {
  if (!is_mapped(mapping, key)) return std::nullopt;
  const Json& v = mapping.at(key);
  // A number, true, or a list names no header of any row: the field reads
  // as blank. A sentinel that no trimmed header can equal stands for it.
  if (!v.is_string()) return std::string("\x01<not a header>");
  return v.get<std::string>();
}

std::pair<ParsedRow, std::vector<std::string>> _parse_row(
    const std::vector<FieldDef>& fields, const Json& mapping,
    const std::function<Cell(const std::string&)>& row) {
  ParsedRow parsed;
  parsed.reserve(fields.size());
  std::vector<std::string> errors;
  for (const auto& f : fields) {
    // An unmapped field keeps an absent cell, which the parsers turn into the empty value, so the
    // result holds all fields in list order.
    Cell cell;
    if (auto header = mapped_header(mapping, f.key)) cell = row(*header);
    Value value;
    // A bad cell doesn't stop the row: its message is kept and the other fields are still read, so
    // one pass reports all the faults. Only ValueError is caught; other exceptions leave the
    // function. A required field that can't be read gives two messages, such as "Loan amount: not
    // a number: 'abc'" and "Loan amount is required".
    try {
      value = f.parse(cell);
    } catch (const ValueError& e) {
      errors.push_back(f.label + ": " + e.what());
      value = {};
    }
    if (f.required && std::holds_alternative<std::monostate>(value))
      errors.push_back(f.label + " is required");
    parsed.emplace_back(f.key, std::move(value));
  }
  return {std::move(parsed), std::move(errors)};
}

Json _jsonable(const ParsedRow& parsed) {
  Json out = Json::object();
  for (const auto& [key, v] : parsed) {
    // Decimals go out as text, since many JSON readers would turn a number into a double and could
    // change its digits. Dates lose their time of day, quantities stay numbers, and the remaining
    // types are enums, written as their labels.
    Json j;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) j = nullptr;
          else if constexpr (std::is_same_v<T, Decimal>) j = x.to_string();
          else if constexpr (std::is_same_v<T, Timestamp>) j = to_iso(utc_date(x));
          else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, long long>) j = x;
          else j = std::string(to_string(x));
        },
        v);
    out[key] = std::move(j);
  }
  return out;
}

// ---- normalised keys

std::string _k_ref(const std::optional<std::string>& v) { return v ? upper(unicode::strip(*v)) : ""; }

std::string _k_name(const std::optional<std::string>& v) {
  if (!v) return {};
  std::string out;
  // Words are joined again with one blank each, so "  Mary   ANN " and "Mary Ann" both give "mary
  // ann". Accents and other scripts stay, unlike in _k_text.
  for (const auto& w : unicode::split_words(unicode::decode_utf8(lower(unicode::strip(*v))))) {
    if (!out.empty()) out += ' ';
    out += unicode::encode_utf8(w);
  }
  return out;
}

std::string _k_code(const std::optional<std::string>& v) {
  if (!v) return {};
  std::string out;
  // Upper-casing comes before the filter, so "ab-12 3" gives "AB123". Characters outside ASCII are
  // dropped unless their upper case is ASCII, as with ß.
  for (char c : upper(*v))
    if ((c >= 'A' && c <= 'Z') || is_digit(c)) out += c;
  return out;
}

std::string _k_text(const std::optional<std::string>& v) { return v ? _norm(*v) : ""; }

std::string _k_phone(const std::optional<std::string>& v) {
  if (!v) return {};
  // The last ten digits are compared, so "+1 555 010 1234" and "(555) 010-1234" both give
  // 5550101234. Shorter numbers keep all their digits.
  const std::string digits = decimal_digits(*v);
  return digits.size() > 10 ? digits.substr(digits.size() - 10) : digits;
}

std::optional<Date> _k_date(const std::optional<Timestamp>& v) {
  // The time of day is dropped, so two timestamps on the same UTC day give equal keys.
  if (!v) return std::nullopt;
  return utc_date(*v);
}

}  // namespace corvance::importer
