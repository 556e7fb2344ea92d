#pragma once
// Fakes of the tunnel client and of the signature checker: small shell
// scripts written into a scratch folder, and helpers that wait for what a
// background thread does (bounded, never a timed assertion).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace corvance::testing {

inline std::string write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::string tmp = path.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, path);  // never "text file busy" for a running copy
  return path.string();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls `done` until it holds; gives up after a generous bound so a broken
// build fails instead of hanging.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace corvance::testing
