#pragma once
// TCP ports on 127.0.0.1 for tests that need one taken, one free, or one
// served by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace corvance::testing {

// A socket on a free loopback port; keeps the port taken while it lives.
struct TakenPort {
  static constexpr int kBoundOnly = -1;

  // Listens with `backlog`, or with kBoundOnly only binds.
  explicit TakenPort(int backlog = 1) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (backlog != kBoundOnly) ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { release(); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fd = -1;
  int port = 0;
};

// A loopback port nobody listens on (free when this returns). It lies
// outside the range the system hands out for outgoing connections, so no
// connection another test makes meanwhile can take it before the caller
// listens on it; drawn at random, so parallel tests rarely draw the same.
inline int free_port() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  // Below the range when there is room there, else above it.
  int from = 20000, to = low - 1;
  if (to - from < 1000) from = high + 1, to = 65535;
  if (to - from >= 1000) {
    thread_local std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(from, to);
    for (int tries = 0; tries < 50; ++tries) {
      const int port = pick(draw);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (free) return port;
    }
  }
  return TakenPort(TakenPort::kBoundOnly).port;
}

}  // namespace corvance::testing
