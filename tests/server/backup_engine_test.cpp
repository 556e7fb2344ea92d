#include "integrations/backup/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "db/session.h"
#include "support/db_fixture.h"
#include "support/gunzip.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;

namespace {

std::vector<nlohmann::ordered_json> manifest(const std::string& dir) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(dir + "/backup_manifest.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

class BackupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("backup").string();
    backup_engine::set_backup_dir(dir + "/backups");
  }
  void TearDown() override {
    backup_engine::set_backup_dir(std::nullopt);
    backup_engine::set_database_url(std::nullopt);
    backup_engine::set_store_slug(nullptr);
    fs::remove_all(dir);
  }
  std::string dir;
};

TEST_F(BackupEngineTest, DumpsGzipsHashesAndRecords) {
  std::string url = corvance::testing::create_empty_database("corvance_t_backup");
  corvance::testing::run_sql(url,
                   "CREATE TABLE settings (key varchar(100) PRIMARY KEY, value text);"
                   "INSERT INTO settings VALUES ('shop_name', 'Joe''s Pawn & Gold');"
                   "CREATE TABLE ledger (id int); INSERT INTO ledger VALUES (42);");
  db::pool::configure(url);
  backup_engine::set_database_url(url);

  mode_t old_umask = ::umask(022);
  auto rec = backup_engine::create_backup();
  ::umask(old_umask);
  EXPECT_EQ(rec.status, "SUCCESS");
  EXPECT_EQ(rec.filename.rfind("Joe-s-Pawn-Gold_", 0), 0u) << rec.filename;
  EXPECT_EQ(rec.filename.size(), std::string("Joe-s-Pawn-Gold_2024-01-01_000000.sql.gz").size());
  std::string path = dir + "/backups/" + rec.filename;
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.substr(0, path.size() - 3))) << "the plain dump is removed";
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "customer data: owner-only";
  EXPECT_EQ(rec.size_bytes, static_cast<long long>(fs::file_size(path)));
  EXPECT_EQ(rec.sha256.size(), 64u);
  EXPECT_EQ(rec.database, url.substr(url.rfind('/') + 1));
  std::string sql = corvance::testing::gunzip_file(path);
  EXPECT_NE(sql.find("ledger"), std::string::npos);
  EXPECT_NE(sql.find("DROP TABLE IF EXISTS"), std::string::npos) << "--clean --if-exists";

  auto lines = manifest(dir + "/backups");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "status", "filename", "size_bytes", "sha256", "database"}));
  EXPECT_EQ(lines[0]["sha256"], rec.sha256);
}

TEST_F(BackupEngineTest, AFailedDumpIsRecordedAndRaised) {
  std::string admin = corvance::testing::admin_url();
  backup_engine::set_database_url(admin.substr(0, admin.rfind('/')) + "/corvance_no_such_db");
  backup_engine::set_store_slug([] { return std::string("shop"); });
  try {
    backup_engine::create_backup();
    ADD_FAILURE() << "no error";
  } catch (const backup_engine::BackupFailed& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("Backup failed: ", 0), 0u);
    EXPECT_NE(what.find("corvance_no_such_db"), std::string::npos) << what;
    EXPECT_NE(what.back(), '\n');
  }
  auto lines = manifest(dir + "/backups");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "FAILED");
  EXPECT_TRUE(lines[0]["filename"].is_null());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/backups"), fs::directory_iterator()), 1)
      << "only the manifest";
}

// pg_dump stand-in that records how it was called.
TEST_F(BackupEngineTest, ThePasswordReachesTheDumpToolOnlyThroughItsEnvironment) {
  fs::create_directories(dir + "/bin");
  std::string tool = dir + "/bin/pg_dump";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > \"" << dir << "/args\"\n"
                         "printf '%s' \"$PGPASSWORD\" > \"" << dir << "/password\"\n"
                         "while [ $# -gt 0 ]; do [ \"$1\" = -f ] && stat -c %a \"$2\" > \"" << dir << "/mode\" "
                         "&& echo dump > \"$2\"; shift; done\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir + "/bin:" + old_path).c_str(), 1);
  backup_engine::set_database_url(
      "postgresql://clerk:s%40cret%2F1@db.example:6543/shop?connect_timeout=3&sslmode=require");
  backup_engine::set_store_slug([] { return std::string("shop"); });
  auto rec = backup_engine::create_backup();
  ::setenv("PATH", old_path.c_str(), 1);

  std::ifstream args_in(dir + "/args");
  std::vector<std::string> args;
  for (std::string a; std::getline(args_in, a);) args.push_back(a);
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"-h", "db.example", "-p", "6543", "-U", "clerk", "-d"}));
  // The database with the URL's own parameters, then the time-outs and
  // keep-alives of the server's own connections where the URL sets none,
  // and a name its connection is known by.
  EXPECT_EQ(args[7].substr(0, args[7].rfind('-')),
            "dbname='shop' connect_timeout='3' sslmode='require' keepalives='1' keepalives_idle='10' "
            "keepalives_interval='5' keepalives_count='3' tcp_user_timeout='30000' application_name='corvance backup " +
                std::to_string(::getpid()));
  EXPECT_EQ(args[8], "-f");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 10, args.end()),
            (std::vector<std::string>{"--clean", "--if-exists", "--no-owner", "--no-privileges"}));
  for (const auto& a : args) EXPECT_EQ(a.find("s@cret"), std::string::npos);
  std::ifstream pw(dir + "/password");
  std::string password((std::istreambuf_iterator<char>(pw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(password, "s@cret/1");
  EXPECT_EQ(rec.database, "shop");
  std::ifstream mode_in(dir + "/mode");
  std::string mode;
  std::getline(mode_in, mode);
  EXPECT_EQ(mode, "600") << "the plain dump is owner-only while it is written";
}

TEST(BackupEngine, SlugsAndDatabaseUrls) {
  EXPECT_EQ(backup_engine::slugify("  Joe's -- Pawn & Gold! "), "Joe-s-Pawn-Gold");
  EXPECT_EQ(backup_engine::slugify("Café"), "Caf");
  EXPECT_EQ(backup_engine::slugify("***"), "");

  auto t = backup_engine::parse_database_url("postgresql://postgres@127.0.0.1/corvance?sslmode=disable");
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, "5432");
  EXPECT_EQ(t.user, "postgres");
  EXPECT_EQ(t.password, "");
  EXPECT_EQ(t.dbname, "corvance");
  EXPECT_EQ(t.options, (std::vector<std::pair<std::string, std::string>>{{"sslmode", "disable"}}));
  EXPECT_THROW(backup_engine::parse_database_url("mysql://x/y"), std::invalid_argument);
  EXPECT_THROW(backup_engine::parse_database_url("postgresql://host:5432/"), std::invalid_argument);
}

}  // namespace
