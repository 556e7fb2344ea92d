/*
 * Runs shop_main in-process with its collaborators replaced by hooks, and checks which scheme it
 * serves, which port it reports and how far start-up gets before an error. The hooks append to one
 * event string and bump counters, so a test can compare the exact order of steps as well as what
 * never ran. Tests that expect a server go through serve_and_probe, which runs shop_main on a
 * second thread and stops it after a real request. Tests that expect start-up to fail call
 * shop_main directly and catch what it throws. Settings travel through environment variables, so
 * each test sets its own before the call.
 */
#include "server/serve.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/transport.h"
#include "integrations/tls/tls_cert.h"
#include "server/background_tasks.h"
#include "support/taken_port.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;
using namespace corvance::server;

namespace {

using corvance::testing::TakenPort;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("serve").string();
    ::setenv("TLS_DIR", dir.c_str(), 1);
    ::setenv("TLS_ENABLED", "1", 1);
    ::unsetenv("TLS_HOSTNAMES");
    ::unsetenv("TLS_IPS");
    ::setenv("HTTP_PORT", "8080", 1);

    StartupHooks hooks;
    hooks.start_auto_backup = [this] { ++backup_starts; };
    hooks.start_sync_loop = [this] { ++sync_starts; };
    tasks = std::make_unique<BackgroundTasks>(hooks, TaskTiming{});

    opts.assemble_app = [this] { events += "app;"; };
    opts.run_migrations = [this] { events += "migrate;"; };
    // Answers every request with the scheme the app was mounted as, and adds "?" when the
    // request's scheme disagrees with the server's own. A probe that expects exactly "https"
    // therefore also fails on "https?".
    opts.mount_app = [](api::HttpServer& svr, bool https) {
      svr.set_handler([https, &svr](api::Request& req) {
        // The server's own scheme must agree with what it was mounted as.
        std::string body = std::string(https ? "https" : "http") + (req.scheme == (svr.https() ? "https" : "http") ? "" : "?");
        return api::Response::text(200, body);
      });
    };
    opts.startup_hooks = [this] { tasks->start(); };
    opts.detect_lan_ip = [] { return std::optional<std::string>(); };
    opts.start_mdns = [this](const std::vector<std::string>&, const std::optional<std::string>&) { events += "mdns;"; };
    // Opens nothing: it records both ports and returns the HTTP port as if it had been bound, so
    // 8080 need not be free on the machine running the tests.
    opts.start_http_listener = [this](int https, int http) {
      events += "listener " + std::to_string(https) + " " + std::to_string(http) + ";";
      return http;
    };
    opts.host = "127.0.0.1";
    // Hands the listening server to the waiting test thread. A promise can be set only once, so a
    // test that serves twice has to replace `running` in between.
    opts.on_listening = [this](api::HttpServer& svr) {
      ++servers;
      running.set_value(&svr);
    };
  }
  void TearDown() override {
    // Background tasks stop first, because their hooks touch this fixture's counters.
    tasks->stop();
    for (const char* v : {"TLS_DIR", "TLS_ENABLED", "HTTP_PORT", "HTTPS_PORT", "PORT"}) ::unsetenv(v);
    fs::remove_all(dir);
  }

  // Runs shop_main on a thread until a server listens; returns the output
  // after `probe` ran (with the port the server got) and the server was
  // stopped.
  std::string serve_and_probe(const std::function<void(int port)>& probe) {
    ::testing::internal::CaptureStdout();
    // std::launch::async is required: a deferred task would not run until done.get(), and the wait
    // for `running` below would time out.
    auto done = std::async(std::launch::async, [this] { shop_main(opts); });
    auto fut = running.get_future();
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no server started";
      done.wait();  // shop_main ended with an error
    } else {
      api::HttpServer* svr = fut.get();
      // An ASSERT that fails inside the probe returns only from the probe, so the server is still
      // stopped and the thread still joined.
      probe(svr->port());
      svr->stop();
      // Waits for shop_main to return and rethrows anything it threw. Only after this is the
      // captured output complete and `events` free to read.
      done.get();
    }
    return ::testing::internal::GetCapturedStdout();
  }

  std::string dir;
  ServeOptions opts;
  std::unique_ptr<BackgroundTasks> tasks;
  // Atomic because the hooks can run off the test thread. `events` is a plain string and relies on
  // being read after shop_main has ended.
  std::atomic<int> backup_starts = 0, sync_starts = 0, servers = 0;
  std::string events;
  std::promise<api::HttpServer*> running;
};

TEST_F(ServeTest, ServesHttpsWithTheShopCa) {
  ::setenv("HTTPS_PORT", " 00 ", 1);  // any free port
  int https_port = 0;
  std::string out = serve_and_probe([&](int port) {
    https_port = port;
    httplib::SSLClient cli("localhost", https_port);
    cli.set_ca_cert_path(tls_cert::ca_cert_path(dir).c_str());
    cli.enable_server_certificate_verification(true);
    auto r = cli.Get("/api/health");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "https");
  });
  EXPECT_EQ(out, "[tls] serving HTTPS on :" + std::to_string(https_port) +
                     " (SANs: ['localhost', '127.0.0.1']); http :8080 redirects + serves the CA\n"
                     "[tls] CA sha256 " + tls_cert::ca_sha256(dir).substr(0, 16) +
                     "... (devices compare it on the trust page)\n");
  // The trust listener is handed the port in use, and the variable holds it.
  EXPECT_EQ(events, "app;migrate;listener " + std::to_string(https_port) + " 8080;mdns;");
  // The variable went in as " 00 " and must come out as the number of the port actually bound.
  EXPECT_STREQ(std::getenv("HTTPS_PORT"), std::to_string(https_port).c_str());
  EXPECT_EQ(servers, 1) << "plain HTTP never started";
  EXPECT_EQ(backup_starts, 1);
}

TEST_F(ServeTest, ACertificateThatCantBeMadeFallsBackToPlainHttp) {
  // The certificate folder is a file: no CA, no server certificate.
  fs::create_directories(dir);
  const std::string not_a_folder = dir + "/certs";
  std::ofstream(not_a_folder) << "x";
  ::setenv("TLS_DIR", not_a_folder.c_str(), 1);
  ::setenv("HTTPS_PORT", "0", 1);
  ::setenv("PORT", "0", 1);
  int port = 0;
  std::string out = serve_and_probe([&](int bound) {
    port = bound;
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/api/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "http");
  });
  // rfind with position 0 matches only at the start of the string. The reason inside the brackets
  // is left open; the text after it is checked next.
  EXPECT_EQ(out.rfind("[tls] HTTPS setup failed (", 0), 0u) << out;
  EXPECT_NE(out.find("); falling back to plain HTTP\n[server] serving plain HTTP on :" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(events, "app;migrate;") << "no listener, no mDNS";
  EXPECT_EQ(backup_starts, 1);
  EXPECT_EQ(sync_starts, 1);
}

// A port that can't be opened stops the start, HTTPS's above all: falling
// back would serve the shop in clear beside whatever holds the port.
TEST_F(ServeTest, APortThatIsTakenStopsTheStartWithNothingStarted) {
  // TakenPort holds the port from within this test process, so the error is expected to name our
  // own pid.
  const std::string holder = "process " + std::to_string(::getpid()) + " (test_server)";
  for (const char* tls : {"1", "0"}) {
    SCOPED_TRACE(tls);
    TakenPort taken;
    // Both variables get the taken port, so the same setup hits it with TLS on and off; the
    // message must name the variable that applies to that mode.
    const std::string port = std::to_string(taken.port);
    ::setenv("TLS_ENABLED", tls, 1);
    ::setenv("HTTPS_PORT", port.c_str(), 1);
    ::setenv("PORT", port.c_str(), 1);
    events.clear();
    try {
      shop_main(opts);
      ADD_FAILURE() << "served";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Can't open port " + port + (*tls == '1' ? " for HTTPS: " : " for plain HTTP: ") +
                                           holder + " is already using it. Stop it, or set " +
                                           (*tls == '1' ? "HTTPS_PORT" : "PORT") + " to a free port.");
    }
    EXPECT_EQ(events, "app;migrate;") << "no listener, no mDNS";
  }
  // `servers` and `backup_starts` are not reset between rounds, so zero here covers both modes.
  EXPECT_EQ(servers, 0);
  EXPECT_EQ(backup_starts, 0) << "no background work started";
}

TEST_F(ServeTest, BadTlsSettingsOrTlsOffServePlainHttp) {
  struct Case {
    const char* tls_enabled;
    const char* https_port;
    const char* events;
    const char* out_prefix;
  };
  // " False " must switch TLS off despite its capital and spaces, so 443 is never opened. With
  // "on", the port "https" is not a number, which leads to the plain HTTP fallback and its
  // message.
  for (const Case& c : std::vector<Case>{
           {" False ", "443", "app;migrate;", ""},
           {"on", "https", "app;migrate;",
            "[tls] HTTPS setup failed (HTTPS_PORT is not an integer: 'https'); falling back to plain HTTP\n"}}) {
    SCOPED_TRACE(c.tls_enabled);
    events.clear();
    // A fresh promise for each round: the old one has already given out its future and its value.
    running = {};
    ::setenv("TLS_ENABLED", c.tls_enabled, 1);
    ::setenv("HTTPS_PORT", c.https_port, 1);
    ::setenv("PORT", "0", 1);
    int port = 0;
    std::string out = serve_and_probe([&](int bound) {
      port = bound;
      httplib::Client cli("127.0.0.1", port);
      auto r = cli.Get("/api/health");
      ASSERT_TRUE(r);
    });
    EXPECT_EQ(out, c.out_prefix + ("[server] serving plain HTTP on :" + std::to_string(port) + "\n"));
    EXPECT_EQ(events, c.events) << "no listener, no mDNS";
  }
  // The certificate is resolved before the port is read.
  EXPECT_TRUE(fs::exists(dir + "/server.crt"));
}

TEST_F(ServeTest, StartUpErrorsEscape) {
  ::setenv("TLS_ENABLED", "0", 1);
  ::setenv("PORT", "eighty", 1);
  EXPECT_THROW(shop_main(opts), std::invalid_argument);

  // TLS is turned on for this second call so that going past the migrations would create the
  // certificate folder, which the last check looks for.
  opts.run_migrations = [] { throw std::runtime_error("Database did not become ready for migrations: x"); };
  ::setenv("TLS_ENABLED", "1", 1);
  EXPECT_THROW(shop_main(opts), std::runtime_error);
  EXPECT_EQ(servers, 0) << "no port opened";
  EXPECT_FALSE(fs::exists(dir)) << "nothing done after the migrations failed";
}

// A mistyped backup setting stops start-up with its name, before anything
// else runs, not hours later at the first backup.
TEST_F(ServeTest, BadBackupSettingsStopStartUp) {
  // The values cover a word, a whole number too large for 32 bits, a number with a trailing
  // letter, and "nan", which standard floating-point parsing accepts.
  const std::pair<const char*, const char*> cases[] = {
      {"BACKUP_RETENTION_DAYS", "thirty"}, {"BACKUP_RETENTION_DAYS", "99999999999"},
      {"BACKUP_INTERVAL_HOURS", "4h"},     {"BACKUP_INTERVAL_HOURS", "nan"},
  };
  for (const auto& [name, value] : cases) {
    ::setenv(name, value, 1);
    try {
      shop_main(opts);
      ADD_FAILURE() << name << "=" << value << " started";
    } catch (const std::invalid_argument& e) {
      // The message has to carry both the variable's name and the rejected value, so the setting
      // can be found from the error alone.
      EXPECT_NE(std::string(e.what()).find(std::string(name) + " must be"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(value), std::string::npos) << e.what();
    }
    ::unsetenv(name);
  }
  // Even "app;" is absent, so the settings are checked before the app is assembled.
  EXPECT_EQ(events, "") << "nothing ran";
  EXPECT_EQ(servers, 0);
}

}  // namespace
