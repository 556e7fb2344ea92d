// Parsing JSON from outside: the same value nlohmann's own parser builds,
// in time linear in the text however wide its objects, and the limits a
// caller sets refused while parsing.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace corvance {
namespace {

using Json = nlohmann::ordered_json;

// An object of `n` members "k0".."k<n-1>", each key once, then `repeats`
// of them again with new values.
std::string wide_object(std::size_t n, std::size_t repeats = 0) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  for (std::size_t i = 0; i < repeats; ++i) text += ",\"k" + std::to_string(i * 7 % n) + "\":\"again\"";
  return text + "}";
}

TEST(JsonParse, BuildsWhatTheLibraryBuilds) {
  const std::string cases[] = {
      "null", "true", "-12", "18446744073709551615", "2.675", "\"caf\\u00e9\"", "[]", "{}",
      R"({"a": 1, "b": [1, {"c": null, "d": [[], {}]}], "e": "x"})",
      // A repeated key keeps its first place and takes its last value.
      R"({"a": 1, "b": 2, "a": {"x": 1}, "a": 3})",
      wide_object(15, 3),     // searched in place
      wide_object(17, 5),     // indexed from the sixteenth member on
      wide_object(2'000, 40),
      R"([{"a": 1, "a": 2}, {"a": 3}])",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    const Json ours = parse_json_text(text);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.dump(), theirs.dump()) << "member order";
  }
}

TEST(JsonParse, WideObjectsParse) {
  // Eighty thousand keys: seconds through a member-by-member search.
  const Json v = parse_json_text(wide_object(80'000, 10));
  ASSERT_EQ(v.size(), 80'000u);
  EXPECT_EQ(v["k79999"], 79'999);
  EXPECT_EQ(v["k7"], "again");
  EXPECT_EQ(v.begin().key(), "k0");
}

TEST(JsonParse, LimitsAreRefusedWhileParsing) {
  const JsonLimits limits{.max_depth = 4, .max_members = 3, .max_string_bytes = 5};
  struct Case {
    std::string text;
    std::optional<JsonTooLarge::Kind> refused;  // nullopt: accepted
  } cases[] = {
      {R"({"a": 1, "b": 2, "c": "12345"})", std::nullopt},
      {R"({"a": 1, "b": 2, "a": 3, "c": 4})", std::nullopt},  // a repeat adds no member
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", JsonTooLarge::Kind::members},
      {R"([{"a": {"b": 1, "c": 2, "d": 3, "e": 4}}])", JsonTooLarge::Kind::members},
      {R"(["123456"])", JsonTooLarge::Kind::string},
      {R"({"abcdef": 1})", JsonTooLarge::Kind::string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_json_text(c.text, limits);
      EXPECT_FALSE(c.refused);
    } catch (const JsonTooLarge& e) {
      ASSERT_TRUE(c.refused);
      EXPECT_EQ(e.kind(), *c.refused);
    }
  }
  try {
    parse_json_text(R"({"a": [[[[1]]]]})", limits);
    ADD_FAILURE() << "nesting past the limit was parsed";
  } catch (const JsonTooDeep& e) {
    EXPECT_EQ(e.at(), 9u);
  }
  EXPECT_THROW(parse_json_text(R"({"a": 1,})"), Json::parse_error);
  EXPECT_THROW(parse_json_text("[1e999]"), Json::out_of_range);
}

}  // namespace
}  // namespace corvance
