#include "api/cookies.h"

namespace corvance::api {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> cookie_values(const Headers& headers, std::string_view name, std::size_t limit,
                                       std::size_t max_chars) {
  std::vector<std::string> out;
  for (const auto& [header, text] : headers) {
    if (!iequals(header, "cookie")) continue;
    std::string_view rest = text;
    while (out.size() < limit && !rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim_blanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim_blanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.size() <= max_chars) out.emplace_back(value);
    }
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace corvance::api
