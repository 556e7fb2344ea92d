#include "core/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace corvance::port_holder {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListen = "0A";  // TCP_LISTEN in /proc/net/tcp

using Address = std::array<unsigned char, 16>;

// An address to bind or one listened on: IPv4 in the first 4 bytes.
struct Endpoint {
  bool v6 = false;
  Address addr{};
};

bool is_wildcard(const Endpoint& e) {
  const std::size_t n = e.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (e.addr[i] != 0) return false;
  return true;
}

// The IPv4 address an IPv4-mapped IPv6 one (::ffff:a.b.c.d) stands for.
std::optional<Endpoint> mapped_v4(const Endpoint& e) {
  if (!e.v6) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (e.addr[i] != 0) return std::nullopt;
  if (e.addr[10] != 0xff || e.addr[11] != 0xff) return std::nullopt;
  Endpoint v4;
  std::copy(e.addr.begin() + 12, e.addr.end(), v4.addr.begin());
  return v4;
}

// Whether a listener on `held` keeps `wanted` from being bound on the same
// port: the same family and address, a wildcard on either side, or an IPv6
// wildcard (dual-stack unless it was made IPv6-only, which /proc doesn't
// tell) or mapped address over an IPv4 one.
bool conflicts(const Endpoint& wanted, const Endpoint& held) {
  if (wanted.v6 == held.v6) return is_wildcard(wanted) || is_wildcard(held) || wanted.addr == held.addr;
  const Endpoint& v6 = wanted.v6 ? wanted : held;
  const Endpoint& v4 = wanted.v6 ? held : wanted;
  if (is_wildcard(v6)) return true;
  const auto inner = mapped_v4(v6);
  return inner && (is_wildcard(v4) || is_wildcard(*inner) || inner->addr == v4.addr);
}

std::optional<Endpoint> parse_host(const std::string& host) {
  Endpoint e;
  if (::inet_pton(AF_INET, host.c_str(), e.addr.data()) == 1) return e;
  e.v6 = true;
  if (::inet_pton(AF_INET6, host.c_str(), e.addr.data()) == 1) return e;
  return std::nullopt;
}

// An address as /proc/net/tcp prints it: 32-bit words of the address in
// the host's byte order, in hex.
std::optional<Endpoint> parse_proc_address(const std::string& hex, bool v6) {
  if (hex.size() != (v6 ? 32u : 8u)) return std::nullopt;
  Endpoint e;
  e.v6 = v6;
  for (std::size_t w = 0; w * 8 < hex.size(); ++w) {
    std::uint32_t word = 0;
    try {
      word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    std::memcpy(e.addr.data() + w * 4, &word, 4);
  }
  return e;
}

// The socket inodes listening on `port` at an address that keeps `host`
// from binding it (any address when `host` is not an address), from
// /proc/net/tcp and tcp6.
std::vector<std::string> listening_inodes(const std::string& host, int port) {
  const std::optional<Endpoint> wanted = parse_host(host);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const bool v6 = std::string_view(table).ends_with('6');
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
      if (static_cast<int>(p) != port || inode == "0") continue;
      if (wanted) {
        const std::optional<Endpoint> held = parse_proc_address(local.substr(0, colon), v6);
        if (held && !conflicts(*wanted, *held)) continue;
      }
      inodes.push_back(inode);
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

std::optional<std::string> listener_of(const std::string& host, int port) {
  const std::vector<std::string> inodes = listening_inodes(host, port);
  if (inodes.empty()) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  std::optional<std::string> own;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // Another user's descriptors can't be read: that process stays unnamed.
    bool holds = false;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0) continue;
      for (const std::string& inode : inodes)
        if (target == "socket:[" + inode + "]") holds = true;
      if (holds) break;
    }
    if (!holds) continue;
    const std::string name = process_name(proc.path());
    std::string who = "process " + pid + (name.empty() ? "" : " (" + name + ")");
    // This process may hold the socket too, handed down by whoever started
    // it: then the other holder is the one to name.
    if (pid != self) return who;
    own = std::move(who);
  }
  return own;
}

std::string refusal(const std::string& purpose, const std::string& host, int port, const std::string& setting,
                    const std::string& failure) {
  const std::string head = "Can't open port " + std::to_string(port) + " for " + purpose + ": ";
  const int err = try_listen(host, port);
  if (err == EADDRINUSE) {
    const std::optional<std::string> who = listener_of(host, port);
    return head + (who ? *who : std::string("another program")) + " is already using it. Stop it, or set " +
           setting + " to a free port.";
  }
  if (err != 0)
    return head + std::strerror(err) + ". Set " + setting + " to a port this server may open.";
  return head + failure + ". Set " + setting + " to a free port.";
}

}  // namespace corvance::port_holder
