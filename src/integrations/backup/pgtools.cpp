#include "integrations/backup/pgtools.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/env.h"

namespace corvance::pgtools {

namespace fs = std::filesystem;

namespace {

// Windows builds ship "pg_dump.exe"; on this platform the program has no
// suffix. Both spellings are tried, the packaged one first.
std::vector<std::string> file_names(const std::string& name) { return {name + ".exe", name}; }

std::optional<std::string> in_folder(const fs::path& folder, const std::string& name) {
  for (const auto& file : file_names(name)) {
    fs::path p = folder / file;
    if (fs::is_regular_file(p)) return p.string();  // a file-system error reaches the caller
  }
  return std::nullopt;
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    fs::path dir(all.substr(start, end - start));
    fs::path p = (dir.empty() ? fs::current_path() : dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The packaged folders, most specific first: beside the executable, beside
// its parent, then the build layout under the install root.
std::vector<fs::path> packaged_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) {
    fs::path e = exe.parent_path();
    out.push_back(e / "pgsql" / "bin");
    out.push_back(e.parent_path() / "pgsql" / "bin");
  }
  try {
    out.push_back(fs::path(env::program_dir()) / "build" / "dist" / "bundle" / "pgsql" / "bin");
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

std::string pg_tool(const std::string& name) {
  const char* bin = std::getenv("PG_BIN");
  if (bin && *bin)
    if (auto hit = in_folder(bin, name)) return *hit;
  if (auto hit = on_path(name)) return *hit;
  for (const auto& folder : packaged_folders()) {
    try {
      if (auto hit = in_folder(folder, name)) return *hit;
    } catch (const std::exception&) {
      // an unreadable candidate: try the next
    }
  }
  return name;
}

}  // namespace corvance::pgtools
