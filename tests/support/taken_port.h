#pragma once
// TCP ports on 127.0.0.1 for tests that need one taken, one free, or one
// served by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback port nobody listens on (free when this returns).
inline int free_port() { return TakenPort(TakenPort::kBoundOnly).port; }

}  // namespace corvance::testing
