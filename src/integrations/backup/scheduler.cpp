/*
 * Runs the backup chain on request or from a background thread: create, verify, optionally
 * restore-test, copy, push off-site, apply retention. The steps leave status records in the backup
 * manifest, and health_problem and last_copy judge from those records rather than from state held
 * here. Both take the first entry that matches and so depend on list_backups putting the newest
 * first. g_chain keeps two chains in this process from overlapping. The thread started by
 * start_auto_backup asks backup_due at each check and runs the chain with its restore test when
 * the answer is yes.
 */
#include "integrations/backup/scheduler.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/offsite.h"
#include "integrations/backup/restore.h"

namespace corvance::scheduler {

namespace fs = std::filesystem;

namespace {

std::mutex g_chain;  // one chain at a time; taken without waiting

// The first `n` characters (not bytes) of a text.
std::string unicode_prefix(const std::string& s, std::size_t n) { return unicode::cut(s, n); }

// A missing member and one that is not a string both read as "", so an odd manifest entry is
// passed over instead of throwing in the middle of a scan.
std::string member_text(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies a backup into the second location, owner-only, and checks the
// copy's hash against the original.
void copy_checked(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from.string() + ": " + std::strerror(errno));
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + to.string() + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 16);
  bool ok = true;
  int err = 0;
  // The last read usually comes up short and puts the stream in a failed state, but gcount still
  // gives its bytes. They are written before the loop condition ends the copy.
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount()), done = 0;
    // write may take less than it was offered: if 40,000 of 65,536 bytes go out, the next call
    // offers the remaining 25,536. A call interrupted by a signal before writing anything is
    // simply repeated.
    while (done < n) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // close can be the first call to report a failed write, for instance on a network drive. It runs
  // after a failed write too, so the descriptor is not leaked, and the earlier error is the one
  // kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw std::runtime_error("cannot write " + to.string() + ": " + std::strerror(err));
  // Tests bad() and not fail(), because reaching the end of the file sets the fail bit as well.
  if (in.bad()) throw std::runtime_error("cannot read " + from.string());
  if (backup_engine::hash_file(to.string()) != backup_engine::hash_file(from.string()))
    throw std::runtime_error("the copy did not match the original (bad drive or cable?)");
}

Json copy_step(const std::string& filename) {
  const std::string dest = copy_dir();
  // "configured": false tells the chain that no second location is wanted, so the missing copy
  // does not turn into a warning.
  if (dest.empty()) return Json{{"configured", false}, {"copied", false}};
  try {
    fs::create_directories(dest);
    copy_checked(fs::path(backup_engine::backup_dir()) / filename, fs::path(dest) / filename);
  } catch (const std::exception& e) {
    // A failed copy is recorded and returned, not thrown, so the off-site push and retention still
    // run.
    backup_engine::append_manifest(Json{{"timestamp", to_iso(utc_now())},
                                        {"status", "COPY_FAILED"},
                                        {"filename", filename},
                                        {"destination", dest},
                                        {"error", e.what()}});
    return Json{{"configured", true}, {"copied", false}, {"destination", dest}, {"error", e.what()}};
  }
  backup_engine::append_manifest(Json{{"timestamp", to_iso(utc_now())},
                                      {"status", "COPIED"},
                                      {"filename", filename},
                                      {"destination", dest}});
  return Json{{"configured", true}, {"copied", true}, {"destination", dest}};
}

// Runs the steps in a fixed order and collects each outcome under "steps". The later steps all
// work on the file name that the first one yields.
Json chain(bool verify_restorable) {
  Json report;
  report["started_at"] = to_iso(utc_now());
  Json steps = Json::object();
  std::string filename;
  try {
    auto rec = backup_engine::create_backup();
    filename = rec.filename;
    steps["create"] = Json{{"success", true}, {"filename", rec.filename}, {"sha256", rec.sha256}};
  } catch (const std::exception& e) {
    // Without a new file there is nothing to test or copy. Returning here also skips retention, so
    // a failed backup does not lead to older ones being cleared away.
    steps["create"] = Json{{"success", false}, {"error", e.what()}};
    report["steps"] = steps;
    report["overall"] = "FAILED";
    return report;
  }
  steps["integrity"] = backup_engine::verify_backup(filename);
  // Starts as true so that a chain run without the restore test is not reported as having failed
  // it.
  bool restorable = true;
  if (verify_restorable) {
    Json test = restore::verify_restore_target(filename);
    record_restore_test(filename, test);
    restorable = test.value("restorable", false);
    steps["restore_test"] = test;
  }
  Json copy = copy_step(filename);
  steps["copy"] = copy;
  steps["offsite"] = offsite::enabled() ? offsite::push_to_offsite(filename)
                                        : Json{{"pushed", false}, {"reason", "Off-site backup not enabled"}};
  steps["retention"] = backup_engine::apply_retention_policy();
  report["steps"] = steps;
  // Only one verdict fits in "overall", and a backup that does not restore outranks one that was
  // not copied.
  if (!restorable)
    report["overall"] = "WARNING \xE2\x80\x94 backup created but restore test failed";
  else if (copy.value("configured", false) && !copy.value("copied", false))
    report["overall"] = "WARNING \xE2\x80\x94 backup created but NOT copied off this computer";
  else
    report["overall"] = "SUCCESS";
  report["completed_at"] = to_iso(utc_now());
  return report;
}

}  // namespace

double parse_interval_hours(const std::string& raw) {
  const std::string t = text::trim(raw);
  try {
    // stod stops at the first character it cannot use, so "4h" gives 4 with used = 1 of 2 and is
    // refused. "inf" and "nan" parse in full and fall to the isfinite test; text without a number
    // and values out of range throw, and end in the same message.
    std::size_t used = 0;
    double v = std::stod(t, &used);
    if (used == t.size() && std::isfinite(v)) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("BACKUP_INTERVAL_HOURS must be a number of hours, not '" + raw + "'");
}

double auto_interval_hours() {
  // Parsed once, at the first successful call, so a later change of the variable has no effect
  // until a restart. If parsing throws, the static stays unset and the next call tries again.
  static const double hours = parse_interval_hours(env::get("BACKUP_INTERVAL_HOURS").value_or("4"));
  return hours;
}

void check_environment() {
  backup_engine::check_environment();
  // Called only for its exception; the value is dropped. A bad setting shows up here instead of as
  // a log line from the background thread.
  parse_interval_hours(env::get("BACKUP_INTERVAL_HOURS").value_or("4"));
}

Json run_daily_backup(bool verify_restorable) {
  // A second caller does not queue behind a running chain: it gets the skipped record with empty
  // steps at once. The lock is held until the whole chain has returned.
  std::unique_lock lock(g_chain, std::try_to_lock);
  if (!lock.owns_lock()) return Json{{"overall", kSkipped}, {"steps", Json::object()}};
  return chain(verify_restorable);
}

void record_restore_test(const std::string& filename, const Json& result) {
  Json entry{{"timestamp", to_iso(utc_now())}};
  // A result without "restorable" counts as a failed test.
  if (result.value("restorable", false)) {
    entry["status"] = "TESTED";
    entry["filename"] = filename;
  } else {
    std::string why = member_text(result, "reason");
    if (why.empty()) why = "restore test failed";
    entry["status"] = "TEST_FAILED";
    entry["filename"] = filename;
    entry["error"] = unicode_prefix(why, 500);
  }
  backup_engine::append_manifest(entry);
}

std::string copy_dir() {
  // A setting that cannot be read counts as not set, so a failed lookup does not stop the chain
  // after the backup has been made.
  try {
    return unicode::strip(settings_repo::get_setting(COPY_DIR_SETTING).value_or(""));
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<Json> last_copy() {
  for (auto& e : backup_engine::list_backups()) {
    std::string s = member_text(e, "status");
    if (s == "COPIED" || s == "COPY_FAILED") return e;
  }
  return std::nullopt;
}

namespace {

// A backup stamped this far after the clock's present was stamped while
// the clock ran fast, or the clock has since been set back. Its age says
// nothing then; the margin keeps a clock nudged back by seconds from
// counting.
constexpr auto kClockSlack = std::chrono::minutes(5);

// With the clock at 12:00 a stamp of 12:04 still passes and one of 12:06 is ahead. An unreadable
// stamp gives false; backup_due tests for that case itself.
bool stamped_ahead(const Json& entry, Timestamp now) {
  auto when = parse_timestamp(member_text(entry, "timestamp"));
  return when && *when > now + kClockSlack;
}

}  // namespace

// Walks the entries until the first "FAILED" or "SUCCESS", which decides the answer; other records
// are skipped. Failures older than the latest success therefore no longer count, and a manifest
// without any attempt reports no problem.
std::optional<std::string> health_problem() {
  auto entries = backup_engine::list_backups();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string s = member_text(entries[i], "status");
    if (s == "FAILED") {
      std::string err = member_text(entries[i], "error");
      if (err.empty()) err = "unknown error";
      return "The last backup attempt failed: " + unicode_prefix(err, 300);
    }
    if (s != "SUCCESS") continue;
    const std::string name = member_text(entries[i], "filename");
    // The first test record for this backup settles it. With the newest first, a test passed after
    // a failed one clears the failure, and a backup that was never tested raises no problem.
    for (const auto& t : entries) {
      std::string ts = member_text(t, "status");
      if ((ts == "TESTED" || ts == "TEST_FAILED") && member_text(t, "filename") == name) {
        if (ts == "TESTED") break;
        std::string err = member_text(t, "error");
        return "The latest backup failed its restore test: " + (err.empty() ? "unknown reason" : err);
      }
    }
    const Timestamp now = utc_now();
    if (stamped_ahead(entries[i], now))
      return "The latest backup is dated " + member_text(entries[i], "timestamp") +
             " UTC, later than this computer's clock (" + to_iso(std::chrono::floor<std::chrono::seconds>(now)) +
             " UTC): the clock was wrong then or is wrong now. A new backup is taken at the next check.";
    return std::nullopt;
  }
  return std::nullopt;
}

// Answers true whenever the age cannot be known: no successful backup, an unreadable stamp or one
// too far ahead. An unneeded backup is the cheaper mistake.
bool backup_due() {
  auto last = backup_engine::get_last_successful_backup();
  if (!last) return true;
  auto when = parse_timestamp(member_text(*last, "timestamp"));
  if (!when) return true;
  const Timestamp now = utc_now();
  // A stamp from the future tells nothing of how old the backup is.
  if (stamped_ahead(*last, now)) return true;
  // Age in fractional hours: with an interval of 4, 3 h 59 min is about 3.98 and not due, while
  // exactly 4 h is. A stamp within the clock margin can give a slightly negative age, which is not
  // due either.
  auto age = std::chrono::duration<double, std::ratio<3600>>(now - *when).count();
  return age >= auto_interval_hours();
}

void start_auto_backup() {
  // Trimmed and lower-cased, so " No " switches backups off. Text other than the three spellings
  // below leaves them on, as does an unset variable.
  std::string flag = text::lower(text::trim(env::get("BACKUP_AUTO").value_or("1")));
  if (flag == "0" || flag == "false" || flag == "no") {
    log_line("backup", "automatic backups OFF (BACKUP_AUTO)");
    return;
  }
  // Detached: the thread must not hold up the end of the process. Its
  // pauses end when the process stops, and the stop waits a while for a
  // backup in progress.
  std::thread([] {
    // Named so the thread list of a running server says what it is.
    pthread_setname_np(pthread_self(), "auto-backup");
    // The first check waits two minutes after the start. A false from pause means the process is
    // stopping.
    if (!stop_point::pause(std::chrono::seconds(120))) return;
    do {
      // pass lives only inside the loop body, so it is released before the pause in the loop
      // condition. The stop then waits for a backup in progress but not for an idle thread.
      const auto pass = stop_point::begin_pass();
      if (!pass) return;
      // An exception leaving a thread's function would end the whole process, so everything is
      // caught and logged here. A failed attempt leaves the backup due, and the check 600 seconds
      // later tries again.
      try {
        if (backup_due()) {
          Json report = run_daily_backup(true);
          log_line("backup", "automatic backup: " + report.value("overall", std::string()));
        }
      } catch (const std::exception& e) {
        log_line("backup", std::string("automatic backup failed: ") + e.what());
      } catch (...) {
        log_line("backup", "automatic backup failed: unknown error");
      }
    } while (stop_point::pause(std::chrono::seconds(600)));
  }).detach();
}

}  // namespace corvance::scheduler
