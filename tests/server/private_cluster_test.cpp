// scripts/pg on a busy machine: the port it would take answers nothing but
// can't be bound (a socket bound without listening, as an outgoing
// connection's own port is). It runs a throw-away cluster of its own in a
// scratch folder, never the test cluster, and stops it at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/answer_check.h"
#include "support/scratch_dir.h"
#include "support/taken_port.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

// This checkout's scripts/pg.
std::string pg_script() { return (fs::path(source_dir()) / "scripts" / "pg").string(); }

struct ShellRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs a shell command line; its standard error goes through `err_file`.
ShellRun shell(const std::string& command, const fs::path& err_file) {
  ShellRun r;
  FILE* p = ::popen((command + " 2>'" + err_file.string() + "'").c_str(), "r");
  if (!p) return r;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = file_text(err_file);
  return r;
}

// The port of "postgresql://postgres@127.0.0.1:<port>/postgres\n"; -1 for
// anything else.
int url_port(const std::string& url) {
  const std::string head = "postgresql://postgres@127.0.0.1:", tail = "/postgres\n";
  if (url.rfind(head, 0) != 0 || !url.ends_with(tail)) return -1;
  const std::string digits = url.substr(head.size(), url.size() - head.size() - tail.size());
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(digits);
}

class PrivateClusterScript : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_scratch_dir("pg-script");
    cluster_ = root_ / "pg";
    fs::create_directories(cluster_);
    // ShellRun as root, the cluster's own user must pass through.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override {
    stop();
    fs::remove_all(root_);
  }
  // scripts/pg for the cluster in the scratch folder, with CORVANCE_PG_PORT
  // set to `asked` when given.
  ShellRun pg(const std::string& asked = "") {
    std::string command = "env -u CORVANCE_PG_PORT CORVANCE_PG_DIR='" + cluster_.string() + "'";
    if (!asked.empty()) command += " CORVANCE_PG_PORT=" + asked;
    return shell(command + " '" + pg_script() + "'", root_ / "pg.err");
  }
  void stop() {
    if (!fs::exists(cluster_ / "data" / "postmaster.pid")) return;
    shell(
        "bindir=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)\"; "
        "as=''; [ \"$(id -u)\" -eq 0 ] && as='runuser -u postgres --'; "
        "$as \"$bindir/pg_ctl\" -D '" +
            (cluster_ / "data").string() + "' -m fast -w stop >/dev/null",
        root_ / "stop.err");
  }
  std::string kept_port() {
    std::ifstream in(cluster_ / "port");
    std::string line;
    std::getline(in, line);
    return line;
  }
  bool answers(const std::string& url) {
    std::string u = url.substr(0, url.size() - 1);
    return shell("psql '" + u + "' -XAtqc 'SELECT 40 + 2'", root_ / "psql.err").out == "42\n";
  }

  fs::path root_;
  fs::path cluster_;
};

TEST_F(PrivateClusterScript, APortBoundButNotListeningMovesTheStartToTheNextFreeOne) {
  TakenPort held(TakenPort::kBoundOnly);
  const std::string held_port = std::to_string(held.port);
  // Kept from an earlier start, as a cluster made on an earlier range keeps
  // its port: free to look at, not to bind.
  std::ofstream(cluster_ / "port") << held_port << "\n";

  const ShellRun first = pg();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const int port = url_port(first.out);
  ASSERT_GT(port, 0) << first.out;
  EXPECT_NE(port, held.port);
  EXPECT_LT(port, 32768) << "outgoing connections take their ports from 32768 up";
  EXPECT_EQ(kept_port(), std::to_string(port));
  EXPECT_NE(first.err.find("port " + held_port + " on 127.0.0.1 is taken"), std::string::npos)
      << first.err;
  EXPECT_TRUE(answers(first.out));
  // Running: found, not started again.
  EXPECT_EQ(pg().out, first.out);

  // Started again, it takes the port it keeps.
  stop();
  const ShellRun again = pg();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_TRUE(answers(again.out));

  // A port asked for is that port or nothing: the start stops, saying so,
  // and the kept port stays.
  stop();
  const ShellRun asked = pg(held_port);
  EXPECT_EQ(asked.exit_code, 1) << asked.out;
  EXPECT_EQ(asked.out, "");
  EXPECT_NE(asked.err.find("port " + held_port + " on 127.0.0.1 is taken"), std::string::npos)
      << asked.err;
  EXPECT_NE(asked.err.find("CORVANCE_PG_PORT"), std::string::npos) << asked.err;
  EXPECT_EQ(kept_port(), std::to_string(port));
}

}  // namespace
}  // namespace corvance::testing
