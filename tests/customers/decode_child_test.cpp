// The decode helper's process: what it is given of the server, and what it
// is held to.
#include "integrations/id_scan/decode_child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "integrations/id_scan/pdf417_decode.h"
#include "support/scratch_dir.h"

namespace corvance {
namespace {

using decode_child::End;

decode_child::Limits limits(std::chrono::milliseconds deadline, bool await_seal = false,
                            std::size_t address_space = std::size_t{384} << 20) {
  return {.address_space = address_space,
          .deadline = deadline,
          .max_output = 64 * 1024,
          .await_seal = await_seal};
}

// A shell in the helper's place reports its descriptors, its environment
// and its limits: the socket on 0 and 1, /dev/null on 2 and nothing else,
// no secret of the server's, and the kernel's limits set before its input.
TEST(DecodeChild, TheChildHasItsSocketTheLimitsAndNoSecrets) {
  ::setenv("DATABASE_URL", "postgresql://shop:secret@db/shop", 1);
  const auto r = decode_child::run({"/bin/sh", "-c",
                                    // No pipeline: the shell would hold its pipe
                                    // while ls looks.
                                    "read line; echo \"$line\"; ls /proc/$$/fd; "
                                    "env; ulimit -v; ulimit -c; ulimit -t"},
                                   "picture\n", limits(std::chrono::seconds(10)));
  ::unsetenv("DATABASE_URL");
  ASSERT_EQ(r.end, End::exited) << r.output;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output.rfind("picture\n0\n1\n2\n", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("secret"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("CORVANCE_"), std::string::npos) << r.output;
  // Address space in KiB, core size, CPU seconds.
  EXPECT_NE(r.output.find("\n393216\n0\n11\n"), std::string::npos) << r.output;
}

TEST(DecodeChild, HowAChildEnds) {
  EXPECT_EQ(
      decode_child::run({"/bin/sh", "-c", "sleep 30"}, "", limits(std::chrono::milliseconds(200)))
          .end,
      End::deadline);
  // One that stops reading its input early is no fault of the sender's.
  auto r = decode_child::run({"/bin/sh", "-c", "kill -SEGV $$"}, std::string(8 << 20, 'x'),
                             limits(std::chrono::seconds(10)));
  EXPECT_EQ(r.end, End::signalled);
  EXPECT_EQ(r.code, SIGSEGV);
  r = decode_child::run({"/bin/sh", "-c", "cat >/dev/null; exit 3"}, std::string(1 << 20, 'x'),
                        limits(std::chrono::seconds(10)));
  EXPECT_EQ(r.end, End::exited);
  EXPECT_EQ(r.code, 3);
  // More output than an answer holds ends it.
  EXPECT_EQ(decode_child::run({"/bin/sh", "-c", "yes"}, "", limits(std::chrono::seconds(10))).end,
            End::signalled);
  EXPECT_EQ(decode_child::run({"/no/such/helper"}, "x", limits(std::chrono::seconds(1))).end,
            End::not_started);
}

// A child that must seal itself first is sent nothing until it does: one
// that reads (and would echo) its input at once, says why it can't, writes
// an answer of its own or ends gets no byte of it.
TEST(DecodeChild, NothingIsSentBeforeTheSeal) {
  struct Case {
    std::vector<std::string> argv;
    End end;
    std::string output;
    int code = 0;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "printf +; cat"}, End::exited, "picture"},
      {{"/bin/sh", "-c", "cat"}, End::deadline, "", SIGKILL},
      {{"/bin/sh", "-c", "printf 'Uno filter here'; exit 1"}, End::unsealed, "Uno filter here", 1},
      {{"/bin/sh", "-c", "exit 0"}, End::unsealed, ""},
      {{"/bin/sh", "-c", "printf 'R@ANSI+'; cat"}, End::unsealed, "R@ANSI+", SIGKILL},
      {{DECODE_TRIALS_BIN, "filter-refused"}, End::unsealed, "Useccomp_load: Invalid argument", 1},
  };
  for (const auto& c : cases) {
    // The helper with the address space the server gives it.
    const auto r = decode_child::run(c.argv, "picture",
                                     limits(std::chrono::milliseconds(500), true, pdf417_decode::kDecoderAddressSpace));
    EXPECT_EQ(r.end, c.end) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
    EXPECT_EQ(r.code, c.code) << c.argv.back();
  }
}

// The helper, taken over by its picture (the trials' build, told to),
// tries to read the server's environment, a key of the data folder and to
// reach the network: each first call past its picture ends it with SIGSYS,
// and all it wrote is that call's number.
TEST(DecodeChild, TheHelperCanReachNothingButItsPicture) {
  const auto folder = testing::fresh_scratch_dir("decode-filter");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "doc.key") << "the document key";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);

  struct Case {
    std::vector<std::string> argv;
    long refused;
  };
  const std::vector<Case> cases = {
      {{DECODE_TRIALS_BIN, "environ"}, SYS_openat},
      {{DECODE_TRIALS_BIN, "open", (folder / "doc.key").string()}, SYS_openat},
      {{DECODE_TRIALS_BIN, "connect", std::to_string(ntohs(at.sin_port))}, SYS_socket},
  };
  for (const auto& c : cases) {
    const auto r =
        decode_child::run(c.argv, "picture", limits(std::chrono::seconds(10), true, pdf417_decode::kDecoderAddressSpace));
    EXPECT_EQ(r.end, End::signalled) << c.argv[1];
    EXPECT_EQ(r.code, SIGSYS) << c.argv[1];
    EXPECT_EQ(r.output, "X" + std::to_string(c.refused)) << c.argv[1];
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the helper reached the listener";
  ::close(listener);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvance
