// Encodings that put outside text into URLs and HTML: what passes through
// and what is escaped.
#include <gtest/gtest.h>

#include "core/text.h"

namespace corvance {
namespace {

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
