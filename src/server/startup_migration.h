#pragma once
// Bringing the shop database to this build's newest schema before serving:
// wait for the database, take a backup first when an update is about to
// change a shop's data, upgrade, and record which executable did it (the
// build stamp, ".last_build" in the backup folder).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvance::server {

// What one run calls, replaceable for tests.
struct MigrationSteps {
  std::function<std::optional<std::string>()> current_revision;
  std::function<std::string()> head_revision;
  std::function<void()> upgrade_head;
  // Takes the pre-update backup; returns the backup file's name.
  std::function<std::string()> create_backup;
  std::function<std::optional<std::string>()> build_stamp;
  int attempts = 20;
  std::chrono::milliseconds pause{3000};
  // Attempts of the start's one wait for the database already used up
  // (by the hold on it, which waits first); the count goes on from there.
  int failed_before = 0;
};

// The start's one wait for the database: tries `attempt` until it returns,
// `attempts` times in all counting the `failed_before` already used up,
// pausing `pause` after every failure (the last included). Each failure
// that `retried` accepts (every one, without it) prints "[migrate] DB not
// ready (attempt n/20): <error>"; any other passes through. Throws
// std::runtime_error "Database did not become ready for migrations:
// <error>" once every attempt failed. Returns the failures counted in all.
int wait_for_database(const std::function<void()>& attempt, int attempts, std::chrono::milliseconds pause,
                      int failed_before = 0, const std::function<bool(const std::exception&)>& retried = {});

// Takes the server's hold on the database at `url` (db::server_lock) for
// `data_dir`, waiting for a database that is not up yet; the migration's
// wait that follows goes on with the attempts left.
void hold_database(const std::string& url, const std::string& data_dir, int attempts = 20,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(3000));

// The real runner, backup engine and stamp, on DATABASE_URL.
MigrationSteps default_migration_steps();

// Throws std::runtime_error "Database did not become ready for migrations:
// ..." after every attempt failed; failures of the head look-up and of the
// upgrade pass through.
void run_migrations(const MigrationSteps& steps);
void run_migrations();

// "<size>:<mtime seconds>" of the running executable. Only a packaged
// release build (compiled with CORVANCE_PACKAGED_BUILD) has one; nullopt in
// a development run or when the file's status can't be read.
std::optional<std::string> build_stamp();
// The stamp text of a given file; nullopt when its status can't be read.
std::optional<std::string> file_stamp(const std::string& path);

// <backup folder>/.last_build, looked up at each call.
std::string stamp_path();
// The recorded stamp with surrounding white space stripped; nullopt when it
// can't be read.
std::optional<std::string> read_stamp();
// Records the stamp; a file-system failure prints one line and returns.
void write_stamp(const std::string& stamp);

}  // namespace corvance::server
