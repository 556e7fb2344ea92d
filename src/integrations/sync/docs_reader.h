#pragma once
// One pass over a JSON object whose "docs" member lists documents (a page
// of the change feed, a push): everything is built as a value except each
// document's "data", which is written out as compact JSON text as it is
// read. Strings keep their characters, numbers their digits.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::sync {

struct DocsText {
  // The object without the documents' data.
  nlohmann::ordered_json value;
  // By document of value["docs"] (the last "docs" when it is repeated):
  // the data as JSON text ("null" when it is null), none when missing; and
  // whether it is
  // empty or false in the loose sense (null, false, 0, "", [] or {}, or
  // missing). Either list may be shorter than the documents: the rest have
  // no data.
  std::vector<std::optional<std::string>> data;
  std::vector<bool> falsy;
  // How many documents value["docs"] listed in the text: past `most_docs`
  // of read_docs they are checked but not built, so value["docs"] holds the
  // first `most_docs` alone.
  std::size_t docs_count = 0;
};

// False when `text` isn't JSON, or when it would build more than
// `most_values` values (containers included; the data texts are no
// values). Callers check its nesting first. A docs list longer than
// `most_docs` is read through (the text is still checked whole) without
// building what lies past them.
bool read_docs(std::string_view text, DocsText& out, std::size_t most_docs = SIZE_MAX,
               std::size_t most_values = SIZE_MAX);

}  // namespace corvance::sync
