/*
 * Reads NAME=VALUE files into the process environment and answers look-ups from it, along with the
 * folders derived from the program's location. load_env_file runs a Reader over the whole text and
 * sets each variable only if it doesn't exist yet, so the file loaded first wins. The load
 * functions build on that order, and data_dir depends on what they have set by the time it is
 * called.
 */
#include "core/env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "core/text.h"

namespace corvance::env {

namespace {

// Newline is left out because it ends a statement. Counting carriage return as a space lets files
// with CRLF line ends read the same.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A small reader over the whole file, so a quoted value may span lines
// (certificates, keys).
class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  bool done() const { return i_ >= s_.size(); }
  int line() const { return line_; }

  // Reads one statement. Returns false for a line it cannot read, after
  // skipping to the next line; `key` stays empty for blank and comment lines.
  bool next(std::string& key, std::string& value) {
    key.clear();
    value.clear();
    skip_blanks();
    // Returning true with an empty key tells the caller that there was nothing to set, as opposed
    // to an unreadable line.
    if (at_line_end()) return skip_line(), true;
    if (s_[i_] == '#') return skip_line(), true;
    if (s_.compare(i_, 7, "export ") == 0) {
      i_ += 7;
      skip_blanks();
    }
    const std::size_t start = i_;
    while (!done() && s_[i_] != '=' && s_[i_] != '#' && s_[i_] != '\n' && !is_space(s_[i_])) ++i_;
    std::string name = s_.substr(start, i_ - start);
    skip_blanks();
    if (name.empty() || done() || s_[i_] != '=') return skip_line(), false;
    ++i_;
    skip_blanks();
    std::string val;
    if (!done() && (s_[i_] == '\'' || s_[i_] == '"')) {
      // Without a closing quote the read has run to the end of the text, so everything after the
      // opening quote belongs to this one unreadable statement.
      if (!read_quoted(val)) return skip_line(), false;
      skip_blanks();
      // After the closing quote only blanks or a comment may follow.
      if (!at_line_end() && s_[i_] != '#') return skip_line(), false;
    } else {
      const std::size_t vs = i_;
      // A=b#c gives "b#c", while A=b #c gives "b" once the trailing space is trimmed. A "#" that
      // is the value's first character is kept.
      while (!at_line_end()) {
        // " #" starts a comment after an unquoted value.
        if (s_[i_] == '#' && i_ > vs && is_space(s_[i_ - 1])) break;
        ++i_;
      }
      val = s_.substr(vs, i_ - vs);
      while (!val.empty() && is_space(val.back())) val.pop_back();
    }
    skip_line();
    // The outputs are filled only when the whole statement has been accepted, so after a failure
    // both are empty.
    key = std::move(name);
    value = std::move(val);
    return true;
  }

 private:
  bool at_line_end() const { return done() || s_[i_] == '\n'; }
  void skip_blanks() {
    while (!done() && is_space(s_[i_])) ++i_;
  }
  void skip_line() {
    while (!done() && s_[i_] != '\n') ++i_;
    if (!done()) {
      ++i_;
      ++line_;
    }
  }

  bool read_quoted(std::string& out) {
    const char q = s_[i_++];
    while (!done()) {
      const char c = s_[i_++];
      if (c == q) return true;
      // Newlines inside quotes are counted here, so that later messages still name the right line.
      if (c == '\n') ++line_;
      if (c == '\\' && !done()) {
        const char n = s_[i_];
        if (q == '\'') {
          // Single quotes are literal but for an escaped quote or backslash.
          if (n == '\'' || n == '\\') {
            out += n;
            ++i_;
            continue;
          }
        } else {
          // The two strings run in parallel, ten characters each: "n" in the first stands where
          // the newline is in the second. An unlisted escape such as \d keeps its backslash.
          const char* from = "\\'\"abfnrtv";
          const char* to = "\\'\"\a\b\f\n\r\t\v";
          if (const char* p = std::char_traits<char>::find(from, 10, n)) {
            out += to[p - from];
            ++i_;
            continue;
          }
        }
      }
      out += c;
    }
    return false;  // no closing quote
  }

  std::string s_;
  std::size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

bool load_env_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  Reader reader(buf.str());
  std::string key, value;
  while (!reader.done()) {
    // Taken before the read, because a quoted value can span lines and the message should name the
    // line where the statement starts.
    const int line = reader.line();
    if (!reader.next(key, value)) {
      // The line number only: the line itself may hold a secret.
      log_line("env", "Could not read line " + std::to_string(line) + " of " + path + "; skipped.");
      continue;
    }
    // What the process environment already has always wins.
    if (!key.empty()) ::setenv(key.c_str(), value.c_str(), 0);
  }
  return true;
}

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// An empty variable counts as unset here, unlike in get and require, which accept it.
std::string get_or(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  return (v && *v) ? std::string(v) : fallback;
}

std::string base_url(const std::string& name, const std::string& fallback) {
  std::string base = get_or(name, fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string require(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) throw std::runtime_error("The environment variable " + name + " is not set.");
  return std::string(v);
}

bool load_default_env_file() {
  bool read = load_env_file(".env");
  std::error_code ec;
  auto here = std::filesystem::weakly_canonical(std::filesystem::current_path(ec), ec);
  auto root = std::filesystem::weakly_canonical(program_dir(), ec);
  // The paths are compared in canonical form so that one folder isn't read twice. The load stands
  // before `|| read` because the other order would skip it whenever the first file was read.
  if (root != here) read = load_env_file((std::filesystem::path(program_dir()) / ".env").string()) || read;
  return read;
}

std::string data_dir() {
  const std::string set = text::trim(get("CORVANCE_DATA_DIR").value_or(""));
  if (!set.empty()) return set;
  // For a program in /opt/app/build this gives /opt/app/data.
  return (std::filesystem::path(program_dir()).parent_path() / "data").string();
}

std::string database_env_file() { return (std::filesystem::path(data_dir()) / "database.env").string(); }

// The default files must come first, since they may set CORVANCE_DATA_DIR, which decides where
// database_env_file looks.
void load_install_env_files() {
  load_default_env_file();
  load_env_file(database_env_file());
}

std::string program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Where the /proc link can't be read, the working directory stands in for the program's folder.
  if (ec || exe.empty()) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace corvance::env
