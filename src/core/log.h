#pragma once
// One-line diagnostics with a bracketed tag, written in one call so lines
// from several threads never interleave. Never pass a secret.
#include <string_view>

namespace corvance {

// Prints "[tag] message\n" to standard output, always as one line: each run
// of line breaks or other control characters in either part becomes one
// space (dropped at the end).
void log_line(std::string_view tag, std::string_view message);

}  // namespace corvance
