// The decode helper's process: what it is given of the server, and what it
// is held to.
#include "integrations/id_scan/decode_child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace corvance {
namespace {

using decode_child::End;

decode_child::Limits limits(std::chrono::milliseconds deadline) {
  return {.address_space = std::size_t{384} << 20, .deadline = deadline, .max_output = 64 * 1024};
}

// A shell in the helper's place reports its descriptors, its environment
// and its limits: the socket on 0 and 1, /dev/null on 2 and nothing else,
// no secret of the server's, and the kernel's limits set before its input.
TEST(DecodeChild, TheChildHasItsSocketTheLimitsAndNoSecrets) {
  ::setenv("DATABASE_URL", "postgresql://shop:secret@db/shop", 1);
  const auto r = decode_child::run({"/bin/sh", "-c",
                                    "read line; echo \"$line\"; ls /proc/$$/fd | tr '\\n' ' '; "
                                    "echo; env; ulimit -v; ulimit -c; ulimit -t"},
                                   "picture\n", limits(std::chrono::seconds(10)));
  ::unsetenv("DATABASE_URL");
  ASSERT_EQ(r.end, End::exited) << r.output;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output.rfind("picture\n0 1 2 \n", 0), 0u) << r.output;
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

}  // namespace
}  // namespace corvance
