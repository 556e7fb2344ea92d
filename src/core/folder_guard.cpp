#include "core/folder_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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

// "(process 1234, serving HTTPS on 0.0.0.0:8443)", from what the holder
// wrote; it writes right after it takes the hold, so an empty file is
// given a moment.
std::string holder_words(int fd) {
  std::string text = read_content(fd);
  for (int i = 0; i < 20 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    text = read_content(fd);
  }
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos || nl == 0) return "";
  std::string pid = text.substr(0, nl);
  std::string address = text.substr(nl + 1);
  if (const std::size_t end = address.find('\n'); end != std::string::npos) address.resize(end);
  if (address.empty() || address == "starting") address = "still starting";
  return " (process " + pid + ", " + address + ")";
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
