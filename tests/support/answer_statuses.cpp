#include "support/answer_statuses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "hub/app.h"

namespace corvance::testing {

namespace {

using Json = nlohmann::ordered_json;

std::mutex g_mutex;
std::set<NotedAnswer>& noted() {
  static auto* all = new std::set<NotedAnswer>;
  return *all;
}

bool enabled() {
  const char* v = std::getenv("CORVANCE_ANSWER_STATUSES");
  return !v || std::string_view(v) != "off";
}

// Which description tells of an application's answers: the shop's, the
// Hub's and its relay origin's as the server builds them (one a test
// assembled from parts of them serves a part of the same routes); none
// for a test's own.
std::string description_of(const api::App& app) {
  const std::string& title = app.title();
  if (title == "Corvance API") return "shop";
  if (title == "Corvance Hub") return "hub";
  if (title == "Corvance Hub (relay origin)") return "relay origin";
  return "";
}

std::string description_text(const std::string& which) {
  if (which == "shop") return api::app().openapi_json();
  if (which == "hub") return hub_app::app().openapi_json();
  return hub_app::link_app().openapi_json();
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool template_matches(std::string_view tmpl, std::string_view path) {
  const auto want = segments(tmpl), have = segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool param = !want[i].empty() && want[i].front() == '{';
    if (param ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

class StatusCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    std::vector<NotedAnswer> all;
    {
      std::lock_guard lock(g_mutex);
      all.assign(noted().begin(), noted().end());
    }
    for (const std::string& line : undescribed(all)) ADD_FAILURE() << line;
  }
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new StatusCheck);
  return true;
}();

}  // namespace

std::vector<std::string> undescribed(const std::vector<NotedAnswer>& answers) {
  std::vector<std::string> out;
  std::map<std::string, Json> docs;
  for (const auto& [which, method, path, status] : answers) {
    Json& doc = docs[which];
    if (doc.is_null()) doc = Json::parse(description_text(which));
    std::string m = method;
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first operation that serves the path, as the dispatcher finds it.
    for (const auto& [tmpl, ops] : doc["paths"].items()) {
      if (!ops.contains(m) || !template_matches(tmpl, path)) continue;
      if (!ops[m]["responses"].contains(std::to_string(status)))
        out.push_back(which + ": " + method + " " + tmpl + " answered " + std::to_string(status) + " (" + path +
                      "), a status its API description doesn't give");
      break;
    }
  }
  return out;
}

void note_answer(const api::App& app, const std::string& method, const std::string& target, int status,
                 const std::string& detail) {
  // The description names no HEAD or OPTIONS operations (HEAD is served
  // through GET, and its sign-in rule is its own); an unknown path or
  // method is the dispatcher's, not an operation's.
  static const std::set<std::string> described{"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (!described.count(method) || status == 500 || status == 405 || !enabled()) return;
  if (status == 404 && detail == "Not Found") return;
  std::string which = description_of(app);
  if (which.empty()) return;
  std::string path = target.substr(0, target.find('?'));
  std::lock_guard lock(g_mutex);
  noted().emplace(std::move(which), method, std::move(path), status);
}

}  // namespace corvance::testing
