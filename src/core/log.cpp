#include "core/log.h"

#include <cstdio>
#include <string>

namespace corvance {

void log_line(std::string_view tag, std::string_view message) {
  // One buffer, one write: lines from several threads never interleave.
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvance
