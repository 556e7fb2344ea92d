#pragma once
// TCP ports on 127.0.0.1 held by the test itself: one taken (listening, or
// only bound, so that a connection to it is refused), or one served by
// hand. A test never names a port it doesn't hold: under ctest -j a number
// picked as free and handed over may be given to another test's server
// meanwhile. Servers a test starts listen on port 0 and say the port they
// got (support/server_process.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvance::testing {

// A socket on a free loopback port; keeps the port taken while it lives.
// Not handed down to the processes the test starts.
struct TakenPort {
  static constexpr int kBoundOnly = -1;

  // Listens with `backlog`, or with kBoundOnly only binds: nobody listens
  // there, and nobody else can until it is released.
  explicit TakenPort(int backlog = 1) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

}  // namespace corvance::testing
