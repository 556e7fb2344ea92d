/*
 * Decodes the payload to UTF-32 and cuts it into coded values in one pass, then builds the form
 * fields from those values in a fixed order. Each raw value goes through clean32, which drops
 * placeholders, or through title32, which calls clean32 and then recases. An empty result means
 * "no field", so absent, blank and placeholder values all end the same way. The country is worked
 * out before the birth date because it decides which date order is tried first. Apart from a
 * locale created once, nothing is shared between calls.
 */
#include "integrations/id_scan/aamva.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <chrono>
#include <map>

#include "core/unicode.h"

namespace corvance::aamva {

namespace {

using Json = nlohmann::ordered_json;

// Tried in this order at every position; all have three letters.
constexpr std::array<std::u32string_view, 16> kElementCodes = {
    U"DCS", U"DCT", U"DAC", U"DAD", U"DBB", U"DBA", U"DBD", U"DAQ",
    U"DAG", U"DAH", U"DAI", U"DAJ", U"DAK", U"DCG", U"DBC", U"DAU"};

// A value runs up to CR, LF or one of the four separators.
bool ends_value(char32_t c) { return c == U'\r' || c == U'\n' || (c >= 0x1C && c <= 0x1F); }

// Created on first use and kept for the life of the process; initialising a local static is
// thread-safe. Naming the locale keeps the case rules independent of the one the process runs in.
// If it falls back to "C", the ASCII branches below still work as before.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

char32_t upper1(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z' ? c - 32 : c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale()));
}
char32_t lower1(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
}
bool is_upper(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return iswupper_l(static_cast<wint_t>(c), utf8_locale());
}
bool is_lower(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  return iswlower_l(static_cast<wint_t>(c), utf8_locale());
}
bool is_cased(char32_t c) { return is_upper(c) || is_lower(c); }

// The result can be longer than the input, since the one-to-one mapping of upper1 can't turn sharp
// s into two letters.
std::u32string upper(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c == 0x00DF) {  // sharp s upper-cases to two letters
      out += U"SS";
      continue;
    }
    out.push_back(upper1(c));
  }
  return out;
}

std::u32string strip_spaces(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && unicode::is_space(s[b])) ++b;
  while (e > b && unicode::is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// Placeholders are compared in upper case but the value is returned in its own case: " None, "
// gives an empty string, "Smith," gives "Smith".
std::u32string clean32(std::u32string_view val) {
  std::u32string s = strip_spaces(val);
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == U',') ++b;
  while (e > b && s[e - 1] == U',') --e;
  s = s.substr(b, e - b);
  const std::u32string u = upper(s);
  if (u.empty() || u == U"NONE" || u == U"UNAVL" || u == U"UNKNOWN") return {};
  return s;
}

// Recases only text whose cased letters are all capitals; mixed case is taken as deliberate and
// kept, so "McDonald" stays. A capital follows anything that isn't a letter with case: "O'BRIEN"
// gives "O'Brien", "MARY-ANN" gives "Mary-Ann".
std::u32string title32(std::u32string_view val) {
  std::u32string s = clean32(val);
  bool any_cased = false, all_upper = true;
  for (char32_t c : s) {
    if (is_lower(c)) all_upper = false;
    if (is_cased(c)) any_cased = true;
  }
  if (!any_cased || !all_upper) return s;
  bool after_cased = false;
  for (char32_t& c : s) {
    const bool cased = is_cased(c);
    c = after_cased ? lower1(c) : upper1(c);
    after_cased = cased;
  }
  return s;
}

// ok() knows month lengths and leap years, so February 29 passes only in a leap year. The year
// range keeps iso() at four digits.
bool valid_date(int y, int m, int d) {
  if (y < 1 || y > 9999) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  return m >= 1 && m <= 12 && d >= 1 && ymd.ok();
}

std::string iso(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string utf8(std::u32string_view s) { return unicode::encode_utf8(s); }

}  // namespace

bool looks_like_aamva(std::string_view raw) {
  if (raw.empty()) return false;
  const std::u32string text = unicode::decode_utf8(raw);
  std::size_t b = 0;
  while (b < text.size() && unicode::is_space(text[b])) ++b;
  // Only the first 40 characters after leading white space are searched for the header mark, while
  // DAQ may stand anywhere, so a scan that lost its header still counts.
  const std::u32string head = upper(std::u32string_view(text).substr(b, 40));
  if (!head.empty() && head[0] == U'@') return true;
  if (head.find(U"ANSI ") != std::u32string::npos) return true;
  return upper(text).find(U"DAQ") != std::u32string::npos;
}

std::string _clean(const std::optional<std::string>& val) {
  return utf8(clean32(unicode::decode_utf8(val.value_or(""))));
}

std::string _title(const std::optional<std::string>& val) {
  return utf8(title32(unicode::decode_utf8(val.value_or(""))));
}

// Reads the first eight characters and ignores what follows them; a non-digit among them gives no
// date.
std::optional<std::string> _parse_date(const std::optional<std::string>& val,
                                       std::string_view country) {
  const std::string v = _clean(val);
  if (v.size() < 8) return std::nullopt;
  int n[8];
  for (int i = 0; i < 8; ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n[i] = v[i] - '0';
  }
  auto num = [&](int from, int len) {
    int out = 0;
    for (int i = from; i < from + len; ++i) out = out * 10 + n[i];
    return out;
  };
  // The same digits read both ways: "01021990" is 1990-01-02 as MMDDYYYY, but month 19 as
  // YYYYMMDD.
  const int ymd[3] = {num(0, 4), num(4, 2), num(6, 2)};
  const int mdy[3] = {num(4, 4), num(0, 2), num(2, 2)};
  std::string c(country);
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const bool canada = c.rfind("CAN", 0) == 0;
  const int* first = canada ? ymd : mdy;
  const int* second = canada ? mdy : ymd;
  // The order matters when both readings are real dates: "10121112" is 1112-10-12 for the USA and
  // 1012-11-12 for Canada. Otherwise the second reading rescues a card written the other way
  // round.
  if (valid_date(first[0], first[1], first[2])) return iso(first[0], first[1], first[2]);
  if (valid_date(second[0], second[1], second[2])) return iso(second[0], second[1], second[2]);
  return std::nullopt;
}

// The pointer leads into `fields`, so it holds only while that vector is unchanged; null when the
// key is absent.
const std::string* Parsed::get(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

Json Parsed::fields_json() const {
  Json j = Json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j;
}

Parsed parse_aamva(std::string_view raw) {
  Parsed out;
  if (raw.empty()) return out;
  const std::u32string text = unicode::decode_utf8(raw);

  // Element scan: the first occurrence of a code wins, even when empty.
  std::map<std::u32string_view, std::u32string> found;
  std::size_t i = 0;
  while (i + 3 <= text.size()) {
    std::u32string_view here = std::u32string_view(text).substr(i, 3);
    auto code = std::find(kElementCodes.begin(), kElementCodes.end(), here);
    if (code == kElementCodes.end()) {
      // Moving one character at a time finds a code stuck to other text, such as DAQ in
      // "DLDAQ123".
      ++i;
      continue;
    }
    std::size_t end = i + 3;
    while (end < text.size() && !ends_value(text[end])) ++end;
    found.emplace(*code, text.substr(i + 3, end - i - 3));
    // Resumes at the terminator, so letters inside a value are never taken for a code:
    // "DCSDACOSTA" gives the last name DACOSTA and no DAC.
    i = end;
  }
  auto value = [&](std::u32string_view code) -> std::u32string {
    auto it = found.find(code);
    return it == found.end() ? std::u32string() : it->second;
  };
  auto add = [&](const char* key, const std::u32string& v) {
    if (!v.empty()) out.fields.emplace_back(key, utf8(v));
  };

  std::u32string country = clean32(value(U"DCG"));
  if (country.empty()) country = U"USA";

  const std::u32string last = title32(value(U"DCS"));
  std::u32string first = title32(value(U"DAC"));
  // Also reached when DAC held only a placeholder, which title32 has already emptied. Of the given
  // names in DCT, the first word alone is used.
  if (first.empty() && found.count(U"DCT") && !value(U"DCT").empty()) {
    const std::u32string given = clean32(value(U"DCT"));
    if (!given.empty()) {
      auto words = unicode::split_words(given);
      if (!words.empty()) first = title32(words.front());
    }
  }
  add("last_name", last);
  add("first_name", first);

  if (auto dob = _parse_date(utf8(value(U"DBB")), utf8(country)))
    out.fields.emplace_back("date_of_birth", *dob);

  const std::u32string id_number = clean32(value(U"DAQ"));
  if (!id_number.empty()) {
    add("id_number", id_number);
    out.fields.emplace_back("id_type", "drivers_license");
  }

  const std::u32string street = title32(value(U"DAG"));
  const std::u32string street2 = title32(value(U"DAH"));
  // A second street line without a first one is dropped.
  if (!street.empty()) add("address", street2.empty() ? street : strip_spaces(street + U" " + street2));

  add("city", title32(value(U"DAI")));

  const std::u32string state = clean32(value(U"DAJ"));
  if (!state.empty()) {
    const std::u32string two = upper(std::u32string_view(state).substr(0, 2));
    add("state", two);
    add("id_state", two);
  }

  const std::u32string zip_raw = clean32(value(U"DAK"));
  if (!zip_raw.empty()) {
    std::string digits;
    for (char32_t c : zip_raw)
      if (c >= U'0' && c <= U'9') digits.push_back(static_cast<char>(c));
    // "787011234" gives "78701-1234"; an all-zero extension is left off, so "787010000" gives
    // "78701".
    if (digits.size() >= 9 && digits.substr(5) != "0000")
      out.fields.emplace_back("zip_code", digits.substr(0, 5) + "-" + digits.substr(5, 4));
    else if (digits.size() >= 5)
      out.fields.emplace_back("zip_code", digits.substr(0, 5));
    else if (!digits.empty())
      out.fields.emplace_back("zip_code", digits);
  }

  // DAD, DBA, DBD, DBC and DAU count here though they fill no field, as do codes with an empty
  // value.
  out.matched = static_cast<int>(found.size());
  return out;
}

}  // namespace corvance::aamva
