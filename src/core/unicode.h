#pragma once
// The few Unicode character facts that text rules need (digits, white space,
// lower-casing) without a full Unicode library. Texts are UTF-8; invalid
// bytes decode to U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::unicode {

// What the bytes at s[i] (i < s.size()) read as: a well-formed sequence
// (`valid`, its code point), or else the maximal subpart of an ill-formed
// one (the longest start of a well-formed sequence, or one byte), which
// reads as one U+FFFD, as Unicode recommends: "a\xE2\x82b" is a, one
// U+FFFD, b.
struct Utf8Step {
  std::size_t length;
  char32_t code_point;
  bool valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);
// Invalid bytes read as U+FFFD, one for each maximal subpart (utf8_step).
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// The first `n` code points of a UTF-8 text, always valid UTF-8 (bytes that
// are not become U+FFFD), so it can go into a column, a log row or an answer
// whatever sent it. Every cut of text to a length goes through here.
std::string cut(std::string_view utf8, std::size_t n);
// The last `n` code points, valid UTF-8 as cut() makes it.
std::string last(std::string_view utf8, std::size_t n);

// The value (0 to 9) of a decimal digit of any script (general category
// Nd: ASCII, Arabic-Indic, Devanagari, fullwidth...); -1 for anything else.
int decimal_value(char32_t c);
// Numeric type Decimal or Digit: the ASCII digits, the decimal digits of
// other scripts, and digit forms such as superscripts and circled digits.
bool is_digit(char32_t c);
// The white space that splitting text into words skips.
bool is_space(char32_t c);
// Full lower-case mapping (one code point may become two).
std::u32string to_lower(std::u32string_view text);
std::string to_lower(std::string_view utf8);

// Words of the text at runs of white space; none for blanks only.
std::vector<std::u32string> split_words(std::u32string_view text);
// The text without white space at either end (or at its start, its end);
// the bytes in between are kept unchanged.
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);

}  // namespace corvance::unicode
