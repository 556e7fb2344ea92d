/*
 * Scans a process's status file for the line beginning with the field's name and turns its kB into
 * bytes.
 */
#include "support/resident_memory.h"

namespace corvance::testing {

std::uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

}  // namespace corvance::testing
