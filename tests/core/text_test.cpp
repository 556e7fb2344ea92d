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
      {"x\xF0\x9F\x98", 2, "x" + fffd, fffd + fffd},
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

}  // namespace
}  // namespace corvance
