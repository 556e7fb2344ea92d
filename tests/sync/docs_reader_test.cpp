// The one-pass reader of documents lists: what it builds and the data texts
// it keeps, weighed against nlohmann's own parse of the same text, and the
// texts it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "integrations/sync/docs_reader.h"

namespace corvance::sync {
namespace {

using Json = nlohmann::ordered_json;

// What the reader must give for `text`, from nlohmann's parse: the value
// with each document's "data" taken out, and the data by document.
struct Expected {
  Json value;
  std::vector<std::optional<Json>> data;  // none where a document has no data member
};
// Gives nothing when nlohmann throws. Otherwise {"docs":[{"data":1},{"x":2}]} becomes the value
// {"docs":[{},{"x":2}]} and the data list {1, none}, one entry for each element of docs, object or
// not.
std::optional<Expected> expected(const std::string& text) {
  Json v;
  try {
    v = Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;  // not JSON, or a number past a double
  }
  Expected e;
  if (v.is_object() && v.contains("docs") && v["docs"].is_array()) {
    for (auto& d : v["docs"]) {
      std::optional<Json> data;
      if (d.is_object() && d.contains("data")) {
        // Copied out before the erase destroys it. A data of null is still a set optional holding
        // null, which the comparison tells apart from a document with no data member.
        data = d["data"];
        d.erase("data");
      }
      e.data.push_back(data);
    }
  }
  e.value = std::move(v);
  return e;
}

// The reference for the reader's falsy flags: null, false, 0, 0.0, -0, "", [] and {} count as
// false, while " " and [0] don't.
bool loosely_false(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();  // [] and {}
}

void expect_same_as_nlohmann(const std::string& text) {
  SCOPED_TRACE(text.size() > 300 ? text.substr(0, 300) + "..." : text);
  const auto want = expected(text);
  DocsText got;
  const bool read = read_docs(text, got);
  // Both must take the text or both refuse it. A failed ASSERT leaves just this helper, so the
  // caller's loop goes on to its next text.
  ASSERT_EQ(read, want.has_value());
  if (!read) return;
  EXPECT_EQ(got.value, want->value);
  for (std::size_t i = 0; i < want->data.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    // The reader's list may be shorter than the documents: an index past its end reads as a
    // document without data.
    const bool has = i < got.data.size() && got.data[i].has_value();
    EXPECT_EQ(has, want->data[i].has_value());
    if (has) {
      // The reader keeps data as text, so it is parsed here and compared by value; its spelling
      // plays no part in this check.
      EXPECT_EQ(Json::parse(*got.data[i]), *want->data[i]);
    }
    // A document without data is weighed as null and so is falsy, and an index past the end of the
    // flags is taken as true to agree with that.
    EXPECT_EQ(i < got.falsy.size() ? bool(got.falsy[i]) : true, loosely_false(want->data[i].value_or(nullptr)));
  }
}

TEST(DocsReader, ReadsAsNlohmannDoesAndRefusesWhatItRefuses) {
  const std::vector<std::string> cases = {
      // Documents lists as the Hub and the stores write them, and odder ones.
      R"({"docs": [{"type": "item", "id": "a", "data": {"n": 1, "s": "x"}, "hub_seq": 3}], "next": 3, "more": false})",
      R"({"contract":"c1","docs":[{"type":"item","id":"b","deleted":true,"data":null},{"type":"x","data":{}}]})",
      R"({"docs": [7, "text", [1, {"data": 5}], {"data": 0}, {"data": 0.0}, {"data": -0}, {"data": ""}, {"data": []},
         {"data": false}, {"data": true}, {"data": 1e-2}, {"data": " "}, {"data": [0]}, {"data": {"": null}}]})",
      R"({"docs": [{"data": "first", "data": {"last": ["wins"]}}], "docs": [{"data": 1}, {"x": 2}]})",
      R"({"docs": [{"data": 1}], "docs": 5})",
      "\xEF\xBB\xBF{\"docs\": []}",
      " \t\r\n{ \"docs\" : [ { \"data\" : [ 1 , 2 ] , \"id\" : \"z\" } ] } \n",
      R"({"docs": [{"data": {"s": "tab\t \"q\" \\ \/ \u00e9 \ud83d\ude00 \u001f \u0000", "e": -1.5E+3}}]})",
      "{\"docs\": [{\"data\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}], \"name\": \"\xE2\x82\xAC\"}",
      R"({"n": [0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809,
         1.5, 2.50, 1e-400, 123456789012345678901234567890]})",
      R"({"n": 1e400})",
      R"({"docs": [{"data": [-1e309]}]})",
      "{\"docs\": [{\"data\": 1" + std::string(400, '0') + "}]}",
      R"([1, 2, {"docs": []}])",
      R"("just text")",
      "12",
      "null",
      // Refused.
      "",
      " ",
      R"({"docs": [)",
      R"({"docs": [{"data": }]})",
      R"({"docs": [{"data": 01}]})",
      R"({"docs": [{"data": 1.}]})",
      R"({"docs": [{"data": .5}]})",
      R"({"docs": [{"data": -}]})",
      R"({"docs": [{"data": +1}]})",
      R"({"docs": [{"data": 1e}]})",
      R"({"docs": [{"data": NaN}]})",
      R"({"docs": [{"data": tru}]})",
      R"({"docs": [{"data": [1, 2,]}]})",
      R"({"docs": [{"data": {"a": 1,}}]})",
      R"({"docs": [{"data": {a: 1}}]})",
      R"({"docs": [{"data": "\x"}]})",
      R"({"docs": [{"data": "\u12"}]})",
      R"({"docs": [{"data": "\ud83d"}]})",
      R"({"docs": [{"data": "\ude00"}]})",
      R"({"docs": [{"data": "\ud83d\u0041"}]})",
      "{\"docs\": [{\"data\": \"a\tb\"}]}",
      "{\"docs\": [{\"data\": \"\xC3\"}]}",
      "{\"docs\": [{\"data\": \"\xC0\xAF\"}]}",
      "{\"docs\": [{\"data\": \"\xED\xA0\x80\"}]}",
      "{\"docs\": [{\"data\": \"\xF4\x90\x80\x80\"}]}",
      "{\"docs\": [{\"data\": \"\xFF\"}]}",
      "{\"docs\": [], \"x\": \"\x80\"}",
      R"({"docs": []} x)",
      R"({"docs": []}{})",
      R"({"docs" [] })",
      R"({"docs": [] "more": true})",
      "\xEF\xBB{}",
      "'x'",
  };
  for (const auto& c : cases) expect_same_as_nlohmann(c);
}

// Random documents lists, whole and with bytes changed, read alike.
TEST(DocsReader, RandomListsAndDamagedOnesReadAlike) {
  // A fixed seed: mt19937 gives the same sequence on each run, so a failing text comes up again.
  std::mt19937 rng(20261219);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> words = {"", "a", "é", "\"", "\\", "\n", "\x01", "€😀", "/", "data", "docs"};
  // A std::function, since the lambda calls itself by name. Past depth 3 the pick is among the
  // five scalar cases, so a value nests at most four containers deep (depths 0 to 3).
  std::function<Json(int)> any = [&](int depth) -> Json {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      // The generator gives 0 to 4294967295; less 2^31 that is -2147483648 to 2147483647, so both
      // signs turn up.
      case 2: return static_cast<long long>(rng()) - (1ll << 31);
      case 3: return static_cast<double>(pick(10000)) / 100;
      case 4: return words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
      case 5: {
        Json a = Json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(any(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A word picked twice overwrites its member, so the object may end up smaller than the
        // count drawn.
        for (int i = pick(4); i > 0; --i) o[words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))]] = any(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 1500; ++round) {
    Json docs = Json::array();
    for (int i = pick(5); i > 0; --i) {
      Json d{{"type", "item"}, {"id", std::to_string(i)}};
      if (pick(4) != 0) d["data"] = any(0);
      // About one element in eight is an arbitrary value instead of a document, and about one
      // document in four has no data.
      docs.push_back(pick(8) == 0 ? any(0) : d);
    }
    // Printed either with line breaks and an indent of 1 or compact, so whitespace between tokens
    // is read as well.
    const std::string text = Json{{"docs", docs}, {"next", round}, {"more", pick(2) == 1}}.dump(pick(2) ? 1 : -1);
    expect_same_as_nlohmann(text);
    std::string damaged = text;
    // One to three bytes are overwritten in place, the length unchanged. The result may still be
    // valid JSON, so the helper compares both outcomes; a lone \x80 or \xC3 usually breaks the
    // UTF-8.
    for (int k = 1 + pick(3); k > 0; --k) {
      const auto at = static_cast<std::size_t>(pick(static_cast<int>(damaged.size())));
      const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', ' ', '\x80', '\xC3', 'u', '.'};
      damaged[at] = bytes[pick(static_cast<int>(sizeof bytes))];
    }
    expect_same_as_nlohmann(damaged);
  }
}

}  // namespace
}  // namespace corvance::sync

namespace corvance::sync {
namespace {

// Past the most a caller takes, documents are counted and checked but not
// built; the last docs list counts, as it does without a bound.
TEST(DocsReader, DocumentsPastTheMostAreCountedNotBuilt) {
  // Each text is read with a most of 2: five documents give 2 built and 5 counted. A later docs
  // list starts both figures afresh, so four documents followed by a list of one give 1 and 1.
  struct Case {
    std::string text;
    bool reads;
    std::size_t built, counted;
  };
  const std::vector<Case> cases = {
      {R"({"docs":[{"data":1},{"data":2},{"data":{"a":[3]}},{},5]})", true, 2, 5},
      {R"({"docs":[{},{}]})", true, 2, 2},
      {R"({"docs":[{},{},{"data":[1,]}]})", false, 0, 0},  // still checked past the most
      {R"({"docs":[{},{},{},{}],"docs":[{"data":7}]})", true, 1, 1},
      {R"({"docs":[{}],"docs":[{},{},{}]})", true, 2, 3},
      {R"({"other":[{},{},{}]})", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DocsText got;
    ASSERT_EQ(read_docs(c.text, got, 2), c.reads);
    if (!c.reads) continue;
    EXPECT_EQ(got.docs_count, c.counted);
    // Asked with contains first, because the text with only "other" has no docs member and counts
    // as none built.
    const std::size_t built = got.value.contains("docs") ? got.value["docs"].size() : 0;
    EXPECT_EQ(built, c.built);
    EXPECT_LE(got.data.size(), 2u);
  }
  DocsText first;
  ASSERT_TRUE(read_docs(cases[0].text, first, 2));
  ASSERT_EQ(first.data.size(), 2u);
  // The kept data is the source text of the second document, a string "2" and not a number.
  EXPECT_EQ(first.data[1], "2");
}

}  // namespace
}  // namespace corvance::sync
