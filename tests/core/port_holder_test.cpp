// Who holds a port a listener can't open: the process whose listener
// keeps that address from being bound, never one listening on the same
// number at an address that doesn't meet it.
#include "core/port_holder.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace corvance {
namespace {

// A listening socket on `host`:`port` (0: any), or -1.
int listen_on(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A child process listening on 127.0.0.1 at a port of its own choosing,
// until it is destroyed. It is forked after `shared` was opened, so it
// holds that socket too, as a server started by its holder would.
struct Child {
  pid_t pid = -1;
  int port = 0;
  int hold = -1;  // closed: the child ends

  Child() {
    int report[2], wait[2];
    if (::pipe(report) != 0 || ::pipe(wait) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(wait[1]);
      const int fd = listen_on("127.0.0.1", 0);
      const int p = fd < 0 ? -1 : port_of(fd);
      if (::write(report[1], &p, sizeof p) != sizeof p) ::_exit(1);
      char c;
      while (::read(wait[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(wait[0]);
    hold = wait[1];
    if (::read(report[0], &port, sizeof port) != sizeof port) port = -1;
    ::close(report[0]);
  }
  ~Child() {
    ::close(hold);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

TEST(PortHolder, NamesTheProcessWhoseListenerMeetsTheAddress) {
  const int shared = listen_on("127.0.0.4", 0);
  ASSERT_GE(shared, 0);
  const int shared_port = port_of(shared);
  Child child;
  ASSERT_GT(child.port, 0);
  // The same number on another loopback address, held here.
  const int mine = listen_on("127.0.0.2", child.port);
  ASSERT_GE(mine, 0) << "127.0.0.2:" << child.port << " is taken";

  const std::string self = "process " + std::to_string(::getpid()) + " (test_core)";
  const std::string other = "process " + std::to_string(child.pid) + " (test_core)";
  struct Case {
    const char* host;
    int port;
    std::optional<std::string> holder;
  };
  const Case cases[] = {
      {"127.0.0.1", child.port, other},
      {"127.0.0.2", child.port, self},
      {"127.0.0.3", child.port, std::nullopt},
      {"::1", child.port, std::nullopt},
      // Held by both: the one that isn't asking is named.
      {"127.0.0.4", shared_port, other},
  };
  for (const auto& c : cases) EXPECT_EQ(port_holder::listener_of(c.host, c.port), c.holder) << c.host;
  const auto any = port_holder::listener_of("0.0.0.0", child.port);
  EXPECT_TRUE(any == self || any == other) << any.value_or("none");

  EXPECT_EQ(port_holder::refusal("HTTPS", "127.0.0.1", child.port, "HTTPS_PORT", "could not listen"),
            "Can't open port " + std::to_string(child.port) + " for HTTPS: " + other +
                " is already using it. Stop it, or set HTTPS_PORT to a free port.");
  ::close(mine);
  ::close(shared);
}

}  // namespace
}  // namespace corvance
