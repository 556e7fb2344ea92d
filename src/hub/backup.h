#pragma once
// The Hub's backups: the shop's backup engine pointed at the Hub database,
// the Hub's backup folder and the prefix "Corvance-Hub"; each new file is
// verified against its manifest record, then retention runs.
#include <nlohmann/json.hpp>

namespace corvance::hub_backup {

using Json = nlohmann::ordered_json;

inline constexpr const char* PREFIX = "Corvance-Hub";
inline constexpr int FIRST_RUN_DELAY_SECONDS = 120;

// HUB_BACKUP_INTERVAL_HOURS (default 24), read once; throws
// std::invalid_argument unless it is a positive finite number.
double interval_hours();
double parse_interval_hours(const std::string& raw);

// One backup: the engine's record plus "verified". Engine errors pass on.
Json run_once();
// The line a finished run prints (without the tag).
std::string run_line(const Json& result);

// Starts the daemon schedule thread "qx-hub-backup" unless HUB_BACKUP_AUTO
// is exactly "0": 120 s, then a run every interval after the previous one.
void start_daily();

}  // namespace corvance::hub_backup
