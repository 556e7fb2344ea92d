#include "core/folder_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvance::folder_guard {

namespace fs = std::filesystem;

namespace {

struct Held {
  fs::path dir;
  int fd;
};

std::mutex mu;
std::vector<Held> held;  // open for the life of the process: the hold ends with it

fs::path same_folder(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  return ec ? fs::path(dir) : p;
}

void write_content(int fd, const std::string& address) {
  const std::string text = std::to_string(::getpid()) + "\n" + address + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  // What it says is for messages only: a short write costs nothing else.
  if (::pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

std::string read_content(int fd) {
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The process that holds the flock on `fd`'s file, from /proc/locks; none
// when it can't be told. The file's own first line may still be a gone
// holder's: the next one rewrites it only after its flock.
std::optional<long long> live_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  char dev[32];
  std::snprintf(dev, sizeof dev, "%02x:%02x:", major(st.st_dev), minor(st.st_dev));
  const std::string where = dev + std::to_string(st.st_ino);
  std::ifstream in("/proc/locks");
  std::string line;
  for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after the number.
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, file;
    if (!(words >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    if (file != where) continue;
    long long p = 0;
    for (char c : pid) {
      if (c < '0' || c > '9' || p > 1000000000) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    return p > 0 ? std::optional<long long>(p) : std::nullopt;
  }
  return std::nullopt;
}

// The process id and what it serves, as a holder wrote them; none until
// both lines are there.
std::optional<std::pair<long long, std::string>> holder_lines(const std::string& text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos || nl == 0 || nl > 12) return std::nullopt;
  long long pid = 0;
  for (std::size_t i = 0; i < nl; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    pid = pid * 10 + (text[i] - '0');
  }
  std::string address = text.substr(nl + 1);
  const std::size_t end = address.find('\n');
  if (end == std::string::npos) return std::nullopt;
  address.resize(end);
  return std::make_pair(pid, address);
}

// "(process 1234, serving HTTPS on 0.0.0.0:8443)", from what the holder
// wrote, once the file names the process that holds the lock; it writes
// right after it takes the hold, so a file that still holds a gone
// holder's words (or none) is given a moment. Then only the holder's
// process id, when /proc/locks tells it, or nothing: never a gone
// server's words.
std::string holder_words(int fd) {
  const std::optional<long long> live = live_holder(fd);
  for (int i = 0; i < 40; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const auto lines = holder_lines(read_content(fd));
    if (!lines) continue;
    const auto& [pid, said] = *lines;
    const bool is_holder = live ? pid == *live : ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    if (!is_holder) continue;
    const std::string address = said.empty() || said == "starting" ? "still starting" : said;
    return " (process " + std::to_string(pid) + ", " + address + ")";
  }
  return live ? " (process " + std::to_string(*live) + ")" : "";
}

}  // namespace

void hold(const std::string& dir, const std::string& server, const std::string& dir_setting) {
  std::lock_guard<std::mutex> lock(mu);
  const fs::path folder = same_folder(dir);
  for (const Held& h : held)
    if (h.dir == folder) return;
  const std::string path = (fs::path(dir) / kLockFile).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("Could not open the lock file " + path + ": " + std::strerror(errno) +
                             ". Set " + dir_setting + " to a folder the server may write.");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string who = err == EWOULDBLOCK ? holder_words(fd) : "";
    ::close(fd);
    if (err != EWOULDBLOCK)
      throw std::runtime_error("Could not lock " + path + ": " + std::strerror(err) + ".");
    throw std::runtime_error("Another " + server + " is already running on the data folder " + dir + who +
                             ". Stop it first, or give this one a data folder of its own (" + dir_setting + ").");
  }
  write_content(fd, "starting");
  held.push_back({folder, fd});
}

void tell_address(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu);
  for (const Held& h : held) write_content(h.fd, address);
}

void keep_out_of_git(const std::string& dir) {
  const std::string path = (fs::path(dir) / ".gitignore").string();
  // O_EXCL: a file that is there, the user's own or ours, is never touched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static constexpr char kAll[] = "*\n";
  if (::write(fd, kAll, sizeof kAll - 1) < 0) {
    // Not worth stopping a start for; the next start tries again.
    ::close(fd);
    ::unlink(path.c_str());
    return;
  }
  ::close(fd);
}

}  // namespace corvance::folder_guard
