// The Hub role of the real executable: --hub-init and --hub, with and
// without TLS, as an installer and an owner would run them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hub_fixture.h"
#include "support/framing_cases.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/taken_port.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

// Starts the real executable as child processes and judges it from outside: exit code, printed
// text, files left in the data folder and answers over HTTP. A test builds its environment with
// vars(), which points the child at the test database and the scratch folder in data_. Listeners
// are started on port 0, so a test first reads the real port from the Hub's own start-up line and
// connects after that. The tests for a second Hub keep the first Process alive while the second
// starts, because the refusal under test quotes the first one's details.
class HubRole : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    data_ = fresh_scratch_dir("hub-role").string();
  }
  // Removing a path that doesn't exist is no error, so this also suits the test that expects the
  // folder never to be made.
  void TearDown() override { fs::remove_all(data_); }
  // The map holds borrowed pointers. The one for HUB_DATA_DIR points into data_, so data_ must not
  // change while a map made here is in use.
  std::map<std::string, const char*> vars(std::map<std::string, const char*> more = {}) {
    std::map<std::string, const char*> v{{"HUB_DATABASE_URL", hub_database_url().c_str()},
                                         {"HUB_DATA_DIR", data_.c_str()},
                                         {"HUB_ENV_FILE", nullptr},
                                         {"ENV_FILE", nullptr},
                                         {"HUB_BACKUP_AUTO", "0"},
                                         {"BACKUP_DIR", nullptr}};
    // Assignment lets a test's entry replace a default of the same name, as the blank
    // HUB_DATABASE_URL and the changed HUB_BACKUP_AUTO need; insert() would keep the default.
    for (auto& [k, val] : more) v[k] = val;
    return v;
  }
  std::string data_;
};

TEST_F(HubRole, InitPreparesKeysAndCertificatesOnce) {
  std::string ca = data_ + "/certs/ca.crt";
  // Certificates are expected even with HUB_TLS off: --hub-init prepares them whatever the switch
  // says, while --hub in plain HTTP makes none.
  Process first({"--hub-init"}, vars({{"HUB_TLS", "off"}}));
  EXPECT_EQ(first.exit_code(), 0) << first.out;
  // The whole output is compared, so one more printed line would fail here: the CA's path is all
  // that --hub-init may say.
  EXPECT_EQ(first.out, ca + "\n");
  for (const char* f : {"seal_x25519.pem", "certs/ca.crt", "certs/ca.key", "certs/server.crt", "certs/server.key"})
    EXPECT_TRUE(fs::exists(fs::path(data_) / f)) << f;
  // Write times are compared rather than contents, so a second run that rewrites a file with the
  // same bytes is caught too.
  auto key_time = fs::last_write_time(data_ + "/seal_x25519.pem");
  auto ca_time = fs::last_write_time(ca);
  Process second({"--hub-init"}, vars());
  EXPECT_EQ(second.exit_code(), 0) << second.out;
  EXPECT_EQ(second.out, ca + "\n");
  EXPECT_EQ(fs::last_write_time(data_ + "/seal_x25519.pem"), key_time);
  EXPECT_EQ(fs::last_write_time(ca), ca_time);
}

TEST_F(HubRole, InitWithoutADatabaseUrlMakesNothing) {
  // Two spaces count as no address at all, the same as an unset variable.
  Process p({"--hub-init"}, vars({{"HUB_DATABASE_URL", "  "}}));
  EXPECT_EQ(p.exit_code(), 1);
  EXPECT_NE(p.out.find("HUB_DATABASE_URL is not set."), std::string::npos) << p.out;
  // The address is checked before the folder is created; not even an empty data folder may remain.
  EXPECT_FALSE(fs::exists(data_));
}

std::string port_text(int p) { return std::to_string(p); }

// Every listener on port 0: each says the port it got, and serves there.
TEST_F(HubRole, PlainHttpServesEveryListener) {
  Process hub({"--hub"}, vars({{"HUB_TLS", " Off "}, {"HUB_PORT", "0"}, {"HUB_LOCAL_PORT", "0"},
                               {"HUB_RELAY_ORIGIN_PORT", "0"}}));
  // The ports are read in the order the Hub prints its lines: relay origin, local console, then
  // the main listener.
  const std::string origin = port_text(hub.port_after(kHubRelayOrigin)),
                    local = port_text(hub.port_after(kHubLocalConsole)), main = port_text(hub.port_after(kHubPlainHttp));
  // The next check compares the complete output, so the end of the last line has to have arrived
  // first.
  ASSERT_TRUE(hub.wait_for("(HUB_TLS=0 -- dev only)\n")) << hub.out;
  EXPECT_EQ(hub.out, "[hub] relay origin (store API only) on 127.0.0.1:" + origin +
                         "\n[hub] console on this PC: http://localhost:" + local +
                         "\n[hub] serving plain HTTP on :" + main + " (HUB_TLS=0 -- dev only)\n");
  // Plain HTTP needs no certificate and makes none, but the sealing key is still made.
  EXPECT_FALSE(fs::exists(data_ + "/certs"));
  EXPECT_TRUE(fs::exists(data_ + "/seal_x25519.pem"));
  struct Want {
    std::string port, service;
    // Whether the answer carries X-Frame-Options. The two console listeners send it and the relay
    // origin, which offers the store API only, does not.
    bool headers;
  } wants[] = {{main, "corvance-hub", true}, {local, "corvance-hub", true}, {origin, "corvance-hub-relay", false}};
  for (const auto& w : wants) {
    httplib::Client c("127.0.0.1", std::stoi(w.port));
    httplib::Result r = get_when_up(c, "/api/health");
    ASSERT_TRUE(r) << w.port;
    EXPECT_EQ(r->status, 200);
    // The closing quote is part of the text searched for; without it, "corvance-hub" would also
    // match the relay's "corvance-hub-relay".
    EXPECT_NE(r->body.find("\"service\":\"" + w.service + "\""), std::string::npos) << r->body;
    EXPECT_EQ(r->has_header("X-Frame-Options"), w.headers) << w.port;
    // HEAD as GET, and framing a proxy might read another way refused.
    auto head = c.Head("/api/health");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200) << w.port;
    SCOPED_TRACE(w.port);
    // The helper gets a function that opens a connection, not one connection, so it can start
    // afresh for each request it tries.
    expect_framing_refused([&] { return std::make_unique<RawConnection>(std::stoi(w.port)); }, "/api/hub/login");
  }
  // Stopped as a service manager stops it: every listener drains, and the
  // exit is clean.
  hub.signal(SIGTERM);
  // A process killed by an unhandled SIGTERM would not exit with 0, so this shows the signal is
  // caught and the shutdown runs to its end.
  EXPECT_EQ(hub.exit_code(), 0) << hub.out;
  EXPECT_NE(hub.out.find("[server] stopped"), std::string::npos) << hub.out;
}

TEST_F(HubRole, TlsServesHttpsAndTheTrustListener) {
  // An empty HUB_TLS leaves TLS on; it takes an explicit word such as "0" or "off" to turn it off.
  Process hub({"--hub"}, vars({{"HUB_TLS", ""}, {"HUB_PORT", "0"}, {"HUB_LOCAL_PORT", "0"},
                               {"HUB_RELAY_ORIGIN_PORT", "0"}, {"HUB_TRUST_PORT", "0"}}));
  const std::string trust = port_text(hub.port_after(kHubTrust)), main = port_text(hub.port_after(kHubHttps));
  // The HTTPS line is the one that ends in "...)", so waiting for that ending makes both lines
  // below complete.
  ASSERT_TRUE(hub.wait_for("...)\n")) << hub.out;
  EXPECT_NE(hub.out.find("[hub] other PCs: http://<this-pc>:" + trust + "/trust to trust the Hub certificate\n"),
            std::string::npos) << hub.out;
  std::string line = "[hub] serving HTTPS on :" + main + " (CA sha256 ";
  auto at = hub.out.find(line);
  ASSERT_NE(at, std::string::npos) << hub.out;
  // After the opening text come 16 characters of the CA's hash, then exactly five more: three
  // dots, the bracket and the newline.
  EXPECT_EQ(hub.out.substr(at + line.size() + 16, 5), "...)\n");

  httplib::SSLClient c("localhost", std::stoi(main));
  // With verification on, the request succeeds only if the server's certificate checks out against
  // the CA this run wrote to its data folder.
  c.set_ca_cert_path((data_ + "/certs/ca.crt").c_str());
  c.enable_server_certificate_verification(true);
  httplib::Result r = get_when_up(c, "/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Browsers apply this header to a host name on every port, so sending it would push the plain
  // HTTP trust page and local console on the same name to HTTPS as well.
  EXPECT_FALSE(r->has_header("Strict-Transport-Security"));

  // The trust page sends devices to the port the Hub got, not to 0.
  httplib::Client t("127.0.0.1", std::stoi(trust));
  httplib::Result page = get_when_up(t, "/trust");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The client doesn't follow redirects unless told to, so the 308 itself is seen. The query is
  // dropped: /stores?x=1 becomes /stores.
  auto moved = t.Get("/stores?x=1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 308);
  EXPECT_EQ(moved->get_header_value("Location"), "https://127.0.0.1:" + main + "/stores");
  expect_framing_refused([&] { return std::make_unique<RawConnection>(std::stoi(trust)); }, "/trust");
}

TEST_F(HubRole, ABadPortStopsTheStartWhereItIsRead) {
  Process hub({"--hub"}, vars({{"HUB_TLS", "0"}, {"HUB_RELAY_ORIGIN_PORT", "0"}, {"HUB_LOCAL_PORT", "abc"}}));
  EXPECT_EQ(hub.exit_code(), 1);
  // Ports are read one at a time, as each listener is opened. The relay origin is already up and
  // announced when "abc" is reached.
  EXPECT_NE(hub.out.find("relay origin (store API only)"), std::string::npos) << hub.out;
  EXPECT_NE(hub.out.find("HUB_LOCAL_PORT"), std::string::npos) << hub.out;
}

// The engine's settings are the shop's: a retention the backups can't use
// stops the Hub's start with the shop's own sentence, schedule on or off,
// before a listener opens, rather than failing every backup after it.
TEST_F(HubRole, ABadRetentionStopsTheStartAsItStopsTheShop) {
  const std::string shop_data = fresh_scratch_dir("hub-role-shop").string();
  auto shop_vars = data_folder_env(shop_data.c_str(), hub_database_url().c_str());
  shop_vars["BACKUP_RETENTION_DAYS"] = "abc";
  // No role argument: the same executable runs as the shop, and its refusal gives the sentence the
  // Hub must repeat word for word.
  Process shop({}, shop_vars);
  ASSERT_EQ(shop.exit_code(), 1);
  const std::string sentence = "corvance: BACKUP_RETENTION_DAYS must be a whole number of days, not 'abc'\n";
  ASSERT_NE(shop.out.find(sentence), std::string::npos) << shop.out;
  fs::remove_all(shop_data);

  for (const char* schedule : {"1", "0"}) {
    SCOPED_TRACE(std::string("HUB_BACKUP_AUTO=") + schedule);
    Process hub({"--hub"}, vars({{"HUB_TLS", "0"}, {"HUB_PORT", "0"}, {"HUB_LOCAL_PORT", "0"},
                                 {"HUB_RELAY_ORIGIN_PORT", "0"}, {"HUB_BACKUP_AUTO", schedule},
                                 {"BACKUP_RETENTION_DAYS", "abc"}}));
    // A Hub that starts anyway never ends by itself: its first line ends the wait.
    ASSERT_FALSE(hub.wait_for(kHubRelayOrigin)) << hub.out;
    EXPECT_EQ(hub.exit_code(), 1);
    EXPECT_NE(hub.out.find(sentence), std::string::npos) << hub.out;
    // Not one start-up line may appear, which places the refusal before the first listener.
    EXPECT_EQ(hub.out.find("[hub]"), std::string::npos) << hub.out;
  }
}

TEST_F(HubRole, ASecondHubOnTheDataFolderStopsNamingTheRunningOne) {
  // A user's own .gitignore in the folder is kept.
  fs::create_directories(data_);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // Hub starts.
  std::ofstream(data_ + "/.gitignore") << "mine\n";
  Process hub({"--hub"}, vars({{"HUB_TLS", "0"}, {"HUB_PORT", "0"}, {"HUB_LOCAL_PORT", "0"},
                               {"HUB_RELAY_ORIGIN_PORT", "0"}}));
  const std::string main = port_text(hub.port_after(kHubPlainHttp));
  // The first Hub must be serving before the second starts; otherwise the two would race for the
  // folder and either could be the one refused.
  ASSERT_TRUE(hub.wait_for("(HUB_TLS=0 -- dev only)\n")) << hub.out;

  Process second({"--hub"}, vars({{"HUB_TLS", "0"}, {"HUB_PORT", "0"}, {"HUB_LOCAL_PORT", "0"},
                                  {"HUB_RELAY_ORIGIN_PORT", "0"}}));
  EXPECT_EQ(second.exit_code(), 1);
  // The message gives the port the first Hub was really given, not the 0 it was configured with.
  EXPECT_EQ(second.out, "corvance: Another Hub is already running on the data folder " + data_ + " (process " +
                            std::to_string(hub.pid()) + ", serving plain HTTP on 0.0.0.0:" + main +
                            "). Stop it first, or give this one a data folder of its own (HUB_DATA_DIR).\n");
  EXPECT_EQ(file_text(fs::path(data_) / ".gitignore"), "mine\n");
}

// One database, one server: a second Hub from a folder of its own stops
// before it makes anything, naming the first.
TEST_F(HubRole, ASecondHubOnTheDatabaseStopsNamingTheRunningOne) {
  Process hub({"--hub"}, vars({{"HUB_TLS", "0"}, {"HUB_PORT", "0"}, {"HUB_LOCAL_PORT", "0"},
                               {"HUB_RELAY_ORIGIN_PORT", "0"}}));
  const std::string main = port_text(hub.port_after(kHubPlainHttp));
  ASSERT_TRUE(hub.wait_for("(HUB_TLS=0 -- dev only)\n")) << hub.out;

  const std::string other_dir = fresh_scratch_dir("hub-role-other").string();
  // Only HUB_DATA_DIR differs from the first Hub's settings, so a lock on the folder can't catch
  // this one; the refusal has to come through the shared database.
  Process second({"--hub"}, vars({{"HUB_DATA_DIR", other_dir.c_str()}, {"HUB_TLS", "0"}, {"HUB_PORT", "0"},
                                  {"HUB_LOCAL_PORT", "0"}, {"HUB_RELAY_ORIGIN_PORT", "0"}}));
  EXPECT_EQ(second.exit_code(), 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // One byte is held back from gethostname() and the buffer starts as zeros, so the name is
  // terminated even if it was cut short.
  EXPECT_EQ(second.out, "corvance: Another Corvance server already serves this database (host " + std::string(host) +
                            ", process " + std::to_string(hub.pid()) + ", data folder " + data_ +
                            "). Stop it first, or point this one at a database of its own (HUB_DATABASE_URL).\n");
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(other_dir)) made.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before the comparison.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, std::vector<std::string>({".gitignore", "server.lock"})) << "no key made";
  httplib::Client c("127.0.0.1", std::stoi(main));
  EXPECT_TRUE(c.Get("/api/health")) << "the first serves on";
  fs::remove_all(other_dir);
}

// Every listener's port: another program on the relay origin or the local
// console would be handed the stores' traffic or the owner's password, one
// on the trust port would hand out its own CA.
TEST_F(HubRole, APortThatIsTakenStopsTheStartNamingIt) {
  struct Case {
    // HUB_PORT appears twice in the table because the message names the use, which is "plain HTTP"
    // or "HTTPS" depending on the TLS switch.
    const char* variable;
    const char* purpose;
    const char* tls;
  };
  // The port is held by this test process, so the Hub is expected to name its process number and
  // program.
  const std::string holder = "process " + std::to_string(::getpid()) + " (test_hub)";
  for (const Case& c : {Case{"HUB_RELAY_ORIGIN_PORT", "the relay origin", "0"},
                        Case{"HUB_LOCAL_PORT", "the local console", "0"}, Case{"HUB_PORT", "plain HTTP", "0"},
                        Case{"HUB_TRUST_PORT", "the trust listener", "1"}, Case{"HUB_PORT", "HTTPS", "1"}}) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.tls);
    TakenPort taken;
    std::map<std::string, std::string> ports;
    for (const char* v : {"HUB_PORT", "HUB_LOCAL_PORT", "HUB_RELAY_ORIGIN_PORT", "HUB_TRUST_PORT"}) ports[v] = "0";
    ports[c.variable] = port_text(taken.port);
    std::map<std::string, const char*> more{{"HUB_TLS", c.tls}};
    // These pointers borrow from the strings in ports, so the taken port is filled in first and
    // ports is left alone until the Hub has ended.
    for (const auto& [k, v] : ports) more[k] = v.c_str();
    Process hub({"--hub"}, vars(more));
    EXPECT_EQ(hub.exit_code(), 1);
    EXPECT_NE(hub.out.find("corvance: Can't open port " + ports[c.variable] + " for " + c.purpose + ": " + holder +
                           " is already using it. Stop it, or set " + c.variable + " to a free port.\n"),
              std::string::npos)
        << hub.out;
    // Only the main listener's line is ruled out: listeners opened before the taken port may
    // already have announced themselves.
    EXPECT_EQ(hub.out.find("[hub] serving"), std::string::npos) << hub.out;
  }
}

}  // namespace
}  // namespace corvance::testing
