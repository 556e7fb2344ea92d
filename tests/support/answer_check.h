#pragma once
// Checks real answers against the answer schemas the API description gives
// for their routes (tests/api/data/openapi_check.py, through python3).
//
//   AnswerCheck check(admin);                       // reads /openapi.json
//   check.add("GET", "/api/items/{item_id}", admin.get("/api/items/7"));
//   check.expect_all_match();
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_client.h"

namespace corvance::testing {

// The checkout's top folder (the tests' data lives under it).
std::string source_dir();

struct ScriptRun {
  int status = -1;
  std::string out;
};
// Runs the description checker with `args` (its usage is in the script).
ScriptRun check_script(const std::string& args);
// Writes `text` to a file of its own under the temp folder; answers its path.
std::string write_temp(const std::string& name, const std::string& text);

class AnswerCheck {
 public:
  // The description served at `doc_path` by the client's application.
  explicit AnswerCheck(const TestClient& client, const std::string& doc_path = "/openapi.json");
  explicit AnswerCheck(nlohmann::ordered_json description) : doc_(std::move(description)) {}

  // An answer to check against the 200 schema of `method path_template`
  // (the template as the description writes it: "/api/items/{item_id}").
  // A response other than 200 is a failure of its own.
  void add(const std::string& method, const std::string& path_template, const TestResponse& r);
  void add(const std::string& method, const std::string& path_template, nlohmann::ordered_json answer);

  // Every answer added matches its schema, and lists no member the schema
  // doesn't describe.
  void expect_all_match();

  const nlohmann::ordered_json& description() const { return doc_; }

 private:
  nlohmann::ordered_json doc_;
  nlohmann::ordered_json cases_ = nlohmann::ordered_json::array();
};

}  // namespace corvance::testing
