/*
 * Filters this process's environment through a fixed list of names plus the LC_ prefix, then
 * appends the caller's entries, which replace inherited ones of the same name.
 */
#include "core/child_env.h"

#include <string_view>

extern char** environ;

namespace corvance::child_env {

std::vector<std::string> minimal(const std::vector<std::string>& extra) {
  static const std::string_view kInherited[] = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR",
                                                "USER", "LOGNAME"};
  std::vector<std::string> out;
  // `environ` itself can be null, as after clearenv().
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool keep = name.rfind("LC_", 0) == 0;
    for (auto k : kInherited) keep = keep || name == k;
    // With "PATH=/x" in `extra`, the inherited PATH is dropped here, so the child gets one PATH,
    // not two.
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) keep = false;
    if (keep) out.push_back(std::move(entry));
  }
  for (const auto& x : extra) out.push_back(x);
  return out;
}

}  // namespace corvance::child_env
