#pragma once
// Child processes of the tunnel-client management: the tunnel client itself
// (a long-lived child whose merged output is read line by line) and the
// short runs of a version query or a signature checker (output captured,
// bounded by a time-out).
//
// Every child gets a process group of its own, so that stopping it also
// ends whatever it started, and is tied to the Hub's lifetime: the kernel
// kills it when the thread that started it goes away (PR_SET_PDEATHSIG), so
// a Hub that dies without a chance to stop it leaves no child behind. The
// threads that start children here wait for them before they end.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvance::hub_proc {

class Child {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with exactly `env`;
  // standard input is /dev/null, standard output and error share one pipe.
  // Throws std::runtime_error with the reason when it can't be started.
  // `bind_note` receives why the lifetime binding failed, when it did.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::string* bind_note = nullptr);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // One line of merged output without its line end; nullopt at the end of
  // the stream. Blocks until a line arrives. One reader at a time. A line
  // longer than kMaxLine is handed on as its first kMaxLine bytes (whole
  // characters), the rest of it dropped.
  std::optional<std::string> read_line();
  static constexpr std::size_t kMaxLine = 64 * 1024;
  // Everything up to the end of the stream, or until `deadline`; at most
  // kMaxOutput bytes of it are kept.
  static constexpr std::size_t kMaxOutput = 1024 * 1024;
  std::string read_all(std::chrono::steady_clock::time_point deadline, bool* timed_out);
  // True once the process has ended (reaped without waiting).
  bool exited();
  // Waits at most `limit` (forever without one); true when it ended.
  bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The exit status, or minus the signal that ended it; 0 while running.
  int exit_code();
  void terminate();  // SIGTERM to the process group
  void kill();       // SIGKILL to the process group

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  bool skipping_ = false;    // dropping the rest of an over-long line
  bool eof_ = false;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

struct RunResult {
  bool started = false;
  bool timed_out = false;
  std::string output;  // standard output then standard error, merged
  std::string error;   // why it could not be started
};

// Runs argv with `env` until it ends or `timeout` passes (the child's group
// is then killed); never throws.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout);

// Identity of a running process, to tell the Hub's own tunnel client from
// another program that later got the same id: the target of
// /proc/<pid>/exe and the start time (field 22 of /proc/<pid>/stat).
struct Identity {
  std::string exe;
  std::string start_time;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> identity_of(pid_t pid);

}  // namespace corvance::hub_proc
