#pragma once
// The real server executable run as a child process for tests of a role
// (the Hub), with its output captured.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.h"

extern char** environ;

namespace corvance::testing {

// The lines a server prints once a listener is bound, up to its port. A
// test starts its servers on port 0 and reads the port they got here
// (Process::port_after): a port picked beforehand and handed over may be
// taken meanwhile by another test's server.
inline constexpr const char* kShopPlainHttp = "[server] serving plain HTTP on :";
inline constexpr const char* kShopHttps = "[tls] serving HTTPS on :";
inline constexpr const char* kShopTrust = "); http :";
inline constexpr const char* kHubPlainHttp = "[hub] serving plain HTTP on :";
inline constexpr const char* kHubHttps = "[hub] serving HTTPS on :";
inline constexpr const char* kHubRelayOrigin = "[hub] relay origin (store API only) on 127.0.0.1:";
inline constexpr const char* kHubLocalConsole = "[hub] console on this PC: http://localhost:";
inline constexpr const char* kHubTrust = "[hub] other PCs: http://<this-pc>:";

// The shop server's variables for a test of its data folder: plain HTTP on
// `port` ("0": any free one, see kShopPlainHttp), the test database, no
// background work, and every variable that would move a folder or a key
// unset, so the data folder decides them all.
inline std::map<std::string, const char*> data_folder_env(const char* data_dir, const char* database_url,
                                                          const char* port = "0") {
  return {{"CORVANCE_DATA_DIR", data_dir},
          {"DATABASE_URL", database_url},
          {"ENV_FILE", nullptr},
          {"TLS_ENABLED", "0"},
          {"PORT", port},
          {"MDNS_ENABLED", "0"},
          {"BACKUP_AUTO", "0"},
          {"SYNC_LOOP", "0"},
          {"PIN_SALT", nullptr},
          {"DOC_ENCRYPTION_KEY", nullptr},
          {"DOC_KEY_FILE", nullptr},
          {"TLS_DIR", nullptr},
          {"BACKUP_DIR", nullptr},
          {"LEADS_OUTPUT_DIR", nullptr},
          {"SYNC_DIR", nullptr}};
}

// The server executable with the test's environment plus `vars` (a null
// value removes the variable); standard output and error read as one.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, const char*>& vars) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!vars.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : vars)
      if (v) env.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (std::filesystem::path(env::program_dir()) / "corvance").string();
    std::vector<std::string> a{exe};
    a.insert(a.end(), args.begin(), args.end());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // Reads until `needle` shows up (true) or 60 s pass or the output ends.
  bool wait_for(const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find(needle) == std::string::npos)
      if (!read_more(until)) return false;
    return true;
  }
  // The port printed right after `line_start` (one of the k... lines
  // above), once the whole number is out; -1 when the line never comes.
  int port_after(const std::string& line_start) {
    if (!wait_for(line_start)) return -1;
    const std::size_t at = out.find(line_start) + line_start.size();
    // The number is whole once anything but a digit follows it.
    while (out.find_first_not_of("0123456789", at) == std::string::npos)
      if (!read_more()) break;
    const std::size_t end = out.find_first_not_of("0123456789", at);
    const std::string digits = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return digits.empty() || digits.size() > 5 ? -1 : std::stoi(digits);
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  int exit_code() {
    wait_for("\x01never");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out;

 private:
  // Appends what the process wrote next; false once it has ended its
  // output or `until` has passed.
  bool read_more(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                              std::chrono::seconds(60)) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    pollfd pf{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&pf, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// The listener threads bind after their start-up line: try for a while.
template <class Client>
httplib::Result get_when_up(Client& c, const std::string& path) {
  for (int i = 0;; ++i) {
    httplib::Result r = c.Get(path);
    if (r || i == 100) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace corvance::testing
