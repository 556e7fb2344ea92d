// The Hub's backups of its own database, and its audit entries riding in
// the caller's transaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hub/audit.h"
#include "hub/backup.h"
#include "hub_fixture.h"
#include "integrations/backup/engine.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

class HubBackups : public HubTest {};

TEST_F(HubBackups, RunVerifiesItsFileAndNamesItForTheHub) {
  fs::path dir = fresh_scratch_dir("hub-backups");
  ScopedEnv backup_dir("BACKUP_DIR", dir.c_str());
  ScopedEnv shop_url("DATABASE_URL", "postgresql://shop:pw@127.0.0.1:1/shop");
  auto result = hub_backup::run_once();
  std::string name = result["filename"];
  EXPECT_EQ(name.rfind("Corvance-Hub_", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("Corvance-Hub_2026-03-01_140501.sql.gz").size());
  EXPECT_EQ(result["status"], "SUCCESS");
  EXPECT_EQ(result["verified"], true);
  EXPECT_TRUE(fs::exists(dir / name));
  // Compressed at level 9, as the shop's are: the gzip header's XFL byte is 2.
  std::ifstream gz(dir / name, std::ios::binary);
  char head[10] = {};
  ASSERT_TRUE(gz.read(head, sizeof head));
  EXPECT_EQ(static_cast<unsigned char>(head[8]), 2);
  EXPECT_EQ(hub_backup::run_line(result), name + "  verified=True");
  EXPECT_EQ(std::string(std::getenv("DATABASE_URL")), hub_database_url());
  // The manifest never holds the verification flag.
  std::ifstream manifest(dir / backup_engine::MANIFEST_FILE);
  std::string line;
  std::getline(manifest, line);
  EXPECT_EQ(line.find("verified"), std::string::npos);

  // A tampered file reads as unverified.
  std::ofstream(dir / name, std::ios::app) << "x";
  EXPECT_FALSE(backup_engine::verify_backup(name)["valid"].get<bool>());
  fs::remove_all(dir);
}

TEST_F(HubBackups, NeverFallsBackToAnotherFolder) {
  ScopedEnv empty("BACKUP_DIR", "");
  EXPECT_THROW(hub_backup::run_once(), std::runtime_error);
}

TEST(HubBackupInterval, Parsing) {
  EXPECT_EQ(hub_backup::parse_interval_hours("24") * 3600, 86400);
  EXPECT_EQ(hub_backup::parse_interval_hours(" 0.5 ") * 3600, 1800);
  for (const char* bad : {"", "0", "-1", "abc", "1h", "inf", "nan"})
    EXPECT_THROW(hub_backup::parse_interval_hours(bad), std::invalid_argument) << bad;
}

class HubAuditTrail : public HubTest {};

TEST_F(HubAuditTrail, EntriesLiveAndDieWithTheirTransaction) {
  long long before = count("SELECT count(*) FROM hub_audit");
  {
    db::Session s;
    hub_audit::record(s, "hub.test_one");
    hub_audit::record(s, "hub.test_two", "owner", "detail", "10.0.0.5");
    s.commit();
  }
  {
    db::Session s;
    auto r = s.exec("SELECT actor, detail, ip_address, occurred_at FROM hub_audit WHERE action = 'hub.test_one'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]["actor"].is_null());
    EXPECT_TRUE(r[0]["detail"].is_null());
    EXPECT_TRUE(r[0]["ip_address"].is_null());
    EXPECT_EQ(count("SELECT count(*) FROM hub_audit a JOIN hub_audit b ON a.action = 'hub.test_one' "
                    "AND b.action = 'hub.test_two' AND b.id > a.id"),
              1);
  }
  {
    db::Session s;
    hub_audit::record(s, "hub.rolled_back");
  }  // closed without a commit
  {
    db::Session s;
    s.exec("INSERT INTO hub_settings (key, value) VALUES ('audit_test', 'x')");
    EXPECT_THROW(hub_audit::record(s, "hub.too_long", std::string(121, 'a')), db::DbError);
    EXPECT_THROW(s.commit(), db::DbError);
  }
  EXPECT_EQ(count("SELECT count(*) FROM hub_audit"), before + 2);
  EXPECT_EQ(count("SELECT count(*) FROM hub_settings WHERE key = 'audit_test'"), 0);
}

}  // namespace
}  // namespace corvance::testing
