/*
 * Checks the making and reading of UUID text, and the single tagged line a log call writes to
 * standard output. Generated identifiers are fed to the same recogniser that is then tested on
 * fixed good and bad text. The log tests capture standard output around one call and compare it
 * byte for byte.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/log.h"
#include "core/uuid.h"

namespace corvance {
namespace {

TEST(Uuid, RandomVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_TRUE(is_uuid(u)) << u;
    ASSERT_EQ(u.find_first_of("ABCDEF"), std::string::npos) << u;
    // Position 14 opens the third group (8 + 1 + 4 + 1) and position 19 the fourth, where a
    // version 4 UUID carries these two marks.
    ASSERT_EQ(u[14], '4') << u;                                          // version
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // variant
    seen.insert(u);
  }
  // A set drops duplicates, so a size equal to the number of rounds means no identifier repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

// The recogniser takes the hyphenated form alone, in either case; canonical_uuid also reads
// braces, the urn prefix and bare digits, and gives lower case with hyphens.
TEST(Uuid, RecognisesTextForms) {
  const std::string canon = "123e4567-e89b-42d3-a456-426614174000";
  EXPECT_TRUE(is_uuid(canon));
  EXPECT_TRUE(is_uuid("123E4567-E89B-42D3-A456-426614174000"));
  for (const char* bad :
       {"", "123e4567e89b42d3a456426614174000", "123e4567-e89b-42d3-a456-42661417400",
        "123e4567-e89b-42d3-a456-4266141740000", "123e4567-e89b-42d3-a456_426614174000",
        "g23e4567-e89b-42d3-a456-426614174000"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
  for (const char* form :
       {"123E4567-E89B-42D3-A456-426614174000", "{123e4567-e89b-42d3-a456-426614174000}",
        "urn:uuid:123e4567-e89b-42d3-a456-426614174000", "123e4567e89b42d3a456426614174000"}) {
    EXPECT_EQ(canonical_uuid(form), canon) << form;
  }
  for (const char* bad : {"", "not-a-uuid", "123e4567-e89b-42d3-a456-42661417400",
                          "123e4567-e89b-42d3-a456-4266141740000z"}) {
    EXPECT_EQ(canonical_uuid(bad), std::nullopt) << bad;
  }
}

TEST(Log, OneTaggedLine) {
  ::testing::internal::CaptureStdout();
  log_line("migrate", "Database is at head.");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[migrate] Database is at head.\n");
}

// Whatever an error's message holds, its diagnostic is one line under its
// tag: line breaks and other control characters fold to one space each run.
TEST(Log, AMultiLineMessageStaysOneLine) {
  // A run at the end leaves no space behind: "d\x7f" ends as "d". Ordinary spaces are not folded,
  // so the caret keeps its indent. A lone lead byte passes unchanged.
  struct Case {
    const char* message;
    const char* line;
  } cases[] = {
      // PostgreSQL's own form: the statement and a caret under it.
      {"ERROR:  relation \"spot_prices\" does not exist\nLINE 1: SELECT metal FROM spot_prices\n"
       "                          ^\n",
       "[spot] ERROR:  relation \"spot_prices\" does not exist LINE 1: SELECT metal FROM spot_prices "
       "                          ^\n"},
      {"a\r\nb\tc\x1b[2Jd\x7f", "[spot] a b c [2Jd\n"},
      // NEL, a C1 control and the Unicode line separator; other text passes.
      {"one\xC2\x85two\xC2\x9bthree\xE2\x80\xA8"
       "four \xC3\xBC\xE2\x80\x94",
       "[spot] one two three four \xC3\xBC\xE2\x80\x94\n"},
      {"\xC2", "[spot] \xC2\n"},
      {"", "[spot] \n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    log_line("spot", c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.message;
  }
}

}  // namespace
}  // namespace corvance
