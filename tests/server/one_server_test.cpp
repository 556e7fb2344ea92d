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

  // The shop server on the test's data folder, plain HTTP on any free port
  // unless `more` says otherwise.
  std::unique_ptr<Process> start(const std::map<std::string, const char*>& more = {}) {
    auto vars = data_folder_env(data_.c_str(), test_database_url().c_str());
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
  auto first = start();
  const int first_port = first->port_after(kShopPlainHttp);
  httplib::Client c("127.0.0.1", first_port);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << first->out;
  // Never in a commit, whatever folder holds it.
  EXPECT_EQ(file_text(data_ / ".gitignore"), "*\n");

  auto second = start();
  EXPECT_EQ(second->exit_code(), 1);
  // Nothing else ran: no data folder line, no migration, no port.
  EXPECT_EQ(second->out, "corvance: Another Corvance server is already running on the data folder " + data_.string() +
                            " (process " + std::to_string(first->pid()) + ", serving plain HTTP on 0.0.0.0:" +
                            std::to_string(first_port) +
                            "). Stop it first, or give this one a data folder of its own (CORVANCE_DATA_DIR).\n");
  EXPECT_TRUE(answers(first_port)) << "the first one serves on";

  // The hold ends with the process: the next start goes ahead.
  first->signal(SIGTERM);
  ASSERT_EQ(first->exit_code(), 0) << first->out;
  auto third = start();
  httplib::Client again("127.0.0.1", third->port_after(kShopPlainHttp));
  EXPECT_TRUE(get_when_up(again, "/api/health")) << third->out;
}

TEST_F(OneServer, AnHttpsPortThatIsTakenStopsTheStartAndNeverServesPlainHttp) {
  TakenPort taken;
  const std::string https = std::to_string(taken.port);
  auto server = start({{"TLS_ENABLED", "1"}, {"HTTPS_PORT", https.c_str()}, {"HTTP_PORT", "0"}});
  EXPECT_EQ(server->exit_code(), 1);
  EXPECT_NE(server->out.find("corvance: Can't open port " + https + " for HTTPS: process " +
                             std::to_string(::getpid()) + " (test_server) is already using it. Stop it, or set "
                             "HTTPS_PORT to a free port.\n"),
            std::string::npos)
      << server->out;
  EXPECT_EQ(server->out.find("falling back"), std::string::npos) << server->out;
  EXPECT_EQ(server->out.find(kShopHttps), std::string::npos) << "nothing started" << server->out;
  EXPECT_EQ(server->out.find(kShopPlainHttp), std::string::npos) << server->out;
}

// With HTTPS on port 0 too, every listener says the port it got, and that
// port is the one in use: the trust listener's redirects point at HTTPS's.
TEST_F(OneServer, PortZeroServesOnPortsTheServerSays) {
  auto server = start({{"TLS_ENABLED", "1"}, {"HTTPS_PORT", "0"}, {"HTTP_PORT", "0"}});
  const int https = server->port_after(kShopHttps), trust = server->port_after(kShopTrust);
  ASSERT_GT(https, 0) << server->out;
  ASSERT_GT(trust, 0) << server->out;
  EXPECT_NE(https, trust);
  httplib::SSLClient secure("127.0.0.1", https);
  secure.enable_server_certificate_verification(false);
  auto health = get_when_up(secure, "/api/health");
  ASSERT_TRUE(health) << server->out;
  EXPECT_EQ(health->status, 200);
  httplib::Client plain("127.0.0.1", trust);
  auto moved = get_when_up(plain, "/stores");
  ASSERT_TRUE(moved) << server->out;
  EXPECT_EQ(moved->get_header_value("Location"), "https://127.0.0.1:" + std::to_string(https) + "/stores");
}

}  // namespace
}  // namespace corvance::testing
