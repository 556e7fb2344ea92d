#pragma once
// Answers recorded from an earlier build, for the tests that hold a route
// to answer byte for byte what it did: a file of tests/<folder>/fixtures/
// holding, for each request, a line "GET <target>" and then the answer's
// body on one line.
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace corvance::testing {

struct GoldenAnswer {
  std::string target, body;
};

// The answers of tests/`path` (CORVANCE_SOURCE_DIR: the source tree, as
// CTest sets it), each `token` of `ids` in them replaced by its value.
inline std::vector<GoldenAnswer> golden_answers(const std::string& path,
                                                const std::vector<std::pair<std::string, std::string>>& ids = {}) {
  const char* src = std::getenv("CORVANCE_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/" + path);
  std::vector<GoldenAnswer> out;
  for (std::string head, body; std::getline(in, head) && std::getline(in, body);) {
    for (std::string* text : {&head, &body})
      for (const auto& [token, value] : ids)
        for (auto at = text->find(token); at != std::string::npos; at = text->find(token, at + value.size()))
          text->replace(at, token.size(), value);
    out.push_back({head.substr(head.find(' ') + 1), body});
  }
  return out;
}

}  // namespace corvance::testing
