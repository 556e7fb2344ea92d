// The Hub role of the real executable: --hub-init and --hub, with and
// without TLS, as an installer and an owner would run them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/env.h"
#include "hub_fixture.h"
#include "support/scratch_dir.h"
#include "support/taken_port.h"

extern char** environ;

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

// The server executable with the test's environment plus `vars` (a null
// value removes the variable); standard output and error read as one.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, const char*>& vars) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!vars.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : vars)
      if (v) env.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (fs::path(env::program_dir()) / "corvance").string();
    std::vector<std::string> a{exe};
    a.insert(a.end(), args.begin(), args.end());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // Reads until `needle` shows up (true) or 60 s pass or the output ends.
  bool wait_for(const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find(needle) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now()).count());
      pollfd pf{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&pf, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int exit_code() {
    wait_for("\x01never");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

class HubRole : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    data_ = fresh_scratch_dir("hub-role").string();
  }
  void TearDown() override { fs::remove_all(data_); }
  std::map<std::string, const char*> vars(std::map<std::string, const char*> more = {}) {
    std::map<std::string, const char*> v{{"HUB_DATABASE_URL", hub_database_url().c_str()},
                                         {"HUB_DATA_DIR", data_.c_str()},
                                         {"HUB_ENV_FILE", nullptr},
                                         {"ENV_FILE", nullptr},
                                         {"HUB_BACKUP_AUTO", "0"},
                                         {"BACKUP_DIR", nullptr}};
    for (auto& [k, val] : more) v[k] = val;
    return v;
  }
  std::string data_;
};

TEST_F(HubRole, InitPreparesKeysAndCertificatesOnce) {
  std::string ca = data_ + "/certs/ca.crt";
  Process first({"--hub-init"}, vars({{"HUB_TLS", "off"}}));
  EXPECT_EQ(first.exit_code(), 0) << first.out;
  EXPECT_EQ(first.out, ca + "\n");
  for (const char* f : {"seal_x25519.pem", "certs/ca.crt", "certs/ca.key", "certs/server.crt", "certs/server.key"})
    EXPECT_TRUE(fs::exists(fs::path(data_) / f)) << f;
  auto key_time = fs::last_write_time(data_ + "/seal_x25519.pem");
  auto ca_time = fs::last_write_time(ca);
  Process second({"--hub-init"}, vars());
  EXPECT_EQ(second.exit_code(), 0) << second.out;
  EXPECT_EQ(second.out, ca + "\n");
  EXPECT_EQ(fs::last_write_time(data_ + "/seal_x25519.pem"), key_time);
  EXPECT_EQ(fs::last_write_time(ca), ca_time);
}

TEST_F(HubRole, InitWithoutADatabaseUrlMakesNothing) {
  Process p({"--hub-init"}, vars({{"HUB_DATABASE_URL", "  "}}));
  EXPECT_EQ(p.exit_code(), 1);
  EXPECT_NE(p.out.find("HUB_DATABASE_URL is not set."), std::string::npos) << p.out;
  EXPECT_FALSE(fs::exists(data_));
}

std::string port_text(int p) { return std::to_string(p); }

// The listener threads bind after their start-up line: try for a while.
template <class Client>
httplib::Result get_when_up(Client& c, const std::string& path) {
  for (int i = 0;; ++i) {
    httplib::Result r = c.Get(path);
    if (r || i == 100) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(HubRole, PlainHttpServesEveryListener) {
  std::string main = port_text(free_port()), local = port_text(free_port()), origin = port_text(free_port());
  Process hub({"--hub"}, vars({{"HUB_TLS", " Off "}, {"HUB_PORT", main.c_str()}, {"HUB_LOCAL_PORT", local.c_str()},
                               {"HUB_RELAY_ORIGIN_PORT", origin.c_str()}}));
  ASSERT_TRUE(hub.wait_for("(HUB_TLS=0 -- dev only)\n")) << hub.out;
  EXPECT_EQ(hub.out, "[hub] relay origin (store API only) on 127.0.0.1:" + origin +
                         "\n[hub] console on this PC: http://localhost:" + local +
                         "\n[hub] serving plain HTTP on :" + main + " (HUB_TLS=0 -- dev only)\n");
  EXPECT_FALSE(fs::exists(data_ + "/certs"));
  EXPECT_TRUE(fs::exists(data_ + "/seal_x25519.pem"));
  struct Want {
    std::string port, service;
    bool headers;
  } wants[] = {{main, "corvance-hub", true}, {local, "corvance-hub", true}, {origin, "corvance-hub-relay", false}};
  for (const auto& w : wants) {
    httplib::Client c("127.0.0.1", std::stoi(w.port));
    httplib::Result r = get_when_up(c, "/api/health");
    ASSERT_TRUE(r) << w.port;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"service\":\"" + w.service + "\""), std::string::npos) << r->body;
    EXPECT_EQ(r->has_header("X-Frame-Options"), w.headers) << w.port;
  }
}

TEST_F(HubRole, TlsServesHttpsAndTheTrustListener) {
  std::string main = port_text(free_port()), local = port_text(free_port()), origin = port_text(free_port()),
              trust = port_text(free_port());
  Process hub({"--hub"}, vars({{"HUB_TLS", ""}, {"HUB_PORT", main.c_str()}, {"HUB_LOCAL_PORT", local.c_str()},
                               {"HUB_RELAY_ORIGIN_PORT", origin.c_str()}, {"HUB_TRUST_PORT", trust.c_str()}}));
  ASSERT_TRUE(hub.wait_for("...)\n")) << hub.out;
  EXPECT_NE(hub.out.find("[hub] other PCs: http://<this-pc>:" + trust + "/trust to trust the Hub certificate\n"),
            std::string::npos) << hub.out;
  std::string line = "[hub] serving HTTPS on :" + main + " (CA sha256 ";
  auto at = hub.out.find(line);
  ASSERT_NE(at, std::string::npos) << hub.out;
  EXPECT_EQ(hub.out.substr(at + line.size() + 16, 5), "...)\n");

  httplib::SSLClient c("localhost", std::stoi(main));
  c.set_ca_cert_path((data_ + "/certs/ca.crt").c_str());
  c.enable_server_certificate_verification(true);
  httplib::Result r = get_when_up(c, "/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Strict-Transport-Security"));

  httplib::Client t("127.0.0.1", std::stoi(trust));
  httplib::Result page = get_when_up(t, "/trust");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto moved = t.Get("/stores?x=1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 308);
  EXPECT_EQ(moved->get_header_value("Location"), "https://127.0.0.1:" + main + "/stores");
}

TEST_F(HubRole, ABadPortStopsTheStartWhereItIsRead) {
  std::string origin = port_text(free_port());
  Process hub({"--hub"}, vars({{"HUB_TLS", "0"}, {"HUB_RELAY_ORIGIN_PORT", origin.c_str()}, {"HUB_LOCAL_PORT", "abc"}}));
  EXPECT_EQ(hub.exit_code(), 1);
  EXPECT_NE(hub.out.find("relay origin (store API only)"), std::string::npos) << hub.out;
  EXPECT_NE(hub.out.find("HUB_LOCAL_PORT"), std::string::npos) << hub.out;
}

}  // namespace
}  // namespace corvance::testing
