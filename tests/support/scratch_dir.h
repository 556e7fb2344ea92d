#pragma once
// Scratch folders for tests that write files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvance::testing {

// The path of a scratch folder under the system's temp folder, one per test
// process so parallel runs keep apart. Whatever an earlier run left there is
// removed; the folder itself is not created.
inline std::filesystem::path fresh_scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("corvance-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// A file's whole contents, as bytes; empty when it can't be read.
inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace corvance::testing
