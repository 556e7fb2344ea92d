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

// The byte a child that confines itself writes first, once it is
// confined: its input is sent only after it.
inline constexpr char kSealed = '+';

struct Limits {
  std::size_t address_space = 0;          // RLIMIT_AS, bytes
  std::chrono::milliseconds deadline{0};  // killed when it has not ended by then
  std::size_t max_output = 0;             // killed when it writes more
  // Send no byte of the input until the child has written kSealed (which
  // is not part of its output).
  bool await_seal = false;
};

enum class End {
  exited,       // by itself, with `code`
  signalled,    // by a signal not ours (a crash, its CPU limit, its filter), in `code`
  deadline,     // killed at its deadline
  not_started,  // could not be started or limited (the reason in `output`)
  unsealed,     // ended, or wrote something else, before its seal: sent none of
                // its input (what it wrote in `output`). One still silent at
                // its deadline ends as `deadline`, also sent nothing.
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
