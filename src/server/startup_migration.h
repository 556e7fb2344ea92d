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
};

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
