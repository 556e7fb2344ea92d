// The automatic backup's schedule against a clock that jumped: a newest
// good backup stamped after the clock's present (taken while the clock ran
// fast) counts as due and as a problem in the status, so a clock set right
// again does not hold backups off for as long as it had run ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/time.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/scheduler.h"
#include "support/db_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/test_client.h"

namespace fs = std::filesystem;
using namespace corvance;
using Json = nlohmann::ordered_json;

namespace {

class BackupClock : public corvance::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    dir_ = corvance::testing::fresh_scratch_dir("backup-clock");
    backup_engine::set_backup_dir(dir_.string());
    admin_ = corvance::testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
    client_.with_token(admin_.token);
  }
  void TearDown() override {
    backup_engine::set_backup_dir(std::nullopt);
    fs::remove_all(dir_);
  }
  // A good backup's entry stamped `offset` from now (negative: in the past).
  static std::string stamp(std::chrono::minutes offset) {
    return to_iso(std::chrono::floor<std::chrono::seconds>(utc_now() + offset));
  }
  static void good_backup(const std::string& timestamp) {
    backup_engine::append_manifest(Json{{"timestamp", timestamp},
                                        {"status", "SUCCESS"},
                                        {"filename", "shop_" + timestamp + ".sql.gz"},
                                        {"size_bytes", 1},
                                        {"sha256", "x"},
                                        {"database", "shop"}});
  }
  fs::path dir_;
  corvance::testing::SignedIn admin_;
  corvance::testing::TestClient client_;
};

TEST_F(BackupClock, AStampFromTheFutureIsDueAndAProblem) {
  using std::chrono::hours;
  using std::chrono::minutes;
  ASSERT_EQ(scheduler::auto_interval_hours(), 4.0);
  struct Case {
    const char* what;
    std::vector<minutes> stamps;  // good backups, oldest first
    bool due;
    bool problem;
  };
  const Case cases[] = {
      {"no backup yet", {}, true, false},
      {"an hour old", {-hours(1)}, false, false},
      {"five hours old", {-hours(5)}, true, false},
      {"taken while the clock ran a day ahead", {hours(24)}, true, true},
      {"an hour ahead", {hours(1)}, true, true},
      {"two minutes ahead (a clock nudged back)", {minutes(2)}, false, false},
      {"the day-ahead one followed by one on the set-right clock", {hours(24), -minutes(10)}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string newest;
    for (auto offset : c.stamps) good_backup(newest = stamp(offset));
    EXPECT_EQ(scheduler::backup_due(), c.due);
    auto r = client_.get("/api/backups/status");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json problem = r.json()["problem"];
    if (!c.problem) {
      EXPECT_TRUE(problem.is_null()) << problem;
      continue;
    }
    ASSERT_TRUE(problem.is_string());
    const std::string text = problem.get<std::string>();
    EXPECT_EQ(text.rfind("The latest backup is dated " + newest + " UTC, later than this computer's clock (", 0), 0u)
        << text;
    EXPECT_NE(text.find(" UTC): the clock was wrong then or is wrong now. A new backup is taken at the next check."),
              std::string::npos)
        << text;
  }
}

// The names in this process's thread list, as ps and top show them.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    out.push_back(name);
  }
  return out;
}

bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(AutoBackupThread, IsNamedInTheThreadList) {
  corvance::testing::ScopedEnv on("BACKUP_AUTO", "1");
  ASSERT_FALSE(has_thread("auto-backup"));
  scheduler::start_auto_backup();
  // The thread names itself as it begins; it then sleeps through this test.
  for (int i = 0; i < 500 && !has_thread("auto-backup"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has_thread("auto-backup")) << ::testing::PrintToString(thread_names());
}

}  // namespace
