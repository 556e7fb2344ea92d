#include "core/log.h"

#include <cstdio>
#include <string>

namespace corvance {

namespace {

// Length of the line break or control character at the front of `s`
// (C0, DEL, C1 in UTF-8, U+2028 and U+2029), or 0 for anything else. Bytes
// that are not valid UTF-8 pass as they are: only whole sequences fold.
std::size_t control_at(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x20 || b(0) == 0x7F) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return 2;
  if (s.size() >= 3 && b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
  return 0;
}

// Appends `text` with each run of control characters made one space, and a
// run at its end dropped: a diagnostic stays one line whatever an error's
// message holds (PostgreSQL's "LINE 1:" and caret lines, a trailing line end).
void append_folded(std::string& out, std::string_view text) {
  bool pending = false;
  while (!text.empty()) {
    if (std::size_t n = control_at(text)) {
      pending = true;
      text.remove_prefix(n);
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += text.front();
    text.remove_prefix(1);
  }
}

}  // namespace

void log_line(std::string_view tag, std::string_view message) {
  // One buffer, one write: lines from several threads never interleave.
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  append_folded(line, tag);
  line += "] ";
  append_folded(line, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvance
