#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvance {

// A random version-4 UUID in canonical text form (36 lower-case chars).
std::string uuid4();
// The canonical 8-4-4-4-12 hex form (either case).
bool is_uuid(std::string_view text);
// Reads any standard text form (upper case, braces, "urn:uuid:", without
// hyphens) and returns the canonical lower-case one; nullopt when no UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace corvance
