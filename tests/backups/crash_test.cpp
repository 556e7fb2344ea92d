// A server killed in the middle of a backup or a restore, then started
// again: nothing half-written is ever listed, kept or served, and the next
// start-up removes what the killed run left. The real server runs as a child
// process; its pg_dump is a stand-in that writes a little and then hangs, so
// the kill always lands while the dump is being written.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "integrations/backup/engine.h"
#include "support/answer_check.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class BackupCrash : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    db::pool::configure(test_database_url());
    fs::create_directories(bin_);
    // Writes the start of a dump, says who it is, and hangs until killed.
    const fs::path fake = bin_ / "pg_dump.exe";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = -f ] && out=\"$2\"; shift; done\n"
                           "printf -- '--\\n-- PostgreSQL database dump\\n' > \"$out\"\n"
                           "echo $$ > '" + (data_ / "dumping.tmp").string() + "'\n"
                           "mv '" + (data_ / "dumping.tmp").string() + "' '" + marker().string() + "'\n"
                           "exec sleep 600\n";
    fs::permissions(fake, fs::perms::owner_all);
  }
  void TearDown() override {
    server_.reset();
    kill_dump();
    fs::remove_all(data_);
  }

  fs::path marker() const { return data_ / "dumping"; }
  fs::path backups() const { return data_ / "backups"; }

  void start() {
    auto vars = data_folder_env(data_.c_str(), test_database_url().c_str());
    vars["PG_BIN"] = bin_.c_str();
    server_ = std::make_unique<Process>(std::vector<std::string>{}, vars);
    port_ = std::to_string(server_->port_after(kShopPlainHttp));
    auto c = client();
    for (int i = 0; i < 12 && !get_when_up(c, "/api/health"); ++i) {
    }
    ASSERT_TRUE(c.Get("/api/health")) << server_->out;
  }
  // SIGKILL: no destructor, no clean-up of its own.
  void crash() {
    server_.reset();
    kill_dump();
  }
  void kill_dump() {
    std::ifstream in(marker());
    long pid = 0;
    if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    in.close();
    fs::remove(marker());
  }
  // The stand-in dump has started (or the time-out passed).
  bool dumping() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(marker()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(marker());
  }
  // A request that the crash cuts off, sent from a thread of its own.
  std::thread send_and_hang(const std::string& path) {
    return std::thread([this, path] {
      auto c = client();
      c.set_read_timeout(std::chrono::seconds(300));
      c.Post(path, httplib::Headers{{"Authorization", "Bearer " + token_}}, std::string(), "application/json");
    });
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", std::stoi(port_)); }
  httplib::Result get(const std::string& path) {
    auto c = client();
    return c.Get(path, httplib::Headers{{"Authorization", "Bearer " + token_}});
  }
  void sign_in_admin() {
    SignedIn who = make_signed_in(db::EmployeeRole::admin);
    auto c = client();
    auto r = c.Post("/api/employees/authenticate", Json{{"pin", who.pin}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    token_ = Json::parse(r->body)["token"];
  }
  // The names in `dir`, the manifest left out.
  static std::vector<std::string> files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().filename() != backup_engine::MANIFEST_FILE)
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path data_ = fresh_scratch_dir("backup-crash");
  fs::path bin_ = data_ / "bin";
  std::string port_;  // the one the server got
  std::unique_ptr<Process> server_;
  std::string token_;
};

TEST_F(BackupCrash, AKilledBackupLeavesNothingToListOrServe) {
  start();
  sign_in_admin();
  std::thread run = send_and_hang("/api/backups/create");
  ASSERT_TRUE(dumping()) << server_->out;

  // Meanwhile another run is skipped, with its shape and nothing more.
  auto c = client();
  auto skipped = c.Post("/api/backups/create", httplib::Headers{{"Authorization", "Bearer " + token_}},
                        std::string(), "application/json");
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->status, 200) << skipped->body;
  const Json report = Json::parse(skipped->body);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"overall", "steps"}));
  EXPECT_EQ(report["steps"], Json::object());
  AnswerCheck check(Json::parse(c.Get("/openapi.json")->body));
  check.add("POST", "/api/backups/create", report);
  check.expect_all_match();

  // Only the partial dump is there, under a name nothing else takes.
  const auto during = files(backups());
  ASSERT_EQ(during.size(), 1u);
  const std::string partial = during[0];
  ASSERT_EQ(partial.size() > 12 && partial.substr(partial.size() - 12) == ".sql.partial", true) << partial;
  const std::string would_be = partial.substr(0, partial.size() - 8) + ".gz";

  crash();
  run.join();
  EXPECT_TRUE(fs::exists(backups() / partial)) << "the kill left it";

  start();
  EXPECT_EQ(files(backups()), std::vector<std::string>{}) << server_->out;
  EXPECT_TRUE(server_->wait_for("left by an interrupted backup or restore")) << server_->out;
  auto list = get("/api/backups/list");
  ASSERT_TRUE(list);
  EXPECT_EQ(Json::parse(list->body), Json::array());
  auto dl = get("/api/backups/download/" + would_be);
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 404);
}

TEST_F(BackupCrash, AKilledRestoreLeavesItsScratchFilesOnlyUntilTheNextStart) {
  // A good backup, made here with the real pg_dump.
  backup_engine::set_backup_dir(backups().string());
  backup_engine::set_store_slug([] { return std::string("before"); });
  const auto backup = backup_engine::create_backup();
  backup_engine::set_backup_dir(std::nullopt);
  backup_engine::set_store_slug(nullptr);

  start();
  sign_in_admin();
  std::thread restore = send_and_hang("/api/backups/restore/" + backup.filename + "?confirm=true");
  // The restore has decompressed the backup and is taking its undo point.
  ASSERT_TRUE(dumping()) << server_->out;
  const fs::path scratch = backups() / "restore_scratch";
  EXPECT_EQ(files(scratch).size(), 1u);
  crash();
  restore.join();
  EXPECT_EQ(files(scratch).size(), 1u) << "the kill left it";

  start();
  EXPECT_EQ(files(scratch), std::vector<std::string>{});
  EXPECT_EQ(files(backups()), std::vector<std::string>{backup.filename}) << "the backup itself stays";
  auto dl = get("/api/backups/download/" + backup.filename);
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 200);
  EXPECT_EQ(dl->body.size(), static_cast<std::size_t>(backup.size_bytes));
}

}  // namespace
}  // namespace corvance::testing
