#include "core/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

namespace corvance::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// First code point of every run of ten decimal digits (general category Nd,
// Unicode 15.0, as ICU 72 lists them): every Nd character is one of these
// runs, its value its distance from the run's zero.
constexpr char32_t kDecimalZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,
    0x0B66,  0x0BE6,  0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,
    0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,
    0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140,
    0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// Ranges of numeric type Digit (superscripts, subscripts, circled digits...).
struct Range {
  char32_t lo, hi;
};
constexpr Range kDigitRanges[] = {
    {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x1369, 0x1371},   {0x19DA, 0x19DA},
    {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},
    {0x2474, 0x247C},   {0x2488, 0x2490},   {0x24EA, 0x24EA},   {0x24F5, 0x24FD},
    {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},   {0x278A, 0x2792},
    {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
};

locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c, true};
  // The length a lead byte announces and the range its second byte must lie
  // in: the ranges leave out over-long forms (E0, F0), surrogates (ED) and
  // code points past U+10FFFF (F4).
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // A continuation byte alone, C0, C1, F5 to FF.
  if (len == 0) return {1, kReplacement, false};
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  std::size_t taken = 1;
  for (; taken < len && i + taken < s.size(); ++taken) {
    const unsigned char cc = static_cast<unsigned char>(s[i + taken]);
    if (cc < lo || cc > hi) break;
    cp = (cp << 6) | (cc & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  if (taken < len) return {taken, kReplacement, false};
  return {len, cp, true};
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int decimal_value(char32_t c) {
  // The zeros are in ascending order: the last at or below c is its run's.
  const auto* after = std::upper_bound(std::begin(kDecimalZeros), std::end(kDecimalZeros), c);
  if (after == std::begin(kDecimalZeros)) return -1;
  const char32_t zero = *(after - 1);
  return c - zero <= 9 ? static_cast<int>(c - zero) : -1;
}

bool is_digit(char32_t c) {
  if (decimal_value(c) >= 0) return true;
  for (const Range& r : kDigitRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string to_lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  locale_t loc = utf8_ctype();
  for (char32_t c : text) {
    if (c == 0x0130) {  // capital I with dot: "i" and a combining dot above
      out.push_back(U'i');
      out.push_back(0x0307);
      continue;
    }
    if (c < 0x80) {
      out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
      continue;
    }
    out.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
  }
  return out;
}

std::string to_lower(std::string_view utf8) { return encode_utf8(to_lower(decode_utf8(utf8))); }

std::vector<std::u32string> split_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

namespace {

// Length in bytes of the white-space character that starts at `p`, or 0.
std::size_t space_len_at(std::string_view s, std::size_t p) {
  std::u32string first = decode_utf8(s.substr(p, std::min<std::size_t>(4, s.size() - p)));
  if (first.empty() || first[0] == kReplacement || !is_space(first[0])) return 0;
  return encode_utf8(std::u32string_view(first.data(), 1)).size();
}

}  // namespace

// Only the white space at the ends goes; the bytes in between are kept as
// they are, invalid ones included.
std::string lstrip(std::string_view utf8) {
  std::size_t p = 0;
  while (p < utf8.size()) {
    std::size_t n = space_len_at(utf8, p);
    if (!n) break;
    p += n;
  }
  return std::string(utf8.substr(p));
}

std::string rstrip(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    std::size_t n = 1;
    // White-space characters are one to three bytes long.
    while (n <= 3 && n <= end && space_len_at(utf8, end - n) != n) ++n;
    if (n > 3 || n > end) break;
    end -= n;
  }
  return std::string(utf8.substr(0, end));
}

std::string strip(std::string_view utf8) { return lstrip(rstrip(utf8)); }

std::string cut(std::string_view utf8, std::size_t n) {
  // The first n code points lie within the first 4n bytes, and each decodes
  // from its own bytes alone: a long text is not decoded whole.
  if (n < utf8.size() / 4) utf8 = utf8.substr(0, 4 * n);
  const std::u32string cps = decode_utf8(utf8);
  return encode_utf8(std::u32string_view(cps).substr(0, std::min(n, cps.size())));
}

std::string last(std::string_view utf8, std::size_t n) {
  const std::u32string cps = decode_utf8(utf8);
  return encode_utf8(std::u32string_view(cps).substr(cps.size() - std::min(n, cps.size())));
}

}  // namespace corvance::unicode
