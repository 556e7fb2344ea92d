#include "hub/cloudflared_proc.h"

#include "core/unicode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvance::hub_proc {

namespace {

// What the child reports through its close-on-exec status pipe before exec:
// a tag and an errno. End of file without a report means exec succeeded.
struct Report {
  char tag;  // 'B': binding failed (the child goes on); 'E': exec failed
  int err;
};

void write_report(int fd, char tag, int err) {
  Report r{tag, err};
  ssize_t n = ::write(fd, &r, sizeof r);
  (void)n;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::string* bind_note) {
  if (argv.empty()) throw std::runtime_error("nothing to run");
  // Everything exec needs is built before fork: the child may only make
  // async-signal-safe calls.
  std::vector<std::string> args = argv, envs = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path_var = e.substr(5);
  std::vector<std::string> candidates;
  if (argv[0].find('/') != std::string::npos) {
    candidates.push_back(argv[0]);
  } else {
    std::stringstream ss(path_var);
    for (std::string dir; std::getline(ss, dir, ':');)
      if (!dir.empty()) candidates.push_back(dir + "/" + argv[0]);
  }

  int out[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(err));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], status[0], status[1]}) ::close(fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) write_report(status[1], 'B', errno);
    // The parent may have gone between fork and prctl.
    if (::getppid() != parent) ::_exit(127);
    // A blocked mask and ignored signals survive exec: the client must see
    // the terminate request.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int err = ENOENT;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), cargv.data(), cenv.data());
      if (errno != ENOENT) err = errno;
    }
    write_report(status[1], 'E', err);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(status[1]);
  pid_ = pid;
  out_fd_ = out[0];
  Report r{};
  int exec_err = 0;
  while (true) {
    ssize_t n = ::read(status[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == 'B' && bind_note) *bind_note = std::to_string(r.err);
    if (r.tag == 'E') exec_err = r.err;
  }
  ::close(status[0]);
  if (exec_err) {
    wait();
    ::close(out_fd_);
    out_fd_ = -1;
    throw std::runtime_error("could not run " + argv[0] + ": " + std::strerror(exec_err));
  }
}

Child::~Child() {
  if (!exited()) {
    kill();
    wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Child::read_line() {
  while (true) {
    // Only the bytes that arrived since the last look are searched, so a
    // long line costs its length once, not once per read.
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (skipping_) {
        // The end of a line that was handed on cut.
        skipping_ = false;
        continue;
      }
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() >= kMaxLine) {
      // A line longer than any the client writes: its start is handed on,
      // the rest up to its end is dropped as it arrives.
      const bool first_piece = !skipping_;
      std::string line = first_piece ? unicode::cut(buffer_, kMaxLine) : std::string();
      buffer_.clear();
      scanned_ = 0;
      skipping_ = true;
      if (first_piece) return line;
      continue;
    }
    if (eof_) {
      if (buffer_.empty() || skipping_) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      scanned_ = 0;
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) eof_ = true;
    else buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Child::read_all(std::chrono::steady_clock::time_point deadline, bool* timed_out) {
  *timed_out = false;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *timed_out = true;
      break;
    }
    pollfd p{out_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) eof_ = true;
    // Past the cap the output is read and dropped, so the child never
    // blocks on a full pipe and our memory stays bounded.
    else if (buffer_.size() < kMaxOutput)
      buffer_.append(buf, std::min(static_cast<std::size_t>(n), kMaxOutput - buffer_.size()));
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

bool Child::exited() {
  std::lock_guard<std::mutex> g(mu_);
  if (reaped_) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = r == pid_ ? st : 0;
  }
  return reaped_;
}

bool Child::wait(std::optional<std::chrono::milliseconds> limit) {
  auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  // Polled rather than blocked in waitpid, so that any thread may ask at any
  // time and the id is never reused before this object has reaped it.
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Child::exit_code() {
  if (!exited()) return 0;
  std::lock_guard<std::mutex> g(mu_);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return 0;
}

void Child::terminate() {
  std::lock_guard<std::mutex> g(mu_);
  if (!reaped_) ::kill(-pid_, SIGTERM);
}

void Child::kill() {
  std::lock_guard<std::mutex> g(mu_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout) {
  RunResult result;
  try {
    Child child(argv, env);
    result.started = true;
    result.output = child.read_all(std::chrono::steady_clock::now() + timeout, &result.timed_out);
    if (result.timed_out) child.kill();
    child.wait();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

std::optional<Identity> identity_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  Identity id;
  id.exe.assign(buf, static_cast<std::size_t>(n));
  std::ifstream in(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may hold blanks and brackets: fields are
  // counted from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) id.start_time = field;
  if (id.start_time.empty()) return std::nullopt;
  return id;
}

}  // namespace corvance::hub_proc
