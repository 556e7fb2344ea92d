#include "route_sweep/sweep_table.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/route_list.h"

namespace corvance::testing::sweep {

std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

std::vector<std::string> listed_routes(const std::string& openapi_json) {
  std::vector<std::string> out;
  for (const ListedRoute& r : testing::listed_routes(openapi_json)) out.push_back(key(r.method, r.path));
  return out;
}

Mismatch compare(const std::vector<Row>& table, const std::vector<std::string>& routes) {
  Mismatch m;
  std::set<std::string> rows;
  for (const Row& r : table)
    if (!rows.insert(key(r.method, r.path)).second) m.twice.push_back(key(r.method, r.path));
  const std::set<std::string> listed(routes.begin(), routes.end());
  for (const std::string& route : listed)
    if (!rows.count(route)) m.unlisted.push_back(route);
  for (const std::string& row : rows)
    if (!listed.count(row)) m.stale.push_back(row);
  return m;
}

namespace {
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "\n  " + s;
  return out;
}
}  // namespace

void expect_table_names_every_route_once(const std::vector<Row>& table, const std::string& openapi_json) {
  const Mismatch m = compare(table, listed_routes(openapi_json));
  EXPECT_TRUE(m.unlisted.empty()) << "routes the sweep's table leaves out (give each its worst input):"
                                  << joined(m.unlisted);
  EXPECT_TRUE(m.stale.empty()) << "rows that name no route:" << joined(m.stale);
  EXPECT_TRUE(m.twice.empty()) << "routes named twice:" << joined(m.twice);
}

std::string shard_of(const Row& row, std::size_t index) {
  switch (row.stored) {
    case Stored::photos: return "photos";
    case Stored::documents: return "documents";
    // A year of rows is read by many routes: two shards, each with its year.
    case Stored::year: return index % 2 ? "year_b" : "year_a";
    case Stored::none: break;
  }
  return "bodies_" + std::to_string(index % kBodyShards);
}

std::vector<std::string> shop_shards() {
  std::vector<std::string> out{"photos", "documents", "year_a", "year_b"};
  for (int i = 0; i < kBodyShards; ++i) out.push_back("bodies_" + std::to_string(i));
  return out;
}

std::string day_back(int back) {
  const std::time_t at = std::time(nullptr) - static_cast<std::time_t>(back) * 24 * 60 * 60;
  std::tm local{};
  localtime_r(&at, &local);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

std::string fill(std::string text, const std::map<std::string, std::string>& ids) {
  for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at)) {
    const std::size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    const std::string name = text.substr(at + 2, end - at - 2);
    const auto it = ids.find(name);
    if (it == ids.end()) throw std::invalid_argument("the sweep has no id named " + name);
    text.replace(at, end - at + 1, it->second);
    at += it->second.size();
  }
  return text;
}

std::string target_of(const Row& row, const std::map<std::string, std::string>& ids) {
  std::string path = row.target;
  if (path.empty()) {
    path = row.path;
    // {name} and {name:int} alike name the shard's id `name`.
    for (std::size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
      const std::size_t colon = path.find(':', at), end = path.find('}', at);
      if (colon != std::string::npos && colon < end) path.erase(colon, end - colon);
      path.insert(at, "$");
      ++at;
    }
  }
  std::string out = fill(path, ids);
  if (row.send == Send::read && !row.what.empty()) out += (row.what[0] == '?' ? "" : "?") + fill(row.what, ids);
  return out;
}

}  // namespace corvance::testing::sweep
