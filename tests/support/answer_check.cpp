/*
 * Collects answers from routes and has a Python script compare them with an API description. The
 * constructor fetches the description, add queues one case per answer, and expect_all_match writes
 * both to temporary files, runs the script on them and empties the queue. A failed fetch leaves
 * the description null, which expect_all_match reports before it runs anything.
 */
#include "support/answer_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvance::testing {

std::string source_dir() {
  const char* src = std::getenv("CORVANCE_SOURCE_DIR");
  // Run by hand, outside ctest: the checkout the tests were built from.
  return src && *src ? src : CORVANCE_SOURCE_TREE;
}

ScriptRun check_script(const std::string& args) {
  const std::string cmd =
      "python3 " + source_dir() + "/tests/api/data/openapi_check.py " + args + " 2>&1";
  ScriptRun r;
  FILE* p = popen(cmd.c_str(), "r");
  // The status stays at its default of -1, so a script that couldn't be started doesn't pass for a
  // success.
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int rc = pclose(p);
  // A shell ended by a signal has no exit code and gives -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string write_temp(const std::string& name, const std::string& text) {
  // The process id keeps parallel test programs apart, and the serial keeps calls within one
  // apart.
  static std::atomic<int> serial{0};
  const auto path = std::filesystem::temp_directory_path() /
                    (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".json");
  // The unnamed stream closes at the end of this statement, so the text is on file before the path
  // is handed out.
  std::ofstream(path) << text;
  return path.string();
}

AnswerCheck::AnswerCheck(const TestClient& client, const std::string& doc_path) {
  const TestResponse r = client.get(doc_path);
  EXPECT_EQ(r.status, 200) << doc_path << ": " << r.body;
  if (r.status == 200) doc_ = r.json();
}

void AnswerCheck::add(const std::string& method, const std::string& path_template, const TestResponse& r) {
  EXPECT_EQ(r.status, 200) << method << " " << path_template << ": " << r.body;
  if (r.status == 200) add(method, path_template, r.json());
}

void AnswerCheck::add(const std::string& method, const std::string& path_template,
                      nlohmann::ordered_json answer) {
  cases_.push_back({{"method", method}, {"path", path_template}, {"answer", std::move(answer)}});
}

void AnswerCheck::expect_all_match() {
  ASSERT_FALSE(doc_.is_null()) << "no description to check against";
  const std::string doc_path = write_temp("answer-check-doc", doc_.dump());
  const std::string cases_path = write_temp("answer-check-cases", cases_.dump());
  const ScriptRun r = check_script("answers " + doc_path + " " + cases_path);
  std::filesystem::remove(doc_path);
  std::filesystem::remove(cases_path);
  EXPECT_EQ(r.status, 0) << r.out;
  cases_ = nlohmann::ordered_json::array();
}

}  // namespace corvance::testing
