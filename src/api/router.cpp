/*
 * Collects routes into a table and matches request paths against compiled patterns. Router::route
 * appends each definition with its method in upper case. PathPattern's constructor cuts a pattern
 * at its slashes into literal and parameter segments and throws on a malformed one; match then
 * walks a path along those segments. Values come out as raw text, and an int segment is not
 * checked here.
 */
#include "api/router.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvance::api {

Router& Router::route(std::string method, std::string path, Handler h, RouteDoc doc,
                      std::string summary, std::vector<int> errors) {
  if (!summary.empty()) doc.summary = std::move(summary);
  // Added behind the doc's own statuses; one named in both places stays twice.
  doc.errors.insert(doc.errors.end(), errors.begin(), errors.end());
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  routes_.push_back({std::move(method), std::move(path), std::move(h), std::move(doc)});
  return *this;
}

namespace {

// Keeps empty pieces: "a/" gives "a" and "", and an empty path gives one empty piece. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

PathPattern::PathPattern(const std::string& pattern) : text_(pattern) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("route path must begin with '/': " + pattern);
  auto parts = split_path(std::string_view(pattern).substr(1));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view inner = p.substr(1, p.size() - 2);
      std::string_view name = inner, type;
      if (auto colon = inner.find(':'); colon != std::string_view::npos) {
        name = inner.substr(0, colon);
        type = inner.substr(colon + 1);
      }
      Segment::Kind kind;
      if (type.empty() || type == "str") kind = Segment::Text;
      else if (type == "int") kind = Segment::Int;
      else if (type == "path") kind = Segment::Rest;
      else throw std::invalid_argument("unknown path parameter type in " + pattern);
      // Such a segment swallows the rest of the path, so one after it could never be reached.
      if (kind == Segment::Rest && i + 1 != parts.size())
        throw std::invalid_argument("a path parameter must come last in " + pattern);
      segments_.push_back({kind, std::string(name)});
    } else {
      if (p.find('{') != std::string_view::npos)
        throw std::invalid_argument("parameters must fill a whole segment in " + pattern);
      segments_.push_back({Segment::Literal, std::string(p)});
    }
  }
}

bool PathPattern::match(std::string_view path,
                        std::vector<std::pair<std::string, std::string>>& params) const {
  if (path.empty() || path[0] != '/') return false;
  path.remove_prefix(1);
  // Gathered apart, so that params stays untouched when a later segment fails.
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t pos = 0;  // offset in `path` of the current segment
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    if (pos > path.size()) return false;
    // For /files/{name:path}, "/files/" matches with an empty value, but "/files" does not: the
    // literal is not the last segment and needs a slash after it.
    if (s.kind == Segment::Rest) {
      found.emplace_back(s.value, std::string(path.substr(pos)));
      params = std::move(found);
      return true;
    }
    std::size_t slash = path.find('/', pos);
    bool last = i + 1 == segments_.size();
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    // The last pattern segment must consume the rest of the path.
    if (last && slash != std::string_view::npos) return false;
    // A path with too few segments ends here: for /loans/{id}, "/loans" has no slash to go on
    // from, while "/loans/7/" fails the test above for its trailing slash.
    if (!last && slash == std::string_view::npos) return false;
    std::string_view seg = path.substr(pos, end - pos);
    if (s.kind == Segment::Literal) {
      if (seg != s.value) return false;
    } else {
      // "/loans/" reaches this with an empty segment and is refused, so handlers don't see an
      // empty value from a one-segment parameter.
      if (seg.empty()) return false;
      found.emplace_back(s.value, std::string(seg));
    }
    pos = end + 1;
  }
  params = std::move(found);
  return true;
}

}  // namespace corvance::api
