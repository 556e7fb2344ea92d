/*
 * Checks what happens when the server starts: the role picked from the arguments, the settings
 * read from the environment, the migration of the database and the stamp of the build. The plain
 * tests call the functions directly and work on process-wide environment variables. The migration
 * tests share a fixture whose steps are lambdas that write to one string of calls. A case sets the
 * revision, stamp or backup error the lambdas return or throw, runs the migration, then compares
 * the printed text, the order of the calls and the .last_build file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env_readers.h"
#include "integrations/backup/engine.h"
#include "server/serve.h"
#include "server/startup_migration.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;
using namespace corvance::server;
using namespace corvance::env;

namespace {

// A null value removes the variable, a state the cases must tell apart from an empty string;
// setenv itself can't take null.
void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// Each callback adds its own name to one string, so a single comparison shows that the right role
// ran and that no second one did.
TEST(RoleDispatch, PicksTheRoleAndItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    int status;
  };
  // The order of --hub and --hub-init doesn't matter: hub-init wins both ways. "db" counts only as
  // the first argument, so {"--hub", "db"} runs the hub. --help runs no role and still ends with
  // 0.
  std::vector<Case> cases = {
      {{}, "shop", 0},
      {{"--verbose"}, "shop", 0},
      {{"x", "--hub", "y"}, "hub", 0},
      {{"--hub", "--hub-init"}, "hub-init", 7},
      {{"--hub-init", "--hub"}, "hub-init", 7},
      // The database command takes what follows "db", its own --hub included.
      {{"db", "--hub", "current"}, "db --hub current", 3},
      {{"--hub", "db"}, "hub", 0},
      {{"--help"}, "", 0},
  };
  for (const auto& c : cases) {
    std::string ran;
    // Only hub-init and db return a status of their own. Their 7 and 3 differ from each other and
    // from the 0 that dispatch gives for hub and shop, so a lost or mixed-up status shows.
    Roles roles{[&] { ran += "hub-init"; return 7; }, [&] { ran += "hub"; }, [&] { ran += "shop"; },
                [&](const std::vector<std::string>& rest) {
                  ran += "db";
                  // The rest excludes the word "db" itself: {"db", "--hub", "current"} arrives as
                  // two arguments and gives "db --hub current".
                  for (const auto& a : rest) ran += " " + a;
                  return 3;
                }};
    EXPECT_EQ(dispatch(c.args, roles), c.status) << c.ran;
    EXPECT_EQ(ran, c.ran);
  }

  // The first lambda names int because a body that only throws would be deduced as void, which
  // doesn't fit a role that returns a status. The db role stays empty, since none of the three
  // calls below asks for it.
  Roles failing{[]() -> int { throw std::runtime_error("no"); }, [] { throw std::runtime_error("no"); },
                [] { throw std::runtime_error("Database did not become ready for migrations: x"); }, {}};
  ::testing::internal::CaptureStderr();
  // An exception must not leave dispatch: it becomes status 1, with the message on stderr.
  EXPECT_EQ(dispatch({}, failing), 1);
  EXPECT_EQ(dispatch({"--hub"}, failing), 1);
  EXPECT_EQ(dispatch({"--hub-init"}, failing), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Database did not become ready for migrations: x"), std::string::npos);
}

TEST(EnvReaders, YesNoSwitch) {
  struct Case {
    const char* value;
    bool fallback, want;
  };
  // Where the value decides, the fallback is mostly the opposite of the wanted result, so the
  // answer can't have come from the fallback. Unset and empty take the fallback. "False", "NO" and
  // "0" mean no, whatever their case or outer spaces; other words mean yes, and that includes
  // "off" and "disabled".
  for (const Case& c : std::vector<Case>{{nullptr, true, true},
                                         {"", true, true},
                                         {"   ", false, false},
                                         {" False ", true, false},
                                         {"NO", true, false},
                                         {"0", true, false},
                                         {"off", false, true},
                                         {"disabled", false, true},
                                         {"1", false, true}}) {
    set_or_unset("CORVANCE_T_SWITCH", c.value);
    EXPECT_EQ(env_true("CORVANCE_T_SWITCH", c.fallback), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("CORVANCE_T_SWITCH");
}

TEST(EnvReaders, ListsIntegersAndCertificateNames) {
  ::setenv("TLS_HOSTNAMES", " a.local , , LOCALHOST ", 1);
  ::setenv("TLS_IPS", "", 1);
  Sans s = collect_sans([] { return std::optional<std::string>("192.168.1.20"); });
  EXPECT_EQ(s.hostnames, (std::vector<std::string>{"a.local", "LOCALHOST", "localhost"}));
  EXPECT_EQ(s.ips, (std::vector<std::string>{"192.168.1.20", "127.0.0.1"}));

  ::unsetenv("TLS_HOSTNAMES");
  ::setenv("TLS_IPS", "127.0.0.1, 10.0.0.5", 1);
  // Both addresses are already in TLS_IPS, so neither is repeated and the configured order stays.
  s = collect_sans([] { return std::optional<std::string>("10.0.0.5"); });
  EXPECT_EQ(s.hostnames, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(s.ips, (std::vector<std::string>{"127.0.0.1", "10.0.0.5"}));

  ::unsetenv("TLS_IPS");
  // A callback that finds no address leaves just the loopback one.
  s = collect_sans([] { return std::optional<std::string>(); });
  EXPECT_EQ(s.ips, (std::vector<std::string>{"127.0.0.1"}));

  // Read as decimal in spite of the leading zero: an octal reading would stop at the 8. Outer
  // spaces are accepted, while inner spaces, trailing letters, a lone sign and empty text throw.
  EXPECT_EQ(parse_decimal(" 08443 ", "HTTPS_PORT"), 8443);
  for (const char* bad : {"", "abc", "80a", "8 0", "+"}) EXPECT_THROW(parse_decimal(bad, "PORT"), std::invalid_argument) << bad;
  EXPECT_EQ(quoted_list({"localhost", "127.0.0.1"}), "['localhost', '127.0.0.1']");
}

TEST(EnvFile, LoadsOnlyANamedRegularFileWithoutOverriding) {
  fs::path dir = fs::temp_directory_path() / ("corvance-env-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream(dir / "shop.env") << "CORVANCE_T_KEEP=file\nCORVANCE_T_NEW=file\n";
  ::setenv("CORVANCE_T_KEEP", "process", 1);
  ::unsetenv("CORVANCE_T_NEW");
  // A blank path, a missing file and a folder are all passed over in silence: nothing is printed,
  // thrown or set.
  for (std::string path : {std::string("  "), (dir / "missing.env").string(), dir.string()}) {
    ::setenv("ENV_FILE", path.c_str(), 1);
    ::testing::internal::CaptureStdout();
    load_env_file_from_env();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::getenv("CORVANCE_T_NEW"), nullptr) << path;
  }
  ::setenv("ENV_FILE", (" " + (dir / "shop.env").string() + " ").c_str(), 1);
  // The spaces around the path are trimmed. A variable the process already has keeps its value,
  // and only the absent one is taken from the file.
  load_env_file_from_env();
  EXPECT_STREQ(std::getenv("CORVANCE_T_KEEP"), "process");
  EXPECT_STREQ(std::getenv("CORVANCE_T_NEW"), "file");
  ::unsetenv("ENV_FILE");
  fs::remove_all(dir);
}

// The start-up migration with a scripted database and backup.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("mig").string();
    backup_engine::set_backup_dir(dir);
    // The lambdas capture this and read the fields when called, so a test can change current,
    // stamp or backup_error after SetUp and needn't replace the step.
    steps.current_revision = [this] { return current; };
    steps.head_revision = [] { return std::string("head"); };
    steps.upgrade_head = [this] { calls += "upgrade;"; };
    steps.create_backup = [this] {
      // Noted before the throw, so a failed backup still shows in calls.
      calls += "backup;";
      if (backup_error) throw std::runtime_error(*backup_error);
      return std::string("shop_2024-01-01_000000.sql.gz");
    };
    steps.build_stamp = [this] { return stamp; };
    steps.pause = std::chrono::milliseconds(0);
  }
  void TearDown() override {
    // The backup folder is a process-wide setting; left in place, it would point later tests at a
    // folder that is deleted here.
    backup_engine::set_backup_dir(std::nullopt);
    std::error_code ec;
    // Owner rights come back first, because a folder without write permission can't be emptied.
    // The error code keeps both calls from throwing when the folder is already gone.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  // Fits only runs that return. If run_migrations threw, the capture would stay open and gtest
  // would abort at the next one, so tests that expect an exception capture the output themselves.
  std::string run() {
    ::testing::internal::CaptureStdout();
    run_migrations(steps);
    return ::testing::internal::GetCapturedStdout();
  }
  // A missing file reads as "", the same as an empty one, so tests that need it to be absent ask
  // fs::exists.
  std::string stamp_file() {
    std::ifstream in(dir + "/.last_build", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
  MigrationSteps steps;
  // Empty means a database that has no revision yet.
  std::optional<std::string> current;
  // Empty means a development run, which has no build to record.
  std::optional<std::string> stamp;
  // When set, create_backup throws with this text.
  std::optional<std::string> backup_error;
  std::string calls;
};

TEST_F(MigrationTest, BacksUpOnlyBeforeAnUpdateAndRecordsTheStamp) {
  struct Case {
    const char* name;
    std::optional<std::string> current, stamp, recorded;  // recorded: .last_build content
    std::string calls, out;
  };
  const std::string taken = "[migrate] pre-update backup taken: shop_2024-01-01_000000.sql.gz\n";
  // The upgrade runs in each case; the backup depends on two questions. A database without a
  // revision gets none. Otherwise one is taken if the revision isn't head, or if the build has a
  // stamp unlike the recorded one: "9:9" against "10:20" gives a backup, while "10:20\n " counts
  // as equal because the recorded text is trimmed. The "upgrading" line appears only when a
  // revision is behind head.
  std::vector<Case> cases = {
      {"empty database", std::nullopt, "10:20", std::nullopt, "upgrade;", ""},
      {"at head, same build", "head", "10:20", "10:20\n ", "upgrade;", ""},
      {"at head, new build", "head", "10:20", "9:9", "backup;upgrade;", taken},
      {"at head, no stamp yet", "head", "10:20", std::nullopt, "backup;upgrade;", taken},
      {"at head, empty stamp file", "head", "10:20", "", "backup;upgrade;", taken},
      {"behind head", "rev1", "10:20", "10:20", "backup;upgrade;",
       taken + "[migrate] upgrading database rev1 -> head\n"},
      {"development run at head", "head", std::nullopt, "old", "upgrade;", ""},
      {"development run behind", "rev1", std::nullopt, std::nullopt, "backup;upgrade;",
       taken + "[migrate] upgrading database rev1 -> head\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case recorded. Where recorded is empty the folder itself is missing, so
    // the run has to create it before it can write the stamp.
    fs::remove_all(dir);
    if (c.recorded) {
      fs::create_directories(dir);
      std::ofstream(dir + "/.last_build", std::ios::binary) << *c.recorded;
    }
    current = c.current;
    stamp = c.stamp;
    calls.clear();
    EXPECT_EQ(run(), c.out);
    EXPECT_EQ(calls, c.calls);
    // The file ends up as exactly the stamp, even where it held "10:20\n " and already counted as
    // equal.
    if (c.stamp) EXPECT_EQ(stamp_file(), *c.stamp);
    else if (c.recorded) EXPECT_EQ(stamp_file(), *c.recorded) << "a development run leaves the file alone";
    else EXPECT_FALSE(fs::exists(dir + "/.last_build"));
  }
}

TEST_F(MigrationTest, AFailedBackupWarnsAndTheUpgradeGoesOn) {
  current = "rev1";
  stamp = "10:20";
  backup_error = "Backup failed: pg_dump: error: connection refused";
  EXPECT_EQ(run(),
            "[migrate] WARNING: pre-update backup FAILED (Backup failed: pg_dump: error: connection refused); "
            "upgrading anyway\n[migrate] upgrading database rev1 -> head\n");
  EXPECT_EQ(calls, "backup;upgrade;");
  // The stamp is recorded although the backup failed, so the next start of the same build at head
  // won't try another.
  EXPECT_EQ(stamp_file(), "10:20");
}

TEST_F(MigrationTest, AFailedUpgradeLeavesTheStampAlone) {
  current = "head";
  stamp = "10:20";
  steps.upgrade_head = [] { throw std::runtime_error("relation exists"); };
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(run_migrations(steps), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  // The stamp is written only after the upgrade succeeds. With none recorded, the next start backs
  // up again before its upgrade, as in the "no stamp yet" case above.
  EXPECT_FALSE(fs::exists(dir + "/.last_build"));
}

TEST_F(MigrationTest, AnUnwritableBackupFolderOnlyWarnsAboutTheStamp) {
  // A folder below a regular file can't be made, whoever runs the test.
  fs::create_directories(dir);
  std::ofstream(dir + "/file") << "x";
  backup_engine::set_backup_dir(dir + "/file/backups");
  current = std::nullopt;
  stamp = "10:20";
  std::string out = run();
  // rfind from position 0 tests for a prefix; what follows it is the system's own error text.
  EXPECT_EQ(out.rfind("[migrate] could not record build stamp: ", 0), 0u) << out;
  EXPECT_EQ(calls, "upgrade;");
}

TEST_F(MigrationTest, WaitsForTheDatabase) {
  int attempt = 0;
  // Fails three times, then reports an empty database on the fourth call, which is why the upgrade
  // follows without a backup.
  steps.current_revision = [&]() -> std::optional<std::string> {
    if (++attempt < 4) throw std::runtime_error("connection refused " + std::to_string(attempt));
    return std::nullopt;
  };
  EXPECT_EQ(run(),
            "[migrate] DB not ready (attempt 1/20): connection refused 1\n"
            "[migrate] DB not ready (attempt 2/20): connection refused 2\n"
            "[migrate] DB not ready (attempt 3/20): connection refused 3\n");
  EXPECT_EQ(calls, "upgrade;");

  attempt = 0;
  calls.clear();
  // Never succeeds, so the run must give up after 20 attempts. The final error carries the text of
  // the last attempt, one line is printed for each, and neither backup nor upgrade is called.
  steps.current_revision = [&]() -> std::optional<std::string> {
    throw std::runtime_error("refused " + std::to_string(++attempt));
  };
  ::testing::internal::CaptureStdout();
  try {
    run_migrations(steps);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Database did not become ready for migrations: refused 20");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(attempt, 20);
  EXPECT_NE(out.find("(attempt 20/20): refused 20\n"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
  EXPECT_EQ(calls, "");

  // The start's hold on the database waited first: one wait of 20 in all.
  attempt = 0;
  // Earlier failures count towards the 20: after 17 the numbering goes on at 18 and 20 - 17 = 3
  // attempts remain.
  steps.failed_before = 17;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(run_migrations(steps), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[migrate] DB not ready (attempt 18/20): refused 1\n"
            "[migrate] DB not ready (attempt 19/20): refused 2\n"
            "[migrate] DB not ready (attempt 20/20): refused 3\n");
}

TEST(BuildStamp, SizeAndWholeSecondsOfTheFile) {
  fs::path f = fs::temp_directory_path() / ("corvance-stamp-" + std::to_string(::getpid()));
  std::ofstream(f) << "12345";
  auto t = fs::file_time_type::clock::now();
  fs::last_write_time(f, t);
  // The time is read back from the file, since the file system may store it less finely than the
  // clock gives it. The file clock can have its own epoch, so it is converted to system time
  // before being cut to whole seconds.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(f)).time_since_epoch())
                  .count();
  // The 5 is the size in bytes of "12345".
  EXPECT_EQ(file_stamp(f.string()), "5:" + std::to_string(secs));
  fs::remove(f);
  EXPECT_EQ(file_stamp(f.string()), std::nullopt);
  EXPECT_EQ(build_stamp(), std::nullopt) << "a development build has no stamp";
}

}  // namespace
