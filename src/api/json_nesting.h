#pragma once
// How deep a JSON text nests, found without parsing it. For any JSON from
// outside before it is parsed: copying, printing or freeing a parsed value
// recurses once per level, so a deep enough text takes the process down.
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvance::api {

// Offset of the first bracket that opens level `max_depth + 1`, outside
// strings; nullopt when the text never nests that deep.
std::optional<std::size_t> nesting_past(std::string_view text, std::size_t max_depth);

}  // namespace corvance::api
