// The relay supervisor against a fake tunnel client: what it runs and with
// which environment, what it reads from the client's output, how it backs
// off, how it stops a client that ignores SIGTERM, and the clean-up of a
// client left over by an earlier Hub.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "fakes.h"
#include "hub/cloudflared.h"
#include "hub/cloudflared_proc.h"
#include "hub/hub_fixture.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "core/child_env.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using hub_relay::RELAY;

class Supervisor : public HubTest {
 protected:
  fs::path dir = fresh_scratch_dir("relay-sup");
  std::string client = (dir / "cloudflared").string();
  ScopedEnv client_env{"HUB_CLOUDFLARED", client.c_str()};
  std::mutex waits_mu;
  std::vector<int> waits;
  // The error shown at each wait: once a wait is seen the next run has
  // begun, and its registration may already have cleared it.
  std::vector<std::string> errors_at_waits;

  void SetUp() override {
    HubTest::SetUp();
    hub_cloudflared::set_second(std::chrono::milliseconds(1));
    hub_relay::set_wait_observer([this](int s) {
      std::lock_guard g(waits_mu);
      waits.push_back(s);
      errors_at_waits.push_back(RELAY.last_error.get());
    });
    fs::remove(hub_relay::_token_path());
  }
  void TearDown() override {
    hub_relay::stop();
    hub_relay::set_wait_observer(nullptr);
    RELAY.last_error.set("");
    hub_cloudflared::set_second(std::chrono::milliseconds(1000));
  }
  std::vector<int> waits_seen() {
    std::lock_guard g(waits_mu);
    return waits;
  }
  std::string error_at_wait(std::size_t i) {
    std::lock_guard g(waits_mu);
    return errors_at_waits.at(i);
  }
  // A client that records its arguments, environment and pid, prints
  // `lines`, then ignores SIGTERM and runs until killed.
  void fake_client(const std::string& lines) {
    write_script(client, "echo \"$@\" > " + (dir / "args").string() + "\nenv > " + (dir / "env").string() +
                             "\necho $$ > " + (dir / "pid").string() + ".tmp; mv " + (dir / "pid").string() +
                             ".tmp " + (dir / "pid").string() + "\ntrap '' TERM\n" + lines +
                             "while :; do sleep 1; done\n");
  }
};

TEST_F(Supervisor, QuickModeReadsAddressAndConnectionAndStopsAClientThatIgnoresTerm) {
  ScopedEnv secret("HUB_DATABASE_URL_PROBE", "postgres://secret");
  fake_client(
      "echo 'INF starting'\n"
      "echo 'visit https://api.trycloudflare.com for help'\n"
      "printf 'https://'; head -c 1048576 /dev/zero | tr '\\0' a; echo '.trycloudflare.com'\n"
      "echo '|  https://quick-1.trycloudflare.com   |'\n"
      "echo 'https://second.trycloudflare.com'\n"
      "echo '2026-12-18 ERR failed to sufficiently increase receive buffer size'\n"
      "echo \"$TUNNEL_TOKEN\"\n"
      "sleep 0.2\n"
      "echo 'INF Registered tunnel connection connIndex=0'\n");
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([] { return RELAY.connected_at.get().has_value(); }));
  EXPECT_EQ(RELAY.url.get(), "https://quick-1.trycloudflare.com");
  EXPECT_EQ(hub_relay::current_url(), "https://quick-1.trycloudflare.com");
  EXPECT_EQ(RELAY.last_error.get(), "");  // the registration cleared the ERR line
  EXPECT_TRUE(hub_relay::running());
  {
    db::Session s;
    EXPECT_EQ(hub_relay::_get(s, "relay_url"), "https://quick-1.trycloudflare.com");
  }
  EXPECT_EQ(read_text(dir / "args"), "tunnel --no-autoupdate --url http://127.0.0.1:9444\n");
  std::string env = read_text(dir / "env");
  EXPECT_EQ(env.find("HUB_DATABASE_URL"), std::string::npos);
  EXPECT_EQ(env.find("postgres://"), std::string::npos);
  EXPECT_EQ(env.find("TUNNEL_TOKEN"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "pid"); }));
  std::string pid = read_text(dir / "pid");
  pid.pop_back();
  EXPECT_EQ(read_text(hub_relay::_pid_path()), pid);
  auto status = hub_relay::status();
  EXPECT_EQ(status.mode, "quick");
  EXPECT_EQ(status.connected, true);
  EXPECT_EQ(status.cloudflared["managed"], false);
  EXPECT_EQ(status.cloudflared["available"], true);
  EXPECT_TRUE(status.started_at.has_value());

  hub_relay::stop();
  EXPECT_FALSE(hub_relay::running());
  EXPECT_EQ(RELAY.mode.get(), "off");
  EXPECT_EQ(RELAY.url.get(), "");
  EXPECT_FALSE(fs::exists(hub_relay::_pid_path()));
  // Killed although it ignored SIGTERM.
  EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }));
}

// The address in a line of the client's output: found in a megabyte of
// other text, and never a label no host name could have.
TEST(QuickTunnelAddress, FirstAddressWithOneShortLowerCaseLabel) {
  const std::string mb(1 << 20, 'a'), label63(63, 'q');
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"INF |  https://quick-1.trycloudflare.com  |", "https://quick-1.trycloudflare.com"},
      {"https://api.trycloudflare.com https://b-2.trycloudflare.com/x https://c.trycloudflare.com",
       "https://b-2.trycloudflare.com"},
      {"https://" + label63 + ".trycloudflare.com", "https://" + label63 + ".trycloudflare.com"},
      {"https://" + label63 + "q.trycloudflare.com", std::nullopt},
      {"https://Quick.trycloudflare.com", std::nullopt},
      {"https://a.b.trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"http://quick.trycloudflare.com https://quick.trycloudflare.co", std::nullopt},
      {mb + " https://quick.trycloudflare.com", "https://quick.trycloudflare.com"},
      {"https://" + mb + ".trycloudflare.com", std::nullopt},
      {"https://" + mb, std::nullopt},
      {std::string(1 << 20, '-'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_relay::quick_url_in(c.line), c.want) << c.line.substr(0, 80);
  std::string many;
  for (int i = 0; i < (1 << 20) / 8; ++i) many += "https://";
  EXPECT_EQ(hub_relay::quick_url_in(many + "https://z.trycloudflare.com"), "https://z.trycloudflare.com");
}

TEST_F(Supervisor, ErrLineIsKeptUntilARegistration) {
  fake_client("echo 'x ERR " + std::string(400, 'e') + "'\n");
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([] { return !RELAY.last_error.get().empty(); }));
  EXPECT_EQ(RELAY.last_error.get(), std::string(300, 'e'));
  EXPECT_EQ(RELAY.url.get(), "");
  EXPECT_FALSE(RELAY.connected_at.get().has_value());
}

TEST_F(Supervisor, ClientThatKeepsExitingBacksOffDoublingToTwoMinutes) {
  write_script(client, "exit 3\n");
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([&] { return waits_seen().size() >= 8; }));
  hub_relay::stop();
  auto w = waits_seen();
  EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 8), (std::vector<int>{2, 4, 8, 16, 32, 64, 120, 120}));
  EXPECT_EQ(RELAY.last_error.get(), "cloudflared stopped (exit code 3)");
  EXPECT_FALSE(hub_relay::running());
}

TEST_F(Supervisor, RegistrationBeforeAnExitResetsTheDelay) {
  write_script(client, "echo 'INF Registered tunnel connection connIndex=0'\necho '  bye  '\nexit 1\n");
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([&] { return waits_seen().size() >= 3; }));
  hub_relay::stop();
  auto w = waits_seen();
  EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 3), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(error_at_wait(2), "cloudflared stopped: bye");
}

TEST_F(Supervisor, NoExecutableWaitsFifteenTimesLongerCappedAtTenMinutes) {
  ScopedEnv missing("HUB_CLOUDFLARED", (dir / "nothing-here").c_str());
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([&] { return waits_seen().size() >= 7; }));
  EXPECT_EQ(RELAY.last_error.get(), hub_relay::RELAY_ERROR_NO_CLIENT);
  EXPECT_EQ(hub_relay::status().cloudflared["available"], false);
  hub_relay::stop();
  auto w = waits_seen();
  EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 7), (std::vector<int>{30, 60, 120, 240, 480, 600, 600}));
}

TEST_F(Supervisor, ManagedModeWithoutTokenEndsTheRunOnce) {
  fake_client("");
  hub_relay::start("managed");
  ASSERT_TRUE(eventually([] { return RELAY.last_error.get() == hub_relay::RELAY_ERROR_NO_TOKEN; }));
  EXPECT_FALSE(hub_relay::running());
  EXPECT_TRUE(waits_seen().empty());
  EXPECT_FALSE(fs::exists(dir / "args"));
  EXPECT_EQ(RELAY.mode.get(), "managed");
}

TEST_F(Supervisor, ManagedModePassesTheTokenOnlyThroughTheEnvironment) {
  {
    std::ofstream(hub_relay::_token_path()) << "  tok-123\n";
  }
  fake_client("echo 'INF Registered tunnel connection'\n");
  hub_relay::start("managed");
  ASSERT_TRUE(eventually([] { return RELAY.connected_at.get().has_value(); }));
  EXPECT_EQ(read_text(dir / "args"), "tunnel --no-autoupdate run\n");
  EXPECT_NE(read_text(dir / "env").find("TUNNEL_TOKEN=tok-123\n"), std::string::npos);
  EXPECT_EQ(RELAY.url.get(), "");
}

TEST_F(Supervisor, StartOffStopsTheClientAndKeepsTheLastError) {
  fake_client("echo 'x ERR boom'\n");
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([] { return hub_relay::running() && RELAY.last_error.get() == "x ERR boom"; }));
  hub_relay::start("off");
  EXPECT_FALSE(hub_relay::running());
  EXPECT_EQ(RELAY.mode.get(), "off");
  EXPECT_EQ(RELAY.last_error.get(), "x ERR boom");
}

TEST_F(Supervisor, SecondStartLeavesOnlyItsOwnClient) {
  fake_client("echo up\n");
  hub_relay::start("quick");
  hub_relay::start("quick");
  ASSERT_TRUE(eventually([&] { return hub_relay::running() && fs::exists(dir / "pid"); }));
  // Every process of the fake: exactly one is alive.
  auto alive = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = read_text(e.path() / "cmdline");
      if (cmd.find(client) != std::string::npos && cmd.find("tunnel") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return alive() == 1; }));
}

// The leftover clean-up kills only the process the record names: same
// executable and start time, not whatever now holds the id.
TEST_F(Supervisor, LeftoverCleanUpKillsOnlyTheRecordedClient) {
  auto write_pid = [](const std::string& text) { std::ofstream(hub_relay::_pid_path()) << text; };

  write_pid("not a number");
  hub_relay::_kill_leftover();
  EXPECT_FALSE(fs::exists(hub_relay::_pid_path()));

  hub_proc::Child other({"sleep", "30"}, child_env::minimal());
  write_pid(std::to_string(other.pid()));
  std::ofstream(hub_relay::proc_id_path()) << "/usr/bin/sleep\n1";  // the id, reused
  hub_relay::_kill_leftover();
  EXPECT_FALSE(other.exited());
  EXPECT_FALSE(fs::exists(hub_relay::_pid_path()));
  EXPECT_FALSE(fs::exists(hub_relay::proc_id_path()));

  auto id = hub_proc::identity_of(other.pid());
  ASSERT_TRUE(id);
  write_pid(std::to_string(other.pid()));
  std::ofstream(hub_relay::proc_id_path()) << id->exe << "\n" << id->start_time;
  hub_relay::_kill_leftover();
  EXPECT_TRUE(other.wait(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(hub_relay::_pid_path()));
}

// The client's output is read a line at a time however long a line is: a
// line of megabytes comes back as its first kMaxLine bytes and the lines
// after it come back whole; read_all keeps at most kMaxOutput bytes.
TEST(ChildOutput, LongLinesAreCutAndTheRestStillRead) {
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' a; printf '\\nnext\\n'; "
      "head -c 200000 /dev/zero | tr '\\0' b; printf 'tail'";
  hub_proc::Child child({"sh", "-c", script}, child_env::minimal());
  auto first = child.read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string(hub_proc::Child::kMaxLine, 'a'));
  EXPECT_EQ(child.read_line(), std::optional<std::string>("next"));
  auto third = child.read_line();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::string(hub_proc::Child::kMaxLine, 'b'));
  EXPECT_EQ(child.read_line(), std::nullopt);
  child.wait();

  hub_proc::Child chatty({"sh", "-c", "head -c 5000000 /dev/zero | tr '\\0' c"}, child_env::minimal());
  bool timed_out = false;
  auto all = chatty.read_all(std::chrono::steady_clock::now() + std::chrono::seconds(60), &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(all, std::string(hub_proc::Child::kMaxOutput, 'c'));
  chatty.wait();
}

}  // namespace
}  // namespace corvance::testing
