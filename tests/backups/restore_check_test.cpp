// A restore test loads a backup into a throw-away database of the server's
// own: two servers on one cluster (a shop and its Hub, two shops) test
// their backups at once, and neither drops the other's database mid-run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "integrations/backup/engine.h"
#include "integrations/backup/restore.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;

namespace {

TEST(RestoreTestDatabase, EachServedDatabaseHasItsOwnValidName) {
  const std::string long_name(100, 'x');
  const std::string served[] = {"corvance", "shop_a", "Shop-A", "shop-a", "caf\xC3\xA9", long_name,
                                long_name + "y"};
  std::set<std::string> names;
  for (const std::string& s : served) {
    SCOPED_TRACE(s);
    const std::string name = restore::restore_test_database_for(s);
    EXPECT_EQ(name.rfind("halvek_restore_test_", 0), 0u) << name;
    EXPECT_LE(name.size(), 63u) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
    EXPECT_EQ(name, restore::restore_test_database_for(s)) << "the same on every run";
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(served)) << "names that read alike once folded or cut stay apart";
}

class TwoServersRestoreTests : public corvance::testing::DbTest {
 protected:
  void TearDown() override {
    backup_engine::set_backup_dir(std::nullopt);
    backup_engine::set_database_url(std::nullopt);
    fs::remove_all(root_);
  }
  // A backup of the database at `url` into `dir`.
  static std::string backup_of(const std::string& url, const fs::path& dir) {
    backup_engine::set_database_url(url);
    backup_engine::set_backup_dir(dir.string());
    const auto made = backup_engine::create_backup();
    EXPECT_EQ(made.status, "SUCCESS");
    return made.filename;
  }
  fs::path root_ = corvance::testing::fresh_scratch_dir("two-restore-tests");
};

// The other server runs in a child process of its own, started at the same
// moment as this one's test.
TEST_F(TwoServersRestoreTests, BothSucceedAtOnceOnOneCluster) {
  const std::string shop = corvance::testing::test_database_url();
  const std::string other = corvance::testing::create_empty_database("corvance_t_rt_other");
  corvance::testing::run_sql(other, "CREATE TABLE counted (id int); CREATE TABLE also (id int)");
  const std::string shop_backup = backup_of(shop, root_ / "shop");
  const std::string other_backup = backup_of(other, root_ / "other");

  int go[2], result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    const auto r = restore::verify_restore_target(other_backup);
    const std::string said = r.value("restorable", false) ? "ok" : r.value("reason", std::string("?"));
    [[maybe_unused]] auto n = ::write(result[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(result[1]);
  backup_engine::set_database_url(shop);
  backup_engine::set_backup_dir((root_ / "shop").string());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  const auto mine = restore::verify_restore_target(shop_backup);
  std::string theirs;
  char buf[512];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(go[1]);
  ::close(result[0]);

  EXPECT_EQ(mine["restorable"], true) << mine.dump();
  EXPECT_GT(mine.value("tables_restored", 0LL), 10) << mine.dump();
  EXPECT_EQ(theirs, "ok");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
