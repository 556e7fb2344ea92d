// The shop server's data folder, run as a real process: the at-rest key and
// the token-signing key made on the first start and read on later ones, and
// a key file that is there but unusable stopping the start.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/auth.h"
#include "db/session.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) { return testing::file_text(p); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DataFolderStart : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Other tests of this executable point the pool elsewhere.
    if (!IsSkipped()) db::pool::configure(test_database_url());
  }
  fs::path data_ = fresh_scratch_dir("data-folder");
  std::string port_;  // the one the last start got

  // The shop server on plain HTTP with nothing set but its data folder
  // (and `more`).
  std::unique_ptr<Process> start(const std::map<std::string, const char*>& more = {}) {
    auto vars = data_folder_env(data_.c_str(), test_database_url().c_str());
    for (const auto& [k, v] : more) vars[k] = v;
    auto server = std::make_unique<Process>(std::vector<std::string>{}, vars);
    // -1 for a start that stops before it serves.
    port_ = std::to_string(server->port_after(kShopPlainHttp));
    return server;
  }
  std::string token_for(const SignedIn& who) {
    auto c = client();
    if (!get_when_up(c, "/api/health")) return "";
    auto r = c.Post("/api/employees/authenticate", nlohmann::json{{"pin", who.pin}}.dump(), "application/json");
    return r && r->status == 200 ? nlohmann::json::parse(r->body)["token"].get<std::string>() : "";
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", std::stoi(port_)); }
  int me_status(const std::string& token) {
    auto c = client();
    auto r = get_when_up(c, "/api/health");
    if (!r) return -1;
    auto me = c.Get("/api/employees/me", httplib::Headers{{"Authorization", "Bearer " + token}});
    return me ? me->status : -1;
  }
};

TEST_F(DataFolderStart, KeysAreMadeOnceAndTokensOutliveARestart) {
  SignedIn who = make_signed_in(db::EmployeeRole::associate);
  std::string token;
  {
    auto server = start();
    auto c = client();
    ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
    auto r = c.Post("/api/employees/authenticate", nlohmann::json{{"pin", who.pin}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    token = nlohmann::json::parse(r->body)["token"];
  }
  for (const char* name : {"doc.key", "token.key"}) {
    EXPECT_EQ(contents(data_ / name).size(), 32u) << name;
    EXPECT_EQ(mode_of(data_ / name), 0600u) << name;
  }
  const std::string doc_key = contents(data_ / "doc.key"), token_key = contents(data_ / "token.key");

  {
    auto server = start();
    EXPECT_EQ(me_status(token), 200) << server->out;
  }
  EXPECT_EQ(contents(data_ / "doc.key"), doc_key);
  EXPECT_EQ(contents(data_ / "token.key"), token_key);

  // Under another key the token can't be verified: the same answer as one
  // of its own tokens that has expired.
  {
    std::ofstream(data_ / "token.key", std::ios::binary | std::ios::trunc) << std::string(32, 'k');
    auth::use_signing_key_file((data_ / "token.key").string());
    const std::string expired = auth::make_token_at(who.employee, 60, 1000000000.0);
    auto server = start();
    auto c = client();
    ASSERT_TRUE(get_when_up(c, "/api/health")) << server->out;
    auto stale = c.Get("/api/employees/me", httplib::Headers{{"Authorization", "Bearer " + token}});
    auto old = c.Get("/api/employees/me", httplib::Headers{{"Authorization", "Bearer " + expired}});
    ASSERT_TRUE(stale && old);
    EXPECT_EQ(stale->status, 401);
    EXPECT_EQ(stale->status, old->status);
    EXPECT_EQ(stale->body, old->body);
    EXPECT_EQ(stale->get_header_value("WWW-Authenticate"), old->get_header_value("WWW-Authenticate"));
  }
}

TEST_F(DataFolderStart, AnUnusableKeyFileStopsTheStartAndIsKept) {
  struct Case {
    const char* file;
    bool directory;  // a folder where the file should be, else 5 bytes
  };
  for (const Case& k : {Case{"doc.key", false}, Case{"doc.key", true}, Case{"token.key", false}}) {
    SCOPED_TRACE(std::string(k.file) + (k.directory ? " (a folder)" : " (5 bytes)"));
    fs::remove_all(data_);
    fs::create_directories(data_);
    const fs::path path = data_ / k.file;
    if (k.directory) fs::create_directories(path);
    else std::ofstream(path, std::ios::binary) << "short";
    auto server = start();
    EXPECT_EQ(server->exit_code(), 1);
    EXPECT_NE(server->out.find(path.string()), std::string::npos) << server->out;
    if (k.directory) EXPECT_TRUE(fs::is_directory(path));
    else EXPECT_EQ(contents(path), "short");
  }
}

// A place the data folder makes that can't be made (a file stands where a
// folder must go) stops the start with a line that names the place, its
// path, what went wrong and what to set.
TEST_F(DataFolderStart, APlaceThatCantBeMadeStopsTheStartNamingIt) {
  struct Case {
    const char* blocked;  // made a regular file
    std::string doc_key_file;  // DOC_KEY_FILE, when set
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"backups", "", {"backups folder", (data_ / "backups").string(), "BACKUP_DIR"}},
      {"certs", "", {"certificate folder", (data_ / "certs").string(), "TLS_DIR", "CORVANCE_DATA_DIR"}},
      {"sync", "", {"store link folder", (data_ / "sync").string(), "SYNC_DIR"}},
      {"leads_exports", "", {"LEADS exports folder", (data_ / "leads_exports").string(), "LEADS_OUTPUT_DIR"}},
      {"plain", (data_ / "plain" / "doc.key").string(),
       {"at-rest key file", (data_ / "plain" / "doc.key").string(), "Not a directory", "Set DOC_KEY_FILE"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.blocked);
    fs::remove_all(data_);
    fs::create_directories(data_);
    std::ofstream(data_ / k.blocked) << "in the way";
    auto server = k.doc_key_file.empty() ? start() : start({{"DOC_KEY_FILE", k.doc_key_file.c_str()}});
    EXPECT_EQ(server->exit_code(), 1);
    for (const auto& words : k.said) EXPECT_NE(server->out.find(words), std::string::npos) << words << "\n" << server->out;
    EXPECT_EQ(server->out.find("filesystem error"), std::string::npos) << server->out;
  }
}

// An install from before the data folder kept its LEADS exports in the
// working folder and its ledger names them by paths relative to it: after
// the first start moves the folder into the data folder, each report's
// file still downloads.
TEST_F(DataFolderStart, EarlierLeadsReportsStillDownloadAfterTheMove) {
  const fs::path old_cwd = fresh_scratch_dir("before-data-folder");
  fs::create_directories(old_cwd / "leads_exports");
  std::ofstream(old_cwd / "leads_exports" / "leads_20240105.csv") << "ticket,amount\nT-1,10.00\n";
  long long report_id = 0;
  {
    db::Session s;
    report_id = s.exec("INSERT INTO leads_reports (reported_at, filename, transaction_ids, status) "
                       "VALUES (now(), 'leads_exports/leads_20240105.csv', '[1]', 'pending') RETURNING id")[0][0]
                    .int64();
    s.commit();
  }
  SignedIn who = make_signed_in(db::EmployeeRole::manager);
  const fs::path here = fs::current_path();
  fs::current_path(old_cwd);
  auto server = start();
  fs::current_path(here);
  const std::string token = token_for(who);
  ASSERT_FALSE(token.empty()) << server->out;
  EXPECT_TRUE(fs::is_regular_file(data_ / "leads_exports" / "leads_20240105.csv")) << server->out;
  EXPECT_FALSE(fs::exists(old_cwd / "leads_exports"));
  auto c = client();
  auto r = c.Get("/api/leads/" + std::to_string(report_id) + "/download",
                 httplib::Headers{{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "ticket,amount\nT-1,10.00\n");
  EXPECT_NE(r->get_header_value("Content-Disposition").find("leads_20240105.csv"), std::string::npos);
}

// An export's file has no name in spool/, so what a crash leaves there can
// only be a named file of the fallback: it goes at the next start, and the
// folder stays private and empty while exports are served.
TEST_F(DataFolderStart, ExportFilesLeftByACrashGoAtStart) {
  fs::create_directories(data_ / "spool");
  std::ofstream(data_ / "spool" / "export-a1b2c3", std::ios::binary) << "half an export";
  SignedIn who = make_signed_in(db::EmployeeRole::manager);
  auto server = start();
  const std::string token = token_for(who);
  ASSERT_FALSE(token.empty()) << server->out;
  EXPECT_FALSE(fs::exists(data_ / "spool" / "export-a1b2c3"));
  EXPECT_NE(server->out.find("[spool] removed 1 export file(s)"), std::string::npos) << server->out;
  EXPECT_EQ(mode_of(data_ / "spool"), 0700u);
  auto r = client().Get("/api/audit/export.csv", httplib::Headers{{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.rfind("occurred_at,employee,", 0), 0u);
  EXPECT_TRUE(fs::is_empty(data_ / "spool"));
}

}  // namespace
}  // namespace corvance::testing
