#include "integrations/id_scan/decode_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "core/child_env.h"

namespace corvance::decode_child {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor closed once, whichever way the run ends.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool limit(pid_t pid, __rlimit_resource resource, rlim_t soft, rlim_t hard) {
  const rlimit r{.rlim_cur = soft, .rlim_max = hard};
  return ::prlimit(pid, resource, &r, nullptr) == 0;
}

// The child's wait status; none while it runs (with WNOHANG). A status
// that can't be had reads as neither an exit nor a signal.
std::optional<int> wait_status(pid_t pid, int options) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  return got == pid ? status : -1;
}

Result not_started(const char* what, int err) {
  return Result{.end = End::not_started, .output = std::string(what) + ": " + std::strerror(err)};
}

}  // namespace

Result run(const std::vector<std::string>& argv, std::string_view input, const Limits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  // One socket pair carries both ways: the input is sent without SIGPIPE when
  // the child is gone, and its end shut for writing marks the input's end.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return not_started("socketpair", errno);
  Fd ours{pair[0]}, theirs{pair[1]};

  std::vector<std::string> env = child_env::minimal();
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The server's threads block some signals and ignore SIGPIPE: the child
  // starts with none of that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  theirs.reset();
  if (rc != 0) return not_started("posix_spawn", rc);

  // The limits hold before the first byte is sent: until then the child
  // waits on its input.
  const auto cpu =
      static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(limits.deadline).count() + 1);
  const rlim_t space = limits.address_space;
  if (!limit(pid, RLIMIT_AS, space, space) || !limit(pid, RLIMIT_CPU, cpu, cpu + 1) ||
      !limit(pid, RLIMIT_CORE, 0, 0)) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    wait_status(pid, 0);
    return not_started("prlimit", err);
  }

  Result result;
  std::size_t sent = 0;
  bool input_done = input.empty(), output_done = false, killed = false, overflow = false;
  // Until its seal, the child is given nothing: what it writes instead is
  // its reason, read to its end.
  bool sealed = !limits.await_seal, refused_seal = false;
  if (input_done) ::shutdown(ours.fd, SHUT_WR);
  char buf[16 * 1024];
  while (!output_done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      killed = true;
      break;
    }
    const bool sending = sealed && !input_done;
    pollfd p{.fd = ours.fd, .events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          ::send(ours.fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();  // the child left early
      if (sent == input.size()) {
        input_done = true;
        ::shutdown(ours.fd, SHUT_WR);
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(ours.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
        if (!sealed && !refused_seal) {
          if (result.output[0] == kSealed) {
            sealed = true;
            result.output.erase(0, 1);
          } else {
            refused_seal = true;
          }
        }
        if (result.output.size() > limits.max_output) {
          overflow = true;  // not an answer of ours
          break;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        output_done = true;
      }
    }
  }
  ours.reset();

  // Its output has ended; the process itself ends by its deadline too.
  std::optional<int> ended;
  while (!killed && !overflow && !(ended = wait_status(pid, WNOHANG))) {
    if (Clock::now() >= deadline)
      killed = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (killed || overflow) {
    ::kill(pid, SIGKILL);
    wait_status(pid, 0);
    result.end = refused_seal ? End::unsealed : killed ? End::deadline : End::signalled;
    result.code = SIGKILL;
    return result;
  }
  const int status = *ended;
  if (!sealed) {
    result.end = End::unsealed;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
  }
  if (WIFEXITED(status)) {
    result.end = End::exited;
    result.code = WEXITSTATUS(status);
  } else {
    result.end = End::signalled;
    result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

}  // namespace corvance::decode_child
