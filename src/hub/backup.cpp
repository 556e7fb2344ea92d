/*
 * Points the shop's backup engine at the Hub's database and folder and runs it, on demand or on a
 * schedule. The scheduled thread calls run_once, which configures the engine before each backup,
 * then verifies the new file and applies retention. A bad interval setting throws to start_daily's
 * caller before the thread exists, while a failed run is logged and the next one still comes.
 */
#include "hub/backup.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "hub/db.h"
#include "integrations/backup/engine.h"

namespace corvance::hub_backup {

// stod stops at the first character it can't use, so the count it consumed must cover the whole
// trimmed text: "24h" gives 24 with 2 of 3 characters used and is refused. It also accepts "inf"
// and "nan", which the finite test catches.
double parse_interval_hours(const std::string& raw) {
  std::string t = text::trim(raw);
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(t, &used);
  } catch (...) {
    used = 0;
  }
  if (t.empty() || used != t.size() || !std::isfinite(v) || v <= 0)
    throw std::invalid_argument("HUB_BACKUP_INTERVAL_HOURS must be a positive number of hours, not '" +
                                raw + "'");
  return v;
}

double interval_hours() {
  static const double hours = parse_interval_hours(env::get_or("HUB_BACKUP_INTERVAL_HOURS", "24"));
  return hours;
}

Json run_once() {
  const std::string& url = hub_db::database_url();
  ::setenv("DATABASE_URL", url.c_str(), 1);
  backup_engine::set_database_url(url);
  auto dir = env::get("BACKUP_DIR");
  if (!dir || dir->empty()) throw std::runtime_error("BACKUP_DIR is not set");
  backup_engine::set_backup_dir(*dir);
  backup_engine::set_store_slug([] { return std::string(PREFIX); });
  // A run killed half-way left its partial files; no run holds them now.
  backup_engine::remove_abandoned_files();

  backup_engine::BackupRecord rec = backup_engine::create_backup();
  Json result = {{"timestamp", rec.timestamp}, {"status", rec.status},     {"filename", rec.filename},
                 {"size_bytes", rec.size_bytes}, {"sha256", rec.sha256}, {"database", rec.database}};
  // Without a filename there is nothing to verify: the result has no "verified" member, which
  // run_line prints as False, and retention is skipped.
  if (!rec.filename.empty()) {
    result["verified"] = backup_engine::verify_backup(rec.filename).value("valid", false);
    backup_engine::apply_retention_policy();
  }
  return result;
}

std::string run_line(const Json& result) {
  return result.value("filename", std::string()) + "  verified=" +
         (result.value("verified", false) ? "True" : "False");
}

void start_daily() {
  if (env::get("HUB_BACKUP_AUTO").value_or("1") == "0") return;
  const auto interval = std::chrono::duration<double>(interval_hours() * 3600);
  std::thread([interval] {
    pthread_setname_np(pthread_self(), "qx-hub-backup");
    // The pauses end when the process stops, which waits a while for a
    // backup in progress.
    if (!stop_point::pause(std::chrono::seconds(FIRST_RUN_DELAY_SECONDS))) return;
    do {
      // The pass is released at the end of the loop body, before the pause, so the long wait
      // between runs doesn't count as a backup in progress.
      const auto pass = stop_point::begin_pass();
      if (!pass) return;
      try {
        log_line("hub-backup", run_line(run_once()));
      } catch (const std::exception& e) {
        log_line("hub-backup", std::string("failed: ") + e.what());
      }
    } while (stop_point::pause(interval));
  }).detach();
}

}  // namespace corvance::hub_backup
