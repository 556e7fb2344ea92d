// One data folder and one database, one server: a second start on a
// folder or a database that a running server holds stops at once, naming
// it, and an HTTPS port that can't be opened stops the start instead of
// serving plain HTTP. Run as real processes, as an owner would start them
// twice.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/server_lock.h"
#include "db/session.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/restore.h"
#include "outages/pg_cut_proxy.h"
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

  // The shop server on the test's data folder (or `dir`), plain HTTP on any
  // free port unless `more` says otherwise.
  std::unique_ptr<Process> start(const std::map<std::string, const char*>& more = {},
                                 const fs::path* dir = nullptr) {
    const std::string folder = (dir ? *dir : data_).string();
    auto vars = data_folder_env(folder.c_str(), test_database_url().c_str());
    for (const auto& [k, v] : more) vars[k] = v;
    return std::make_unique<Process>(std::vector<std::string>{}, vars);
  }
  static bool answers(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    return static_cast<bool>(c.Get("/api/health"));
  }

  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string host() {
    char h[256] = {};
    ::gethostname(h, sizeof h - 1);
    return h;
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
  // The shop PC shows the start of the CA fingerprint that devices are
  // asked to compare.
  auto info = secure.Get("/api/tls/info");
  ASSERT_TRUE(info);
  const std::string ca = nlohmann::json::parse(info->body).at("ca_sha256");
  ASSERT_EQ(ca.size(), 64u);
  EXPECT_TRUE(server->wait_for("\n[tls] CA sha256 " + ca.substr(0, 16) + "... (devices compare it on the trust page)\n"))
      << server->out;
  httplib::Client plain("127.0.0.1", trust);
  auto moved = get_when_up(plain, "/stores");
  ASSERT_TRUE(moved) << server->out;
  EXPECT_EQ(moved->get_header_value("Location"), "https://127.0.0.1:" + std::to_string(https) + "/stores");
}

// Another data folder, the same database: the second stops before it makes
// a key or touches the schema, naming the first; a restore, which is no
// server, goes ahead beside the hold and leaves it held.
TEST_F(OneServer, ASecondServerOnTheDatabaseStopsNamingTheFirst) {
  auto first = start();
  const int first_port = first->port_after(kShopPlainHttp);
  httplib::Client c("127.0.0.1", first_port);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << first->out;

  const fs::path other = fresh_scratch_dir("one-server-other");
  const std::string refusal = "corvance: Another Corvance server already serves this database (host " + host() +
                              ", process " + std::to_string(first->pid()) + ", data folder " + data_.string() +
                              "). Stop it first, or point this one at a database of its own (DATABASE_URL).\n";
  auto second = start({}, &other);
  EXPECT_EQ(second->exit_code(), 1);
  EXPECT_EQ(second->out, refusal) << "nothing served, nothing else said";
  EXPECT_EQ(names_in(other), (std::vector<std::string>{".gitignore", "server.lock"})) << "no key, no folder made";

  const fs::path backups = other / "backups";
  backup_engine::set_backup_dir(backups.string());
  const auto backup = backup_engine::create_backup();
  const auto restored = restore::restore_backup(backup.filename, true);
  backup_engine::set_backup_dir(std::nullopt);
  EXPECT_EQ(restored["restored"], true) << restored.dump();
  EXPECT_TRUE(answers(first_port));
  auto third = start({}, &other);
  EXPECT_EQ(third->exit_code(), 1);
  EXPECT_EQ(third->out, refusal) << "still held after the restore";
  fs::remove_all(other);
}

// A hold whose session ends is taken again and the server serves on; one
// that another session takes meanwhile stops the server with a sentence,
// and the database is free for the next start once that one lets go.
TEST_F(OneServer, ALostHoldIsTakenAgainOrStopsTheServer) {
  auto server = start();
  const int port = server->port_after(kShopPlainHttp);
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
  const std::string hold_session =
      "SELECT pid FROM pg_stat_activity WHERE application_name = '" + std::string(db::server_lock::kApplicationName) +
      "' AND datname = current_database()";
  {
    db::Session s;
    auto ended = s.exec("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM (" + hold_session + ") h");
    ASSERT_EQ(ended[0][0].int64(), 1);
  }
  ASSERT_TRUE(server->wait_for("[db] the hold on the database was lost (")) << server->out;
  ASSERT_TRUE(server->wait_for(") and is taken again\n")) << server->out;
  EXPECT_TRUE(answers(port)) << server->out;

  {
    // Ended, and taken by this session before the server can take it again
    // (a waiting lock is granted as the old session lets go).
    db::Session s;
    auto taken = s.exec("SELECT pg_advisory_lock(1131377270, 1)::text FROM (SELECT pg_terminate_backend(pid) FROM (" +
                        hold_session + ") h) t");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(server->exit_code(), 1);
    EXPECT_NE(server->out.find("corvance: This server's hold on its database was lost ("), std::string::npos)
        << server->out;
    EXPECT_NE(server->out.find(") and could not be taken again: Another Corvance server already serves this "
                               "database. Stop it first, or point this one at a database of its own (DATABASE_URL). "
                               "This one stops, so that two servers never write to one database.\n"),
              std::string::npos)
        << server->out;
    s.exec("SELECT pg_advisory_unlock(1131377270, 1)");
  }

  auto next = start();
  httplib::Client again("127.0.0.1", next->port_after(kShopPlainHttp));
  EXPECT_TRUE(get_when_up(again, "/api/health")) << next->out;
}

// The connections open now freeze (a stalled path, a database too busy
// to answer) while new ones pass: the hold's old session lives on at the
// database, lock and all, and is this server's own, never another server.
// It is ended and the hold taken again, said once; the server serves on.
TEST_F(OneServer, AFrozenHoldIsThisServersOwnAndIsTakenAgain) {
  outage_test::PgCutProxy proxy(test_database_url());
  const std::string through = proxy.url();
  auto server = start({{"DATABASE_URL", through.c_str()}});
  const int port = server->port_after(kShopPlainHttp);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
  const std::string hold_session =
      "SELECT pid FROM pg_stat_activity WHERE application_name = '" + std::string(db::server_lock::kApplicationName) +
      "' AND datname = current_database()";
  auto held_by = [&] {
    db::Session s;
    auto r = s.exec("SELECT l.pid FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND "
                    "l.classid = 1131377270 AND l.objid = 1 AND l.pid IN (" + hold_session + ")");
    return r.size() == 1 ? r[0][0].int64() : -1;
  };
  const long long before = held_by();
  ASSERT_GT(before, 0);

  proxy.stall_open_links();
  ASSERT_TRUE(server->wait_for(") and is taken again\n")) << server->out;
  const long long after = held_by();
  EXPECT_GT(after, 0) << "held again";
  EXPECT_NE(after, before) << "on a session of its own";
  // A request that meets a pooled connection frozen too is answered 503
  // once that connection is dropped; the next ones are served.
  int status = 0;
  for (int i = 0; i < 5 && status != 200; ++i)
    if (auto health = c.Get("/api/health")) status = health->status;
  EXPECT_EQ(status, 200) << server->out;
  const std::string lost = "[db] the hold on the database was lost (";
  const std::size_t first = server->out.find(lost);
  EXPECT_EQ(server->out.find(lost, first + 1), std::string::npos) << "said once" << server->out;
  EXPECT_EQ(server->out.find("could not be taken again"), std::string::npos) << server->out;
  {
    db::Session s;
    auto gone = s.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(before));
    EXPECT_EQ(gone[0][0].int64(), 0) << "the old session was ended";
  }
}

// A start whose database is not up yet waits for it on one wait, saying so
// as the migration does, and serves once it answers.
TEST_F(OneServer, AStartWaitsForItsDatabaseSayingSoOnce) {
  outage_test::PgCutProxy proxy(test_database_url(), false);
  const std::string through = proxy.url();
  auto server = start({{"DATABASE_URL", through.c_str()}});
  const std::string line = "[migrate] DB not ready (attempt 1/20): Could not connect to the database: connection to "
                           "server at \"127.0.0.1\", port " + std::to_string(proxy.port()) +
                           " failed: Connection refused\n";
  ASSERT_TRUE(server->wait_for(line)) << server->out;
  proxy.listen();
  httplib::Client c("127.0.0.1", server->port_after(kShopPlainHttp));
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
  const std::size_t said = server->out.find("not ready");
  EXPECT_EQ(server->out.find("not ready", said + 1), std::string::npos)
      << "one wait, one line a failed attempt" << server->out;
}

// Starts racing for a folder whose lock file still holds a gone server's
// words: the losers name the winner, or no process, never the gone one.
TEST_F(OneServer, RacingStartsAfterAGoneHolderNeverNameIt) {
  pid_t gone = 0;
  char* no_args[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(posix_spawn(&gone, "/bin/true", nullptr, nullptr, no_args, environ), 0);
  ::waitpid(gone, nullptr, 0);
  std::ofstream(data_ / "server.lock") << gone << "\nserving plain HTTP on 0.0.0.0:28020\n";

  std::vector<std::unique_ptr<Process>> starts;
  for (int i = 0; i < 8; ++i) starts.push_back(start());
  // The one that serves says its port; the others end without it.
  int winner = -1;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int port = starts[i]->port_after(kShopPlainHttp);
    if (port <= 0) continue;
    EXPECT_EQ(winner, -1) << "two starts served";
    winner = static_cast<int>(i);
    EXPECT_TRUE(answers(port));
  }
  ASSERT_GE(winner, 0) << "no start served";
  const std::string gone_words = "process " + std::to_string(gone) + ",";
  const std::string named_winner = "(process " + std::to_string(starts[winner]->pid());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (static_cast<int>(i) == winner) continue;
    EXPECT_EQ(starts[i]->exit_code(), 1);
    const std::string& out = starts[i]->out;
    EXPECT_EQ(out.rfind("corvance: Another Corvance server is already running on the data folder " + data_.string(), 0),
              0u)
        << out;
    EXPECT_EQ(out.find(gone_words), std::string::npos) << out;
    if (out.find("(process ") != std::string::npos) {
      EXPECT_NE(out.find(named_winner), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace corvance::testing
