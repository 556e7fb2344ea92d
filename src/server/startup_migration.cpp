/*
 * Readies the database in two waits that share one budget of attempts: the failures hold_database
 * counts are kept in an atomic, and default_migration_steps copies them into the steps, so the
 * hold must come first for them to count. run_migrations then compares the database's revision and
 * the recorded stamp with this build's, backs up an existing database when either differs,
 * upgrades, and writes the stamp last. A failed backup or stamp is logged and passed over, while a
 * failed upgrade leaves by exception.
 */
#include "server/startup_migration.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "db/migrations/runner.h"
#include "db/server_lock.h"
#include "db/session.h"
#include "integrations/backup/engine.h"
#include "integrations/sync/bans.h"

namespace corvance::server {

namespace fs = std::filesystem;

namespace {

// The ban look-up's indexes stand outside the schema's revisions: a failure
// is one line, and the look-up works without them.
void install_ban_indexes() {
  try {
    db::Session s;
    bans::install_local_indexes(s);
  } catch (const std::exception& e) {
    log_line("migrate", std::string("ban look-up indexes not made: ") + e.what());
  }
}

// What the hold's wait used up of the start's attempts.
std::atomic<int> g_failed_at_start{0};

}  // namespace

int wait_for_database(const std::function<void()>& attempt, int attempts, std::chrono::milliseconds pause,
                      int failed_before, const std::function<bool(const std::exception&)>& retried) {
  // With 20 attempts and 5 already used up, 15 are left. When none are left, `attempt` isn't
  // called at all and the throw below carries an empty error text.
  int failed = failed_before;
  std::string last_error;
  while (failed < attempts) {
    try {
      attempt();
      return failed;
    } catch (const std::exception& e) {
      // The bare throw keeps the exception's own type for the caller; it is neither counted nor
      // followed by a pause.
      if (retried && !retried(e)) throw;
      last_error = e.what();
      ++failed;
      log_line("migrate", "DB not ready (attempt " + std::to_string(failed) + "/" + std::to_string(attempts) +
                              "): " + last_error);
      std::this_thread::sleep_for(pause);
    }
  }
  throw std::runtime_error("Database did not become ready for migrations: " + last_error);
}

void hold_database(const std::string& url, const std::string& data_dir, int attempts,
                   std::chrono::milliseconds pause) {
  // The count is stored only when the wait returns; if it throws, the earlier value stays.
  g_failed_at_start = wait_for_database([&] { db::server_lock::hold(url, data_dir); }, attempts, pause, 0,
                                        [](const std::exception& e) {
                                          // Another server's hold is no database that is not up yet.
                                          return dynamic_cast<const db::server_lock::NotReady*>(&e) != nullptr;
                                        });
}

MigrationSteps default_migration_steps() {
  MigrationSteps s;
  s.failed_before = g_failed_at_start;
  // DATABASE_URL is read when the step runs, not when the steps are put together.
  s.current_revision = [] { return migrations::current_revision(env::require("DATABASE_URL")); };
  s.head_revision = [] { return migrations::head_revision(); };
  s.upgrade_head = [] {
    migrations::upgrade_head(env::require("DATABASE_URL"));
    // Runs after the schema is in place; it catches its own errors, so it can't make a finished
    // upgrade look failed.
    install_ban_indexes();
  };
  s.create_backup = [] { return backup_engine::create_backup().filename; };
  s.build_stamp = [] { return build_stamp(); };
  return s;
}

void run_migrations() { run_migrations(default_migration_steps()); }

void run_migrations(const MigrationSteps& steps) {
  std::optional<std::string> current;
  // A database without a revision is an answer, not a failure: the wait ends and `current` stays
  // nullopt.
  wait_for_database([&] { current = steps.current_revision(); }, steps.attempts, steps.pause, steps.failed_before);

  const std::string head = steps.head_revision();
  const std::optional<std::string> stamp = steps.build_stamp();
  const bool has_stamp = stamp && !stamp->empty();
  const bool has_current = current && !current->empty();
  // A stamp file that is absent reads as nullopt, which differs from any stamp, so the first start
  // that finds no record counts as a new build.
  const bool new_build = has_stamp && has_current && read_stamp() != stamp;

  // Without a revision there is nothing to back up. At the head revision with a changed stamp, the
  // backup is taken but no upgrade line is printed.
  if (current && (*current != head || new_build)) {
    try {
      log_line("migrate", "pre-update backup taken: " + steps.create_backup());
    } catch (const std::exception& e) {
      log_line("migrate", std::string("WARNING: pre-update backup FAILED (") + e.what() + "); upgrading anyway");
    }
    if (*current != head) log_line("migrate", "upgrading database " + *current + " -> " + head);
  }

  // Called even when the revision is already the head, so the ban indexes are tried at each run
  // too.
  steps.upgrade_head();
  // Written only once the upgrade has returned: if it throws, the old stamp stays and the next
  // start still sees a new build.
  if (has_stamp) write_stamp(*stamp);
}

std::optional<std::string> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(static_cast<long long>(st.st_size)) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
}

std::optional<std::string> build_stamp() {
#ifdef CORVANCE_PACKAGED_BUILD
  // stat follows this link, so size and time are those of the executable itself.
  return file_stamp("/proc/self/exe");
#else
  return std::nullopt;
#endif
}

std::string stamp_path() { return (fs::path(backup_engine::backup_dir()) / ".last_build").string(); }

std::optional<std::string> read_stamp() {
  std::ifstream in(stamp_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file gives an empty string, not nullopt: copying nothing sets the fail bit on
  // `content`, not the bad bit on `in`.
  if (in.bad()) return std::nullopt;
  return text::trim(content.str());
}

void write_stamp(const std::string& stamp) {
  std::string path = stamp_path();
  try {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("could not open " + path + " for writing");
    out << stamp;
    // Closing flushes what is still buffered, so the check below also catches a write that fails
    // only then, such as on a full disk.
    out.close();
    if (!out) throw std::runtime_error("could not write " + path);
  } catch (const std::exception& e) {
    log_line("migrate", std::string("could not record build stamp: ") + e.what());
  }
}

}  // namespace corvance::server
