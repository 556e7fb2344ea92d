#pragma once
// The whole content of a gzip file (a backup), for tests that read one.
#include <zlib.h>

#include <filesystem>
#include <string>

namespace corvance::testing {

inline std::string gunzip_file(const std::filesystem::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  std::string out;
  if (!in) return out;
  char buf[65536];
  int n = 0;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

}  // namespace corvance::testing
