#pragma once
// The decode helper's confinement: once set, the process can read its
// standard input, write its standard output, manage its own memory and end
// itself, and nothing else. Any other call ends it with SIGSYS, its
// number written on standard output first (decode_answer::kRefusedCall).
#include <optional>
#include <string>

namespace corvance::decode_filter {

// Sets no-new-privileges and loads the filter. The reason when it could
// not (the process must then not read its picture): the call that failed
// and its error.
std::optional<std::string> install();

}  // namespace corvance::decode_filter
