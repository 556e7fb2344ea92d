#include "core/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.h"

namespace corvance::port_holder {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListen = "0A";  // TCP_LISTEN in /proc/net/tcp

// The socket inodes listening on `port`, from /proc/net/tcp and tcp6.
std::vector<std::string> listening_inodes(int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const std::size_t colon = local.rfind(':');
      if (state != kListen || colon == std::string::npos) continue;
      unsigned long p = 0;
      try {
        p = std::stoul(local.substr(colon + 1), nullptr, 16);
      } catch (const std::exception&) {
        continue;
      }
      if (static_cast<int>(p) == port && inode != "0") inodes.push_back(inode);
    }
  }
  return inodes;
}

std::string process_name(const fs::path& proc) {
  std::ifstream in(proc / "comm");
  std::string name;
  std::getline(in, name);
  return text::trim(name);
}

// errno of listening on host:port as the server does (address reuse on),
// or 0 when it can be done now.
int try_listen(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

std::optional<std::string> listener_of(int port) {
  const std::vector<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // Another user's descriptors can't be read: that process stays unnamed.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0) continue;
      for (const std::string& inode : inodes)
        if (target == "socket:[" + inode + "]") {
          const std::string name = process_name(proc.path());
          return "process " + pid + (name.empty() ? "" : " (" + name + ")");
        }
    }
  }
  return std::nullopt;
}

std::string refusal(const std::string& purpose, const std::string& host, int port, const std::string& setting,
                    const std::string& failure) {
  const std::string head = "Can't open port " + std::to_string(port) + " for " + purpose + ": ";
  const int err = try_listen(host, port);
  if (err == EADDRINUSE) {
    const std::optional<std::string> who = listener_of(port);
    return head + (who ? *who : std::string("another program")) + " is already using it. Stop it, or set " +
           setting + " to a free port.";
  }
  if (err != 0)
    return head + std::strerror(err) + ". Set " + setting + " to a port this server may open.";
  return head + failure + ". Set " + setting + " to a free port.";
}

}  // namespace corvance::port_holder
