#pragma once
// A short-lived child process that reads its input and writes a short
// answer, under limits the kernel enforces: set before it is given a byte,
// and a kill at its deadline.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::decode_child {

struct Limits {
  std::size_t address_space = 0;          // RLIMIT_AS, bytes
  std::chrono::milliseconds deadline{0};  // killed when it has not ended by then
  std::size_t max_output = 0;             // killed when it writes more
};

enum class End {
  exited,       // by itself, with `code`
  signalled,    // by a signal not ours (a crash, its CPU limit), in `code`
  deadline,     // killed at its deadline
  not_started,  // could not be started or limited (the reason in `output`)
};
struct Result {
  End end = End::not_started;
  int code = 0;
  std::string output;
};

// Runs argv[0] (a path) with the input on its standard input and its
// standard output read back, standard error to /dev/null, no other
// descriptor open, the environment of child_env::minimal(), no core dump,
// its CPU time held to the deadline's seconds and one more.
Result run(const std::vector<std::string>& argv, std::string_view input, const Limits& limits);

}  // namespace corvance::decode_child
