// Encodings that put outside text into URLs and HTML: what passes through
// and what is escaped; whole numbers as settings write them; and cuts of
// text to a number of characters.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/unicode.h"
#include "core/whole_number.h"

namespace corvance {
namespace {

// One reader for every integer setting and variable.
TEST(Text, WholeNumbersTakeSignsBlanksAndLeadingZeros) {
  const std::vector<std::pair<const char*, std::optional<long long>>> cases = {
      {"90", 90},
      {"0000000090", 90},
      {" +0090\t", 90},
      {"-007", -7},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"30.5", std::nullopt},
      {"8 0", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(whole_number(in), want) << in;
}

// A listing's category number: digits at the start, after white space
// only; a megabyte of blanks or digits is read like a short text.
TEST(Text, LeadingNumberTakesDigitsAfterWhiteSpaceOnly) {
  const std::string mb_digits(1 << 20, '7'), mb_blanks(1 << 20, ' ');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"164332 - Rings", "164332"},
      {" \t\n164332", "164332"},
      {"0042x", "0042"},
      {"Rings 164332", std::nullopt},
      {"#164332", std::nullopt},
      {"-5", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not 0-9
      {"", std::nullopt},
      {"   ", std::nullopt},
      {mb_digits + " - Rings", mb_digits},
      {mb_blanks + "12", "12"},
      {mb_blanks + "x12", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::leading_number(in), want) << in.substr(0, 20);
}

TEST(Text, PercentEncodingKeepsOnlyWhatItIsTold) {
  struct Case {
    std::string in, also_keep, out;
  } cases[] = {
      {"a b/c?d", "", "a%20b%2Fc%3Fd"},
      {"/stores/a b", "/", "/stores/a%20b"},
      {std::string("x\0y", 3), std::string("\0", 1), "x%00y"},
      {"\xC3\xA9", "/", "%C3%A9"},
      {"\r\nSet-Cookie:", ":", "%0D%0ASet-Cookie:"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::percent_encode(c.in, c.also_keep), c.out) << c.in;
  EXPECT_EQ(text::percent_encode("-._~"), "-._~");
}

TEST(Text, HtmlEscapingCoversTextAndAttributes) {
  EXPECT_EQ(text::html_escape(R"(<a href="x" onclick='y'>&</a>)"),
            "&lt;a href=&quot;x&quot; onclick=&#x27;y&#x27;&gt;&amp;&lt;/a&gt;");
}

}  // namespace
}  // namespace corvance

namespace corvance {
namespace {

// A cut counts characters, never lands inside one, and always gives UTF-8
// a column takes: bytes that are not UTF-8 (a stray continuation, an
// over-long form, a surrogate, a cut-off sequence) come out as U+FFFD.
TEST(Text, CutsAreByCharactersAndAlwaysUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::size_t n;
    std::string first, last;
  };
  const Case cases[] = {
      {"abc", 5, "abc", "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2, "\xC3\xA9\xE2\x82\xAC", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"ab\x80", 5, "ab" + fffd, "ab" + fffd},
      {"\xC0\x80x", 1, fffd, "x"},
      {"\xED\xA0\x80", 5, fffd + fffd + fffd, fffd + fffd + fffd},
      {"x\xF0\x9F\x98", 2, "x" + fffd, "x" + fffd},
      {"", 3, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::cut(c.in, c.n), c.first) << c.in;
    EXPECT_EQ(unicode::last(c.in, c.n), c.last) << c.in;
  }
  // A long text is cut as if it were decoded whole: four-byte characters,
  // stray bytes and a character split at every byte offset of the cut.
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (std::size_t pad = 0; pad < 4; ++pad)
    for (std::size_t n : {1u, 2u, 7u, 40u}) {
      std::string in = std::string(pad, 'a');
      for (int i = 0; i < 60; ++i) in += i % 5 == 0 ? std::string("\x80") : emoji;
      in += "\xF0\x9F";  // cut short at the end
      const std::u32string whole = unicode::decode_utf8(in);
      EXPECT_EQ(unicode::cut(in, n), unicode::encode_utf8(std::u32string_view(whole).substr(0, n)))
          << pad << " " << n;
    }
}

// Bytes that are no UTF-8 read as one U+FFFD for each maximal subpart (the
// longest start of a well-formed sequence, or else one byte), as Unicode
// recommends; the rows from "overlongs" on are the standard's own examples.
TEST(Text, EachMaximalSubpartOfABadSequenceIsOneReplacement) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  };
  const char32_t r = 0xFFFD;
  const Case cases[] = {
      {"a cut three-byte sequence", "a\xE2\x82" "b", {U'a', r, U'b'}},
      {"a cut four-byte sequence at the end", "x\xF0\x9F\x98", {U'x', r}},
      {"a lead byte alone", "\xC3", {r}},
      {"well-formed at the edges", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xF0\x90\x80\x80",
       {0x80, 0xFFFF, 0x10FFFF, 0x10000}},
      {"lone continuation bytes", "\x80\xBF" "a", {r, r, U'a'}},
      {"C0, C1 and F5 to FF never begin one", "\xC0\xC1\xF5\xFF", {r, r, r, r}},
      {"overlongs", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", {r, r, r, r, r, r, r, r, U'A'}},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", {r, r, r, r, r, r, r, r, U'A'}},
      {"past U+10FFFF", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", {r, r, r, r, r, U'A', r, r, U'B'}},
      {"cut sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", {r, r, r, r, U'A'}},
      {"a mix", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       {U'a', r, r, r, U'b', r, U'c', r, r, U'd'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode::decode_utf8(c.in), c.out);
    // A cut counts a replacement as one character, as the decoder reads it.
    EXPECT_EQ(unicode::cut(c.in, c.out.size()), unicode::encode_utf8(c.out));
  }
}

}  // namespace
}  // namespace corvance
