// The manifest, verification, retention and the client-tool lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/time.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/pgtools.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;
using Json = backup_engine::Json;

namespace {

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("manifest").string();
    backup_engine::set_backup_dir(dir);
  }
  void TearDown() override {
    backup_engine::set_backup_dir(std::nullopt);
    backup_engine::set_retention_days(std::nullopt);
    fs::remove_all(dir);
  }
  // A backup file with its SUCCESS entry, `age_days` old.
  void add_backup(const std::string& name, double age_days, bool with_file = true) {
    fs::create_directories(dir);
    if (with_file) std::ofstream(dir + "/" + name) << name;
    auto ts = utc_now() - std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::duration<double, std::ratio<86400>>(age_days));
    backup_engine::append_manifest(Json{{"timestamp", to_iso(ts)},
                                        {"status", "SUCCESS"},
                                        {"filename", name},
                                        {"size_bytes", 1},
                                        {"sha256", with_file ? backup_engine::hash_file(dir + "/" + name) : "x"},
                                        {"database", "shop"}});
  }
  std::string read_manifest() {
    std::ifstream in(dir + "/backup_manifest.jsonl", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string dir;
};

TEST_F(ManifestTest, LinesAreAsciiWithSpacedSeparatorsAndReadBackNewestFirst) {
  fs::create_directories(dir);
  backup_engine::append_manifest(Json{{"timestamp", "2024-01-02T03:04:05"},
                                      {"status", "FAILED"},
                                      {"error", "Verbindung fehlgeschlagen: \xC3\xBC \"q\"\\ \xF0\x9F\x98\x80/\t"},
                                      {"filename", nullptr}});
  backup_engine::append_manifest(Json{{"status", "PRUNED"}, {"filename", "a.sql.gz"}});
  EXPECT_EQ(read_manifest(),
            "{\"timestamp\": \"2024-01-02T03:04:05\", \"status\": \"FAILED\", \"error\": \"Verbindung "
            "fehlgeschlagen: \\u00fc \\\"q\\\"\\\\ \\ud83d\\ude00/\\t\", \"filename\": null}\n"
            "{\"status\": \"PRUNED\", \"filename\": \"a.sql.gz\"}\n");
  auto all = backup_engine::list_backups();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "PRUNED");
  EXPECT_EQ(all[1]["error"], "Verbindung fehlgeschlagen: \xC3\xBC \"q\"\\ \xF0\x9F\x98\x80/\t");
}

// A name's bytes are read as well-formed UTF-8 or not at all: an overlong
// form never comes back as the character it would spell ("/", "..", "\\",
// NUL), and a surrogate or a sequence past U+10FFFF never makes a line no
// reader takes. Each maximal ill-formed subpart is one U+FFFD; the
// manifest reads back whole.
TEST_F(ManifestTest, IllFormedUtf8InANameIsWrittenAsReplacementCharacters) {
  const std::string r = "\\ufffd";
  const std::pair<std::string, std::string> cases[] = {
      {"\xE0\x80\xAF", r + r + r},                  // "/" in three bytes
      {"\xC0\xAF", r + r},                           // and in two
      {"\xE0\x80\xAE\xE0\x80\xAE", r + r + r + r + r + r},  // ".."
      {"\xE0\x81\x9C", r + r + r},                  // "\\"
      {"\xF0\x80\x80\x80", r + r + r + r},             // NUL
      {"\xED\xA0\x80", r + r + r},                  // the surrogate U+D800
      {"\xF4\x90\x80\x80", r + r + r + r},             // U+110000
      {"\xE2\x82", r},                             // cut short: one subpart
      {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},         // well-formed stays
  };
  fs::create_directories(dir);
  for (const auto& [bytes, escaped] : cases) {
    const std::string name = "x" + bytes + ".sql.gz";
    EXPECT_EQ(backup_engine::manifest_line(Json{{"filename", name}}), "{\"filename\": \"x" + escaped + ".sql.gz\"}")
        << Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    backup_engine::append_manifest(Json{{"status", "PRUNED"}, {"filename", name}});
  }
  const auto all = backup_engine::list_backups();
  ASSERT_EQ(all.size(), std::size(cases));
  EXPECT_EQ(all[0]["filename"], "x\xF0\x9F\x98\x80.sql.gz");
  EXPECT_EQ(all.back()["filename"], "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.sql.gz");
}

TEST_F(ManifestTest, NoManifestAndADamagedOne) {
  EXPECT_TRUE(backup_engine::list_backups().empty());
  EXPECT_FALSE(backup_engine::get_last_successful_backup());
  EXPECT_EQ(backup_engine::verify_backup("x.sql.gz"), (Json{{"valid", false}, {"reason", "No manifest found"}}));
  EXPECT_EQ(backup_engine::apply_retention_policy()["deleted_count"], 0);
  EXPECT_TRUE(fs::is_directory(dir));

  add_backup("a.sql.gz", 0);
  std::ofstream(dir + "/backup_manifest.jsonl", std::ios::app) << "{\"status\": \"SUCC";
  EXPECT_ANY_THROW(backup_engine::list_backups());
  EXPECT_ANY_THROW(backup_engine::verify_backup("a.sql.gz"));
}

// A crash or a full disk cuts the last line short: the next entry still
// starts a line of its own, so mending the file (dropping the cut line)
// never takes the new backup's entry with it.
TEST_F(ManifestTest, AnAppendAfterACutLineStartsALineOfItsOwn) {
  add_backup("a.sql.gz", 1);
  const std::string whole = read_manifest();
  std::ofstream(dir + "/backup_manifest.jsonl", std::ios::app) << "{\"timestamp\": \"2024-01-0";
  add_backup("b.sql.gz", 0);
  const std::string after = read_manifest();
  ASSERT_EQ(after.rfind(whole + "{\"timestamp\": \"2024-01-0\n", 0), 0u) << after;
  const std::string added = after.substr(whole.size() + std::string("{\"timestamp\": \"2024-01-0\n").size());
  EXPECT_EQ(added.find('\n'), added.size() - 1) << added;

  std::ofstream(dir + "/backup_manifest.jsonl", std::ios::trunc) << whole << added;
  EXPECT_EQ(backup_engine::verify_backup("b.sql.gz")["valid"], true);
  EXPECT_EQ(backup_engine::list_backups().size(), 2u);
  // A whole last line, or an empty manifest, gets no blank line before the entry.
  add_backup("c.sql.gz", 0);
  EXPECT_EQ(backup_engine::list_backups().size(), 3u);
  std::ofstream(dir + "/backup_manifest.jsonl", std::ios::trunc).close();
  add_backup("d.sql.gz", 0);
  ASSERT_EQ(backup_engine::list_backups().size(), 1u);
  EXPECT_EQ(read_manifest().find('\n'), read_manifest().size() - 1);
}

TEST_F(ManifestTest, VerificationOutcomes) {
  add_backup("a.sql.gz", 1);
  add_backup("gone.sql.gz", 1);
  fs::remove(dir + "/gone.sql.gz");
  std::ofstream(dir + "/stray.sql.gz") << "no record";
  // A later SUCCESS entry for the same name wins.
  std::ofstream(dir + "/b.sql.gz") << "old";
  add_backup("b.sql.gz", 2);
  std::ofstream(dir + "/b.sql.gz") << "new";
  add_backup("b.sql.gz", 1);

  struct Case {
    std::string name, reason;
    bool valid;
  } cases[] = {
      {"a.sql.gz", "Hash match", true},
      {"b.sql.gz", "Hash match", true},
      {"gone.sql.gz", "Backup file missing from disk", false},
      {"stray.sql.gz", "No manifest record for this file", false},
      {"../etc/passwd", "No manifest record for this file", false},
  };
  for (const auto& c : cases) {
    Json r = backup_engine::verify_backup(c.name);
    EXPECT_EQ(r["valid"], c.valid) << c.name;
    EXPECT_EQ(r["reason"], c.reason) << c.name;
  }
  std::ofstream(dir + "/a.sql.gz") << "tampered";
  Json bad = backup_engine::verify_backup("a.sql.gz");
  EXPECT_EQ(bad["valid"], false);
  EXPECT_EQ(bad["reason"], "HASH MISMATCH \xE2\x80\x94 file may be corrupted or tampered with");
  EXPECT_NE(bad["recorded_hash"], bad["current_hash"]);
}

TEST_F(ManifestTest, RetentionKeepsTheNewestTenAndPrunesOnlyOldFilesOnce) {
  backup_engine::set_retention_days(30);
  // Newest ten: two of them very old, one without its file; all are kept.
  for (int i = 0; i < 7; ++i) add_backup("new" + std::to_string(i) + ".sql.gz", 100 - i);
  add_backup("newgone.sql.gz", 1, false);
  add_backup("newold1.sql.gz", 0.5);
  add_backup("newold2.sql.gz", 0.1);
  // Appended before them: older entries; only those past 30 days go.
  std::vector<std::string> names;
  std::string before = read_manifest();
  fs::remove(dir + "/backup_manifest.jsonl");
  add_backup("old_recent.sql.gz", 29.9);
  add_backup("old_stale.sql.gz", 31);
  add_backup("old_missing.sql.gz", 40, false);
  std::ofstream(dir + "/backup_manifest.jsonl", std::ios::app) << before;

  Json r = backup_engine::apply_retention_policy();
  EXPECT_EQ(r, (Json{{"deleted_count", 1}, {"deleted", {"old_stale.sql.gz"}}}));
  EXPECT_FALSE(fs::exists(dir + "/old_stale.sql.gz"));
  EXPECT_TRUE(fs::exists(dir + "/old_recent.sql.gz"));
  EXPECT_TRUE(fs::exists(dir + "/new0.sql.gz"));
  auto last = backup_engine::list_backups()[0];
  EXPECT_EQ(last["status"], "PRUNED");
  EXPECT_EQ(last["reason"], "Exceeded 30 day retention");
  // A second pass finds nothing left to delete and writes nothing.
  auto lines = backup_engine::list_backups().size();
  EXPECT_EQ(backup_engine::apply_retention_policy()["deleted_count"], 0);
  EXPECT_EQ(backup_engine::list_backups().size(), lines);

  // A retention of 0 removes everything beyond the kept ten.
  backup_engine::set_retention_days(0);
  EXPECT_EQ(backup_engine::apply_retention_policy()["deleted"], Json({"old_recent.sql.gz"}));
}

// Retention deletes backups of this folder only: an old entry beyond the
// kept ten that names anything else (a path out of the folder, a file in a
// subfolder, a file that is no backup) is left, and said once.
TEST_F(ManifestTest, RetentionDeletesOnlyBackupsInsideTheFolder) {
  const std::string root = dir;
  dir = root + "/backups";
  backup_engine::set_backup_dir(dir);
  backup_engine::set_retention_days(30);
  fs::create_directories(dir + "/sub");
  const std::vector<std::pair<std::string, std::string>> strays = {
      {"../outside.txt", root + "/outside.txt"},
      {"../outside.sql.gz", root + "/outside.sql.gz"},
      {root + "/outside.sql.gz", root + "/outside.sql.gz"},
      {"sub/inner.sql.gz", dir + "/sub/inner.sql.gz"},
      {"./notes.sql.gz", dir + "/notes.sql.gz"},
      {"notes.txt", dir + "/notes.txt"},
  };
  for (const auto& [name, file] : strays) {
    std::ofstream(file) << "not a backup";
    add_backup(name, 60, false);
  }
  add_backup("old.sql.gz", 60);
  for (int i = 0; i < backup_engine::RETENTION_KEEP_MIN; ++i) add_backup("new" + std::to_string(i) + ".sql.gz", 0);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(backup_engine::apply_retention_policy(), (Json{{"deleted_count", 1}, {"deleted", {"old.sql.gz"}}}));
  EXPECT_EQ(backup_engine::apply_retention_policy()["deleted_count"], 0);
  const std::string log = ::testing::internal::GetCapturedStdout();
  for (const auto& [name, file] : strays) {
    EXPECT_TRUE(fs::exists(file)) << name;
    const std::string line = "[backup] retention left the manifest entry '" + name + "' alone";
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said twice: " << log;
  }
  EXPECT_FALSE(fs::exists(dir + "/old.sql.gz"));
  int pruned = 0;
  for (const auto& e : backup_engine::list_backups()) pruned += e["status"] == "PRUNED";
  EXPECT_EQ(pruned, 1);
  fs::remove_all(root);
}

TEST(PgTools, LookupOrder) {
  fs::path root = corvance::testing::fresh_scratch_dir("pgtools");
  fs::create_directories(root / "bin");
  fs::create_directories(root / "empty");
  std::ofstream(root / "bin" / "pg_dump") << "#!/bin/sh\n";
  fs::permissions(root / "bin" / "pg_dump", fs::perms::owner_all);
  {
    corvance::testing::ScopedEnv bin("PG_BIN", (root / "bin").c_str());
    EXPECT_EQ(pgtools::pg_tool("pg_dump"), (root / "bin" / "pg_dump").string()) << "PG_BIN wins over PATH";
  }
  {
    corvance::testing::ScopedEnv bin("PG_BIN", (root / "empty").c_str());
    corvance::testing::ScopedEnv path("PATH", (root / "bin").c_str());
    EXPECT_EQ(pgtools::pg_tool("pg_dump"), (root / "bin" / "pg_dump").string()) << "then PATH";
  }
  {
    corvance::testing::ScopedEnv bin("PG_BIN", "");
    corvance::testing::ScopedEnv path("PATH", (root / "empty").c_str());
    EXPECT_EQ(pgtools::pg_tool("pg_dump_not_here"), "pg_dump_not_here") << "else the bare name";
  }
  fs::remove_all(root);
}

}  // namespace
