// Encodings that put outside text into URLs and HTML: what passes through
// and what is escaped; and whole numbers as settings write them.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"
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
