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
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routers/eula.h"
#include "core/uuid.h"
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

  // The server process of the session that holds the server's lock, -1
  // when none does.
  static long long hold_pid() {
    db::Session s;
    auto r = s.exec("SELECT l.pid FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
                    "'advisory' AND l.granted AND l.classid = 1131377270 AND l.objid = 1 AND a.application_name = $1 AND "
                    "l.database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                    std::string(db::server_lock::kApplicationName));
    return r.size() == 1 ? r[0][0].int64() : -1;
  }

  fs::path data_ = fresh_scratch_dir("one-server");
};

// A login role of the test's own for a server to run as, with a shop's
// rights on the test database (all but owning it) and, when given, the
// membership `member_of`. Dropped with what was granted to it at the end.
class ShopRole {
 public:
  explicit ShopRole(const std::string& what, const std::string& member_of = "") {
    db::Session s;
    auto r = s.exec("SELECT current_database(), current_setting('port')");
    database_ = r[0][0].str();
    port_ = r[0][1].str();
    // One name per database: tests run side by side on one cluster.
    name_ = "corvance_" + what + "_" + database_.substr(database_.size() - std::min<std::size_t>(database_.size(), 12));
    for (char& c : name_)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    password_ = uuid4();
    run_sql(admin_url(), "DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ + " LOGIN PASSWORD '" + password_ +
                             "'" + (member_of.empty() ? "" : "; GRANT " + member_of + " TO " + name_));
    run_sql(test_database_url(), "GRANT ALL ON SCHEMA public TO " + name_ + "; GRANT ALL ON ALL TABLES IN SCHEMA "
                                 "public TO " + name_ + "; GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + name_ +
                                 "; GRANT CONNECT, TEMPORARY ON DATABASE " + database_ + " TO " + name_);
  }
  ~ShopRole() {
    try {
      // What a server made as this role stays, as the test's own.
      run_sql(test_database_url(), "REASSIGN OWNED BY " + name_ + " TO CURRENT_USER; DROP OWNED BY " + name_);
      run_sql(admin_url(), "DROP ROLE " + name_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  ShopRole(const ShopRole&) = delete;
  ShopRole& operator=(const ShopRole&) = delete;

  // Straight to the database, as this role.
  std::string url() const {
    return "host=127.0.0.1 port=" + port_ + " dbname=" + database_ + " user=" + name_ + " password=" + password_ +
           " sslmode=disable";
  }
  const std::string& name() const { return name_; }

 private:
  std::string database_, port_, name_, password_;
};

// Whether PUBLIC may end sessions on the test database (every form of
// pg_terminate_backend its version has), as a hosted database's
// restricted roles may not.
void allow_ending_sessions(bool allowed) {
  run_sql(test_database_url(),
          std::string("DO $$ DECLARE f regprocedure; BEGIN FOR f IN SELECT oid::regprocedure FROM pg_proc WHERE "
                      "proname = 'pg_terminate_backend' LOOP EXECUTE '") +
              (allowed ? "GRANT" : "REVOKE") + " EXECUTE ON FUNCTION ' || f || '" + (allowed ? " TO" : " FROM") +
              " PUBLIC'; END LOOP; END $$");
}

// Statements run on the test database so far, as its statistics count
// them (each statement outside a transaction block is a transaction).
long long statements_run() {
  db::Session s;
  auto r = s.exec("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()");
  return r[0][0].int64();
}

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
  // Said as it happened: the silence was ended here, not by the database.
  ASSERT_TRUE(server->wait_for("[db] the hold on the database was lost (no answer for 10 s, and the database says it "
                               "is not at work on it) and is taken again\n"))
      << server->out;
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

// The way to the database freezes for the connections open now, and the
// hold's session is ended at the database (its keep-alives, or an
// administrator, ending a session whose client went quiet): the lock went
// with it, and no word of it comes through the frozen way. The server
// finds its session gone and takes the hold again; when another session
// has taken the lock meanwhile, it stops.
TEST_F(OneServer, AHoldEndedAtTheDatabaseBehindAFrozenWayIsLost) {
  outage_test::PgCutProxy proxy(test_database_url());
  const std::string through = proxy.url();
  auto server = start({{"DATABASE_URL", through.c_str()}});
  const int port = server->port_after(kShopPlainHttp);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
  const long long before = hold_pid();
  ASSERT_GT(before, 0);
  const std::string end_hold = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                               std::string(db::server_lock::kApplicationName) + "' AND datname = current_database()";

  proxy.stall_open_links();
  {
    db::Session s;
    s.exec(end_hold);
  }
  // Found by the hold's own probe, or first by a connection of the pool's
  // (the hold then asks about its session at once).
  const std::string why = "the database no longer has its session";
  ASSERT_TRUE(server->wait_for(why + ") and is taken again\n")) << server->out;
  const long long after = hold_pid();
  EXPECT_GT(after, 0) << "held again";
  EXPECT_NE(after, before);

  proxy.stall_open_links();
  {
    // Granted to this session as the hold's goes.
    db::Session s;
    auto taken = s.exec("SELECT pg_advisory_lock(1131377270, 1)::text FROM (" + end_hold + ") t");
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_TRUE(server->wait_for("could not be taken again")) << server->out;
    EXPECT_EQ(server->exit_code(), 1);
    EXPECT_NE(server->out.find("corvance: This server's hold on its database was lost ("), std::string::npos)
        << server->out;
    EXPECT_NE(server->out.find(why + ") and could not be taken again: Another Corvance server already serves this "
                                     "database."),
              std::string::npos)
        << server->out;
    s.exec("SELECT pg_advisory_unlock(1131377270, 1)");
  }
}

// The way to the database freezes for the connections open now, the
// hold's session is ended at the database, and another server takes the
// database at once and serves. A pooled connection found frozen (or ended)
// makes the hold ask about its own session then and there, with nothing
// handed out of the pool meanwhile: this server stops, and none of its
// writes is answered after the other server's first.
TEST_F(OneServer, AfterAFrozenWayNoWriteIsAnsweredPastTheNextServersFirst) {
  using Clock = std::chrono::steady_clock;
  outage_test::PgCutProxy proxy(test_database_url());
  const std::string through = proxy.url();
  auto a = start({{"DATABASE_URL", through.c_str()}});
  const int port_a = a->port_after(kShopPlainHttp);
  httplib::Client ca("127.0.0.1", port_a);
  ASSERT_TRUE(get_when_up(ca, "/api/health")) << a->out;
  const std::string accept = std::string(R"({"version":")") + api::routers::eula::EULA_VERSION + R"(","agreed":true})";
  auto write = [&](httplib::Client& c) {
    auto r = c.Post("/api/eula/accept", accept, "application/json");
    return r ? r->status : 0;
  };
  ASSERT_EQ(write(ca), 200) << a->out;

  proxy.stall_open_links();
  {
    db::Session s;
    s.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
           std::string(db::server_lock::kApplicationName) + "' AND datname = current_database()");
  }
  const fs::path other = fresh_scratch_dir("one-server-next");
  auto b = start({}, &other);
  const int port_b = b->port_after(kShopPlainHttp);
  ASSERT_GT(port_b, 0) << b->out;

  std::mutex m;
  std::optional<Clock::time_point> b_first;
  std::vector<Clock::time_point> a_served;
  std::atomic<bool> a_gone{false};
  // Writes one after another, each as soon as the one before is answered;
  // bounded in time whatever the servers do.
  std::thread to_a([&] {
    httplib::Client c("127.0.0.1", port_a);
    c.set_connection_timeout(2);
    c.set_read_timeout(60);
    int refused = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && refused < 5;) {
      const int status = write(c);
      if (status == 0) {
        ++refused;  // the server is gone, or going
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      refused = 0;
      if (status == 200) {
        std::lock_guard lock(m);
        a_served.push_back(Clock::now());
      }
    }
    a_gone = true;
  });
  std::thread to_b([&] {
    httplib::Client c("127.0.0.1", port_b);
    c.set_read_timeout(60);
    get_when_up(c, "/api/health");
    for (const auto until = Clock::now() + std::chrono::seconds(70); Clock::now() < until && !a_gone;) {
      if (write(c) == 200) {
        std::lock_guard lock(m);
        if (!b_first) b_first = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  to_a.join();
  to_b.join();
  ASSERT_TRUE(b_first) << b->out;
  const auto after_b = std::count_if(a_served.begin(), a_served.end(), [&](Clock::time_point t) { return t > *b_first; });
  EXPECT_EQ(after_b, 0) << a_served.size() << " writes answered by the first server in all\n" << a->out;
  EXPECT_EQ(a->exit_code(), 1);
  EXPECT_NE(a->out.find(") and could not be taken again: Another Corvance server already serves this database"),
            std::string::npos)
      << a->out;
  b->signal(SIGTERM);
  EXPECT_EQ(b->exit_code(), 0) << b->out;
  fs::remove_all(other);
}

// A role that may not end sessions (a hosted database's restricted one)
// loses its hold to a frozen way: its earlier session lives on at the
// database, lock and all, and can't be ended from here. The server says so
// once and looks at the lock once a second until that session ends, then
// holds again.
TEST_F(OneServer, ARoleThatMayNotEndItsEarlierSessionWaitsPaced) {
  ShopRole role("paced");
  allow_ending_sessions(false);
  outage_test::PgCutProxy proxy(role.url());
  const std::string through = proxy.url();
  auto server = start({{"DATABASE_URL", through.c_str()}});
  httplib::Client c("127.0.0.1", server->port_after(kShopPlainHttp));
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
  const long long before = hold_pid();
  ASSERT_GT(before, 0);

  proxy.stall_open_links();
  const std::string refused = "[db] this server's earlier session (server process " + std::to_string(before) +
                              ") could not be ended (permission denied for function pg_terminate_backend); "
                              "waiting for it to end\n";
  ASSERT_TRUE(server->wait_for(refused)) << server->out;
  const long long at_refusal = statements_run();
  // The attempt gives up once the earlier session has held on for a while.
  ASSERT_TRUE(server->wait_for("(attempt 1): the database still holds this server's earlier session (server process " +
                               std::to_string(before) + ")\n"))
      << server->out;
  // About 10 s of looks a second apart, with their questions and this
  // count's own, and a check of the hold for each pooled connection found
  // lost meanwhile: a few dozen (well over a hundred on a loaded machine),
  // where looks without a pause run thousands.
  EXPECT_LT(statements_run() - at_refusal, 250);
  // The next attempt (3 s on) meets the same refusal, and says nothing.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  {
    db::Session s;
    s.exec("SELECT pg_terminate_backend($1::int)", std::to_string(before));
  }
  ASSERT_TRUE(server->wait_for(") and is taken again\n")) << server->out;
  EXPECT_GT(hold_pid(), 0);
  EXPECT_NE(hold_pid(), before);
  const std::size_t first = server->out.find(refused);
  EXPECT_EQ(server->out.find(refused, first + 1), std::string::npos) << "said once" << server->out;
  EXPECT_EQ(server->out.find("could not be taken again"), std::string::npos) << server->out;
  allow_ending_sessions(true);
}

// After a loss, the lock is held by a session of another role, whose
// words (and start) this role can't read, and whose process number is the
// one this server knew its hold by (told by a pooler's stand-in number
// here, as by a number the database reused). It is not proven this
// server's own, so it is another server's: the server stops and never
// ends it, though its role may end other roles' sessions.
TEST_F(OneServer, AHolderNotProvenOwnIsNeverEndedWhateverItsNumber) {
  ShopRole role("signal", "pg_signal_backend");
  ShopRole other("other");
  PGconn* holder = PQconnectdb(other.url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  const int holder_pid = PQbackendPID(holder);
  outage_test::PgCutProxy proxy(role.url());
  proxy.stand_in_pid(db::server_lock::kApplicationName, static_cast<std::uint32_t>(holder_pid));
  const std::string through = proxy.url();
  auto server = start({{"DATABASE_URL", through.c_str()}});
  httplib::Client c("127.0.0.1", server->port_after(kShopPlainHttp));
  ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
  const long long hold = hold_pid();
  ASSERT_GT(hold, 0);

  // The other session waits for the lock and is granted it as the hold's
  // session is ended.
  ASSERT_EQ(PQsendQuery(holder, "SELECT pg_advisory_lock(1131377270, 1)"), 1);
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    db::Session s;
    waiting = !s.exec("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND pid = $1::int",
                      std::to_string(holder_pid))
                   .empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting);
  {
    db::Session s;
    s.exec("SELECT pg_terminate_backend($1::int)", std::to_string(hold));
  }
  ASSERT_TRUE(server->wait_for("could not be taken again")) << server->out;
  EXPECT_EQ(server->exit_code(), 1);
  EXPECT_NE(server->out.find(") and could not be taken again: Another Corvance server already serves this database. "
                             "Stop it first"),
            std::string::npos)
      << server->out;
  PGresult* granted = PQgetResult(holder);
  EXPECT_EQ(PQresultStatus(granted), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(granted);
  while (PGresult* r = PQgetResult(holder)) PQclear(r);
  EXPECT_EQ(PQstatus(holder), CONNECTION_OK) << "never ended";
  PGresult* still = PQexec(holder, "SELECT 1");
  EXPECT_EQ(PQresultStatus(still), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(still);
  PQfinish(holder);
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
