#pragma once
// The daily backup chain (dump, hash check, restore test, copy to the
// second location, off-site push, retention) and the automatic backup
// thread that runs it when a backup is due.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvance::scheduler {

using Json = nlohmann::ordered_json;

// The settings key of the second backup location.
inline constexpr const char* COPY_DIR_SETTING = "backup_copy_dir";
inline constexpr const char* kSkipped = "SKIPPED \xE2\x80\x94 a backup is already running";

// BACKUP_INTERVAL_HOURS (default 4), read once: the age of the newest good
// backup after which the automatic thread runs the chain.
double auto_interval_hours();
// The rule for that value: a finite decimal number; std::invalid_argument
// naming the variable otherwise.
double parse_interval_hours(const std::string& raw);

// Checks the backup settings of the environment (BACKUP_RETENTION_DAYS,
// BACKUP_INTERVAL_HOURS) as they stand now, so that start-up fails with a
// clear message rather than the first backup. Throws std::invalid_argument.
void check_environment();

// Runs the chain under the schedule's lock, taken without waiting: when a
// run holds it, {"overall": SKIPPED, "steps": {}} at once. A failed dump is
// reported ("FAILED"); an error of a later step reaches the caller.
Json run_daily_backup(bool verify_restorable = true);

// TESTED / TEST_FAILED manifest entry for a restore-test result.
void record_restore_test(const std::string& filename, const Json& result);

// The saved second location, trimmed; "" when unset or unreadable.
std::string copy_dir();
// The newest COPIED or COPY_FAILED manifest entry.
std::optional<Json> last_copy();
// Why the backup status must not read as healthy, or nullopt. A newest good
// backup stamped more than a few minutes after the clock's present is one
// such reason (the clock ran fast then, or has been set back since).
std::optional<std::string> health_problem();

// True when there is no good backup, or the newest is older than the
// interval, or is stamped more than a few minutes after the clock's
// present: a clock set right again must not hold backups off.
bool backup_due();

// Starts the "auto-backup" thread (unless BACKUP_AUTO is 0/false/no): after
// 120 s, and then every 600 s, it runs the chain when a backup is due.
void start_auto_backup();

}  // namespace corvance::scheduler
