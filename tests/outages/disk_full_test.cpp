// A full disk, the database's or the server's own, is answered 507 with a
// sentence that says so, and a backup that runs out of space says why. The
// server's files go to a small tmpfs filled up (skipped where mounting is
// not permitted); PostgreSQL's own disk-full error is raised by a trigger,
// as a real full disk under the database can't be made cheaply.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "integrations/backup/engine.h"
#include "outages/outage_fixture.h"
#include "support/gunzip.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvance::outage_test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 4096;

// A tmpfs of a few pages on a fresh folder, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool mounted() const { return mounted_; }
  // Takes every free byte.
  void fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary);
    const std::string block(kPage, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// The exporter reads its folder once per process: this one.
const fs::path& leads_dir() {
  static const fs::path dir = [] {
    auto d = testing::fresh_scratch_dir("outage-leads");
    ::setenv("LEADS_OUTPUT_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

std::size_t pages(std::uintmax_t bytes) { return static_cast<std::size_t>((bytes + kPage - 1) / kPage); }

class DiskFull : public OutageTest {
 protected:
  void TearDown() override {
    testing::run_sql(testing::test_database_url(),
                     "DROP TRIGGER IF EXISTS corvance_t_disk_full ON customers; "
                     "DROP TRIGGER IF EXISTS corvance_t_disk_full ON customer_documents; "
                     "DROP FUNCTION IF EXISTS corvance_t_disk_full()");
    backup_engine::set_backup_dir(std::nullopt);
    OutageTest::TearDown();
  }
};

TEST_F(DiskFull, TheDatabasesFullDiskIsAnswered507) {
  testing::ScopedEnv key("DOC_ENCRYPTION_KEY", "outage test passphrase");
  // What PostgreSQL raises when it can't extend a table's file, first for
  // the ID images alone, then for the customers too.
  auto full = [](const char* table) {
    testing::run_sql(testing::test_database_url(),
                     std::string("CREATE OR REPLACE FUNCTION corvance_t_disk_full() RETURNS trigger LANGUAGE plpgsql "
                                 "AS $$ BEGIN RAISE EXCEPTION 'could not extend file \"base/1/2\": No space left on "
                                 "device' USING ERRCODE = 'disk_full'; END $$; CREATE TRIGGER corvance_t_disk_full "
                                 "BEFORE INSERT OR UPDATE ON ") +
                         table + " FOR EACH ROW EXECUTE FUNCTION corvance_t_disk_full()");
  };
  const long long customers = direct_count("SELECT count(*) FROM customers");
  const auto image = testing::form_file("file", "licence.jpg", "image/jpeg", std::string(900, 'j'));
  full("customer_documents");
  const testing::TestResponse images[] = {
      as_clerk_.post_form("/api/customers/" + std::to_string(seller_.id) + "/documents", {image}),
      as_clerk_.post_form("/api/customers/with-id", {testing::form_field("first_name", "Ida"),
                                                      testing::form_field("last_name", "Imaged"), image}),
  };
  full("customers");
  const testing::TestResponse rows[] = {
      as_clerk_.post("/api/customers", {{"first_name", "Ann"}, {"last_name", "Lee"}}),
      as_clerk_.patch("/api/customers/" + std::to_string(seller_.id), {{"first_name", "Samuel"}}),
  };
  for (const auto& r : {images[0], images[1], rows[0], rows[1]}) {
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.detail(), kDatabaseDiskFull);
  }
  // Nothing half-written: no customer claims an image it doesn't have.
  EXPECT_EQ(direct_count("SELECT count(*) FROM customers"), customers);
  EXPECT_EQ(direct_count("SELECT count(*) FROM customers WHERE first_name = 'Samuel'"), 0);
  EXPECT_EQ(direct_count("SELECT count(*) FROM customer_documents"), 0);
}

TEST_F(DiskFull, ALeadsExportOnAFullDiskIsAnswered507AndLeavesNothing) {
  auto bought = as_clerk_.post("/api/transactions/buy", buy());
  ASSERT_EQ(bought.status, 200) << bought.body;
  const std::string day = bought.json()["created_at"].get<std::string>().substr(0, 10);
  SmallDisk disk(leads_dir(), 16 * kPage);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  disk.fill();
  auto r = as_clerk_.post("/api/leads/generate?date=" + day);
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.detail(), kServerDiskFull);
  EXPECT_EQ(direct_count("SELECT count(*) FROM leads_reports"), 0);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(leads_dir()))
    files += e.path().filename() != "filler";
  EXPECT_EQ(files, 0u);  // no half-written export either
}

TEST_F(DiskFull, ABackupThatRunsOutOfSpaceNamesTheReason) {
  auto admin = testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
  TestClient as_admin;
  as_admin.with_token(admin.token);
  // The same dump, taken once where there is room, tells how much it needs.
  const fs::path roomy = testing::fresh_scratch_dir("outage-backup-sizes");
  backup_engine::set_backup_dir(roomy.string());
  const auto sized = backup_engine::create_backup();
  const std::uintmax_t plain = testing::gunzip_file(roomy / sized.filename).size();
  const std::uintmax_t packed = static_cast<std::uintmax_t>(sized.size_bytes);
  fs::remove_all(roomy);
  ASSERT_GT(packed, 2 * kPage) << "the test database dumps too small to fill a page";
  // Room for the plain dump and one page more: the compressed copy runs out.
  const fs::path dir = testing::fresh_scratch_dir("outage-backups");
  SmallDisk disk(dir, (pages(plain) + 1) * kPage);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  backup_engine::set_backup_dir(dir.string());
  auto r = as_admin.post("/api/backups/create");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json create = r.json()["steps"]["create"];
  EXPECT_EQ(create["success"], false);
  const std::string error = create["error"];
  EXPECT_NE(error.find(".sql.gz.partial: No space left on device"), std::string::npos) << error;
  EXPECT_EQ(r.json()["overall"], "FAILED");
}

}  // namespace
}  // namespace corvance::outage_test
