// What parsing a body holds, measured on the worst shapes the parsers take
// near their caps, against the factor the budget reserves for it
// (api/router.h): the allocator's own count of bytes in use while the
// parsed value is alive, over the body's size.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/app.h"
#include "api/json.h"
#include "hub/auth.h"
#include "hub/linkapi.h"
#include "integrations/sync/docs_reader.h"

namespace corvance::api {
namespace {

std::size_t in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// `open` repeated (with commas) inside `head` ... `tail` up to `size` bytes.
std::string repeated(const std::string& head, const std::string& item, const std::string& tail, std::size_t size) {
  std::string out = head;
  while (out.size() + item.size() + 1 + tail.size() <= size) {
    if (out.size() > head.size()) out += ',';
    out += item;
  }
  return out + tail;
}

std::string members(std::size_t size) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() + 16 < size; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return out + "}";
}

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Shape {
  std::string name;
  std::string text;
};

std::vector<Shape> worst_shapes(std::size_t size) {
  return {{"[{},{},...]", repeated("[", "{}", "]", size)},
          {"[[],[],...]", repeated("[", "[]", "]", size)},
          {"[\"\",\"\",...]", repeated("[", "\"\"", "]", size)},
          {"[0,0,...]", repeated("[", "0", "]", size)},
          {"{\"0\":0,\"1\":0,...}", members(size)},
          {"{\"a\":[[[...]]]} to the nesting limit", repeated("{\"a\":[", deep(kMaxJsonDepth - 2), "]}", size)},
          {"[[[...]]] to the nesting limit, repeated", repeated("[", deep(kMaxJsonDepth - 1), "]", size)}};
}

// The bytes a parse holds once built (and its peak on the way, which a
// vector's growth sets above that), over the text's size.
template <class Parse>
double measured(const std::string& text, Parse parse) {
  const std::size_t before = in_use();
  auto value = parse(text);
  const std::size_t after = in_use();
  return static_cast<double>(after - before) / static_cast<double>(text.size());
}

TEST(ParseCost, JsonBodiesHoldNoMoreThanTheirFactor) {
  const double factor = kParsedBodyCost.times;
  for (const std::size_t size : {std::size_t{kJsonBodyBytes}, std::size_t{4} << 20}) {
    for (const Shape& s : worst_shapes(size)) {
      SCOPED_TRACE(s.name);
      measured(s.text, [](const std::string& t) { return parse_json(t); });  // the arenas warmed alike
      const double ratio = measured(s.text, [](const std::string& t) { return parse_json(t); });
      std::printf("[parse cost] JSON %zu KiB %s: %.1f times the body\n", s.text.size() >> 10, s.name.c_str(), ratio);
      EXPECT_LE(ratio, factor);
    }
  }
}

// The Hub's signed calls take 32 MiB: what their opening builds is bounded
// by the count of its values, not by a factor of the body.
TEST(ParseCost, SignedBodiesHoldNoMoreThanTheirCost) {
  const std::size_t cap = hub_linkapi::MAX_OPENED_VALUES;
  // Just under the count of values: the most a signed call's parse builds.
  for (const Shape& s : worst_shapes(2 * cap)) {
    SCOPED_TRACE(s.name);
    const JsonLimits limits{.max_values = cap};
    measured(s.text, [&](const std::string& t) { return parse_json(t, limits); });
    const double ratio = measured(s.text, [&](const std::string& t) { return parse_json(t, limits); });
    const double reserved = static_cast<double>(hub_linkapi::kSignedBodyCost.of(s.text.size())) /
                            static_cast<double>(s.text.size());
    std::printf("[parse cost] signed %zu KiB %s: %.1f times the body (%.1f reserved)\n", s.text.size() >> 10,
                s.name.c_str(), ratio, reserved);
    EXPECT_LE(ratio + 1, reserved);
  }
  // Past it, refused while parsing.
  const std::string full = worst_shapes(hub_auth::MAX_SIGNED_BODY)[2].text;
  EXPECT_THROW(parse_json(full, {.max_values = cap}), JsonTooLarge);

  // A push of the whole body in empty documents builds the thousand it takes.
  const std::string push = repeated(R"({"contract":"qx-sync/2","docs":[)", "{}", "]}", hub_auth::MAX_SIGNED_BODY);
  const std::size_t before = in_use();
  sync::DocsText opened;
  ASSERT_TRUE(sync::read_docs(push, opened, hub_linkapi::MAX_PUSH_DOCS, cap));
  const double ratio = static_cast<double>(in_use() - before) / static_cast<double>(push.size());
  std::printf("[parse cost] push %zu KiB of empty documents: %.3f times the body\n", push.size() >> 10, ratio);
  EXPECT_GT(opened.docs_count, hub_linkapi::MAX_PUSH_DOCS);
  EXPECT_EQ(opened.value["docs"].size(), hub_linkapi::MAX_PUSH_DOCS);
  EXPECT_LT(ratio, 0.1);
  // A push of more values than a call builds is refused, not built.
  const std::string strings = repeated(R"({"contract":"qx-sync/2","docs":[{"x":[)", "\"\"", "]}]}", 4 * cap);
  EXPECT_FALSE(sync::read_docs(strings, opened, hub_linkapi::MAX_PUSH_DOCS, cap));
}

}  // namespace
}  // namespace corvance::api
