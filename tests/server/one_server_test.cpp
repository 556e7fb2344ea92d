// One data folder, one server: a second start on a folder that a running
// server holds stops at once, naming it, and an HTTPS port that can't be
// opened stops the start instead of serving plain HTTP. Run as real
// processes, as an owner would start them twice.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/session.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/taken_port.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

class OneServer : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (!IsSkipped()) db::pool::configure(test_database_url());
  }
  void TearDown() override { fs::remove_all(data_); }

  // The shop server on plain HTTP at `port`, on the test's data folder.
  std::unique_ptr<Process> start(int port, const std::map<std::string, const char*>& more = {}) {
    const std::string text = std::to_string(port);
    auto vars = data_folder_env(data_.c_str(), test_database_url().c_str(), text.c_str());
    for (const auto& [k, v] : more) vars[k] = v;
    return std::make_unique<Process>(std::vector<std::string>{}, vars);
  }
  static bool answers(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    return static_cast<bool>(c.Get("/api/health"));
  }

  fs::path data_ = fresh_scratch_dir("one-server");
};

TEST_F(OneServer, ASecondStartOnTheDataFolderStopsNamingTheRunningServer) {
  const int first_port = free_port();
  auto first = start(first_port);
  httplib::Client c("127.0.0.1", first_port);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << first->out;
  // Never in a commit, whatever folder holds it.
  EXPECT_EQ(file_text(data_ / ".gitignore"), "*\n");

  const int second_port = free_port();
  auto second = start(second_port);
  EXPECT_EQ(second->exit_code(), 1);
  // Nothing else ran: no data folder line, no migration, no port.
  EXPECT_EQ(second->out, "corvance: Another Corvance server is already running on the data folder " + data_.string() +
                            " (process " + std::to_string(first->pid()) + ", serving plain HTTP on 0.0.0.0:" +
                            std::to_string(first_port) +
                            "). Stop it first, or give this one a data folder of its own (CORVANCE_DATA_DIR).\n");
  EXPECT_FALSE(answers(second_port));
  EXPECT_TRUE(answers(first_port)) << "the first one serves on";

  // The hold ends with the process: the next start goes ahead.
  first->signal(SIGTERM);
  ASSERT_EQ(first->exit_code(), 0) << first->out;
  const int third_port = free_port();
  auto third = start(third_port);
  httplib::Client again("127.0.0.1", third_port);
  EXPECT_TRUE(get_when_up(again, "/api/health")) << third->out;
}

TEST_F(OneServer, AnHttpsPortThatIsTakenStopsTheStartAndNeverServesPlainHttp) {
  TakenPort taken;
  const std::string https = std::to_string(taken.port), trust = std::to_string(free_port());
  const int plain_port = free_port();
  auto server = start(plain_port, {{"TLS_ENABLED", "1"}, {"HTTPS_PORT", https.c_str()},
                                                   {"HTTP_PORT", trust.c_str()}});
  EXPECT_EQ(server->exit_code(), 1);
  EXPECT_NE(server->out.find("corvance: Can't open port " + https + " for HTTPS: process " +
                             std::to_string(::getpid()) + " (test_server) is already using it. Stop it, or set "
                             "HTTPS_PORT to a free port.\n"),
            std::string::npos)
      << server->out;
  EXPECT_EQ(server->out.find("falling back"), std::string::npos) << server->out;
  EXPECT_EQ(server->out.find("[tls] serving HTTPS"), std::string::npos) << "nothing started" << server->out;
  EXPECT_FALSE(answers(plain_port));
}

}  // namespace
}  // namespace corvance::testing
