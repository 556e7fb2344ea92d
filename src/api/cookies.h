#pragma once
// Reading cookies a client sent back. The transport bounds a request's head
// (64 KiB), and one pass over each Cookie header reads it: no copy of the
// header, no backtracking.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace corvance::api {

// The values of the cookie `name` (compared exactly, as browsers do), from
// every Cookie header in the order sent, with the spaces around them and one
// pair of surrounding double quotes taken off; at most `limit` of them. A
// pair without "=", and a value longer than `max_chars`, are skipped.
std::vector<std::string> cookie_values(const Headers& headers, std::string_view name, std::size_t limit,
                                       std::size_t max_chars);

}  // namespace corvance::api
