/*
 * Serves the admin routes that make, check, download and restore backups, and that set the second
 * folder for copies. The work is done by the engine, scheduler and restore modules, which hand
 * back loose JSON records. `described` matches such a record against the listed answer shapes by
 * its exact members and sends it through the one that fits. Download, test-restore and restore put
 * the name from the URL through _safe_backup_path first. A restore replaces the database itself,
 * so the admin's name is turned into text before it starts.
 */
#include "api/routers/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "api/answer_values.h"
#include "api/app.h"
#include "api/auth.h"
#include "api/heavy_answers.h"
#include "api/json.h"
#include "api/model.h"
#include "api/multipart.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/audit_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/restore.h"
#include "integrations/backup/scheduler.h"
#include "integrations/security/key_escrow.h"

namespace corvance::api::routers::backups {

namespace fs = std::filesystem;

namespace {

// A restore overwrites live data only when asked to.
constexpr bool kConfirmDefault = false;

// The engine's rule, which retention follows too. The name comes from the
// URL, and may be as long as a request head: the rule is a plain scan.
bool safe_name(std::string_view name) { return backup_engine::is_backup_name(name); }

// The folder as an absolute, normalised path without a trailing separator.
fs::path normal_dir(const fs::path& dir) {
  // Works on the text alone: "/srv/x/../backups/" becomes "/srv/backups/", whose filename is
  // empty, so the parent step below drops the slash and leaves "/srv/backups". The root "/" is
  // kept, as it has nothing to drop.
  fs::path p = fs::absolute(dir).lexically_normal();
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

Json or_null(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// ---- answers

struct StatusOut {
  static constexpr std::string_view model_name = "BackupStatus";
  Json last_successful = nullptr;
  // Asked of the disk on every request: a SUCCESS entry can outlive its file.
  bool last_file_present = false;
  long long total_backups = 0;
  bool offsite_enabled = false;
  std::string backup_dir{};
  double auto_interval_hours = 0;
  std::string copy_dir{};
  Json last_copy = nullptr;
  std::optional<std::string> problem{};
  static constexpr auto fields() {
    using M = StatusOut;
    return std::tuple{
        field("last_successful", &M::last_successful,
              {.description = "the newest SUCCESS manifest entry, or null"}),
        field("last_file_present", &M::last_file_present),
        field("total_backups", &M::total_backups,
              {.description = "SUCCESS entries in the manifest"}),
        field("offsite_enabled", &M::offsite_enabled),
        field("backup_dir", &M::backup_dir),
        field("auto_interval_hours", &M::auto_interval_hours),
        field("copy_dir", &M::copy_dir, {.description = "the second location; empty when unset"}),
        field("last_copy", &M::last_copy,
              {.description = "the newest COPIED or COPY_FAILED entry, or null"}),
        field("problem", &M::problem,
              {.description = "why the backups must not read as healthy, if so"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct CopyLocationOut {
  static constexpr std::string_view model_name = "BackupCopyLocation";
  std::string copy_dir{};
  static constexpr auto fields() {
    return std::tuple{
        field("copy_dir", &CopyLocationOut::copy_dir, {.description = "empty: cleared"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// A manifest entry as recorded: its members depend on its status.
Json manifest_entry(Json&) {
  // No member list is given, as one fixed set would be untrue for some statuses. The route table
  // takes this function by address, so its signature must stay although the argument goes unused.
  return Json{{"type", "object"},
              {"description",
               "a manifest entry: timestamp, status, and the members of that status "
               "(filename, size_bytes, sha256, database, error...)"}};
}

// The records below are built by the backup engine (shared with the Hub and
// the first-run restore). Which members a record carries tells how far its
// work went, so each route's answer is one of several shapes, each with
// exactly its members: a record is sent through the one shape whose members
// it has.

// POST /create.
struct RunReport {
  // The bases here hold every member their kind of record can have, with defaults; the structs
  // derived from them add no data and only pick, in fields(), which members their shape has.
  std::string started_at{};
  Json steps = Json::object();
  std::string overall{};
  std::string completed_at{};
};
constexpr auto steps_field() {
  return field("steps", &RunReport::steps,
               {.description = "each step's record by name (create, integrity, restore_test, copy, "
                               "offsite, retention), as far as the run went"});
}
// A stopped run's {started_at, steps, overall} has three members against four here, so it fails
// this shape on count and fits RunStoppedOut.
struct RunOut : RunReport {
  static constexpr std::string_view model_name = "BackupRun";
  static constexpr auto fields() {
    using M = RunReport;
    return std::tuple{field("started_at", &M::started_at), steps_field(),
                      field("overall", &M::overall,
                            {.description = "SUCCESS, or a warning: the backup was made"}),
                      field("completed_at", &M::completed_at)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};
// The dump failed: the report ends with its step.
struct RunStoppedOut : RunReport {
  static constexpr std::string_view model_name = "BackupRunStopped";
  static constexpr auto fields() {
    using M = RunReport;
    return std::tuple{field("started_at", &M::started_at), steps_field(),
                      field("overall", &M::overall, {.description = "FAILED"})};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};
// Another run was under way: nothing ran.
struct RunSkippedOut : RunReport {
  static constexpr std::string_view model_name = "BackupRunSkipped";
  static constexpr auto fields() {
    using M = RunReport;
    return std::tuple{field("overall", &M::overall,
                            {.description = "SKIPPED \xE2\x80\x94 a backup is already running"}),
                      field("steps", &M::steps, {.description = "empty"})};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};

// POST /verify/{filename}.
struct Verification {
  // The refused form sends only this and the reason, so the empty hashes never go out as if they
  // had been computed.
  bool valid = false;
  std::string filename{}, recorded_hash{}, current_hash{}, reason{};
};
struct VerifyOut : Verification {
  static constexpr std::string_view model_name = "BackupVerification";
  static constexpr auto fields() {
    using M = Verification;
    return std::tuple{field("valid", &M::valid), field("filename", &M::filename),
                      field("recorded_hash", &M::recorded_hash),
                      field("current_hash", &M::current_hash), field("reason", &M::reason)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};
// No manifest, no record of the name, or no file: nothing was hashed.
struct VerifyRefusedOut : Verification {
  static constexpr std::string_view model_name = "BackupVerificationRefused";
  static constexpr auto fields() {
    using M = Verification;
    return std::tuple{field("valid", &M::valid, {.description = "false"}),
                      field("reason", &M::reason)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};

// POST /test-restore/{filename}.
struct RestoreTest {
  bool restorable = false;
  std::string filename{};
  long long tables_restored = 0;
  std::string reason{};
};
struct RestoreTestOut : RestoreTest {
  static constexpr std::string_view model_name = "BackupRestoreTest";
  static constexpr auto fields() {
    using M = RestoreTest;
    return std::tuple{field("restorable", &M::restorable, {.description = "true"}),
                      field("filename", &M::filename),
                      field("tables_restored", &M::tables_restored),
                      field("reason", &M::reason)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};
// The backup passed its hash check but did not restore.
struct RestoreTestFailedOut : RestoreTest {
  static constexpr std::string_view model_name = "BackupRestoreTestFailed";
  static constexpr auto fields() {
    using M = RestoreTest;
    return std::tuple{field("restorable", &M::restorable, {.description = "false"}),
                      field("filename", &M::filename), field("reason", &M::reason)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};
// The backup failed its hash check (the check's reason).
struct RestoreTestRefusedOut : RestoreTest {
  static constexpr std::string_view model_name = "BackupRestoreTestRefused";
  static constexpr auto fields() {
    using M = RestoreTest;
    return std::tuple{field("restorable", &M::restorable, {.description = "false"}),
                      field("reason", &M::reason)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};

struct IdImagesOut {
  static constexpr std::string_view model_name = "IdImageKeyState";
  std::string status{};
  bool ok = false;
  std::string message{};
  static constexpr auto fields() {
    using M = IdImagesOut;
    return std::tuple{
        field("status", &M::status,
              {.required = true,
               .description = "ok, mismatch, unverifiable, unrecorded, no_key or unknown"}),
        field("ok", &M::ok, required), field("message", &M::message, required)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};

struct RecoveryKeyOut {
  static constexpr std::string_view model_name = "RestoreRecoveryKey";
  bool applied = false, persisted = false;
  std::string reason{};
  static constexpr auto fields() {
    using M = RecoveryKeyOut;
    return std::tuple{field("applied", &M::applied, required),
                      field("persisted", &M::persisted, required),
                      field("reason", &M::reason, required)};
  }
  static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true};
};

// POST /restore/{filename} and /upload-restore: `filename` names the backup
// on disk once it passed verification, `source` the upload once it passed
// the banner check; `safety_backup` appears once the undo point was taken,
// `id_images` after a restore, `recovery_key` after an uploaded restore with
// a key.
struct RestoreResult {
  bool restored = false;
  std::string reason{}, safety_backup{}, filename{}, source{};
  RecoveryKeyOut recovery_key{};
  IdImagesOut id_images{};
};
namespace restore_fields {
using M = RestoreResult;
// Each member is described once here and picked by name in the shapes below, so the routes from
// disk and from upload cannot drift apart in wording.
constexpr auto kRestored = field("restored", &M::restored);
constexpr auto kReason = field("reason", &M::reason);
constexpr auto kSafetyBackup = field("safety_backup", &M::safety_backup, {.description = "the undo point"});
constexpr auto kFilename = field("filename", &M::filename);
constexpr auto kSource = field("source", &M::source, {.description = "the uploaded file's name"});
constexpr auto kRecoveryKey = field("recovery_key", &M::recovery_key);
constexpr auto kIdImages =
    field("id_images", &M::id_images, {.description = "the ID-image key's state in the restored data"});
}  // namespace restore_fields

// Builds one struct per outcome: the base holds the data and the arguments after the name become
// its fields() tuple. The shapes must keep differing member sets within a route, because the
// members, not the value of `restored`, decide which one a record fits.
#define CORVANCE_RESTORE_SHAPE(Type, Name, ...)                              \
  struct Type : RestoreResult {                                              \
    static constexpr std::string_view model_name = Name;                     \
    static constexpr auto fields() {                                         \
      using namespace restore_fields;                                        \
      return std::tuple{__VA_ARGS__};                                        \
    }                                                                        \
    static constexpr ModelRules rules{.extra = Extra::forbid, .answer = true}; \
  };
// Refused before anything was read: no confirmation, or the file is no
// backup (either route).
CORVANCE_RESTORE_SHAPE(RestoreRefusedOut, "BackupRestoreRefused", kRestored, kReason)
CORVANCE_RESTORE_SHAPE(RestoreNotLoadedOut, "BackupRestoreNotLoaded", kRestored, kReason, kFilename)
CORVANCE_RESTORE_SHAPE(RestoreFailedOut, "BackupRestoreFailed", kRestored, kReason, kSafetyBackup, kFilename)
CORVANCE_RESTORE_SHAPE(RestoreOut, "BackupRestore", kRestored, kReason, kSafetyBackup, kFilename, kIdImages)
CORVANCE_RESTORE_SHAPE(UploadNotLoadedOut, "BackupUploadNotLoaded", kRestored, kReason, kSource)
CORVANCE_RESTORE_SHAPE(UploadFailedOut, "BackupUploadFailed", kRestored, kReason, kSafetyBackup, kSource)
CORVANCE_RESTORE_SHAPE(UploadRestoreOut, "BackupUploadRestore", kRestored, kReason, kSafetyBackup, kSource,
                       kIdImages)
CORVANCE_RESTORE_SHAPE(UploadKeyRestoreOut, "BackupUploadRestoreWithKey", kRestored, kReason, kSafetyBackup,
                       kSource, kRecoveryKey, kIdImages)
#undef CORVANCE_RESTORE_SHAPE

// The record as model M when it has exactly M's members, of M's types.
template <class M>
std::optional<Json> as_shape(const Json& record) {
  std::vector<std::string_view> names;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, M::fields());
  // Equal size plus every name present means the same set: {restored, reason} has two members and
  // fits RestoreRefusedOut, while RestoreNotLoadedOut wants three. Checking names here matters
  // because fields such as `restored` are not marked required.
  if (!record.is_object() || record.size() != names.size()) return std::nullopt;
  for (std::string_view n : names)
    if (!record.contains(std::string(n))) return std::nullopt;
  // With the names settled, parsing tests the types; its problems only mean "not this shape" and
  // are not shown to the caller.
  std::vector<Problem> problems;
  M m = parse_model<M>(record, Json::array(), problems);
  if (!problems.empty()) return std::nullopt;
  return to_json(m);
}

// The record sent as the first of its shapes that it fits. One that fits
// none (a member added or changed in the engine) is logged and sent as
// built, so the caller loses nothing and the answer tests catch it.
template <class... Shapes>
Response described(const Json& record, std::string_view what) {
  // The fold runs left to right and stops parsing once a shape has fitted. No two shapes in one
  // route's list have the same members, so the order affects only how many are tried.
  std::optional<Json> out;
  ((out = out ? out : as_shape<Shapes>(record)), ...);
  if (out) return json_response(*out);
  // A mismatch must not turn finished work into an error: what the record tells of has already
  // been done.
  log_line("backup", std::string(what) + " answer does not match its description");
  return json_response(record);
}

// ---- request models

struct CopyLocation {
  static constexpr std::string_view model_name = "CopyLocation";
  std::string path{};
  static constexpr auto fields() {
    using M = CopyLocation;
    return std::tuple{field("path", &M::path, required)};
  }
  // A misspelt or additional member is refused rather than ignored. An empty `path` is allowed and
  // clears the setting.
  static constexpr ModelRules rules{.extra = Extra::forbid};
  static CopyLocation parse(Input& in) { return parse_model<CopyLocation>(in); }
};

// ---- routes

Response backup_status(Request& req) {
  auth::require_admin(req);
  auto last = backup_engine::get_last_successful_backup();
  auto all = backup_engine::list_backups();
  long long total = 0;
  for (const auto& e : all)
    if (e.contains("status") && e["status"] == "SUCCESS") ++total;
  // Stays false without a last backup or when its entry has no text filename. Only presence is
  // tested; the hash is left to /verify.
  bool present = false;
  if (last && (*last).contains("filename") && (*last)["filename"].is_string())
    present = fs::exists(fs::path(backup_engine::backup_dir()) / (*last)["filename"].get<std::string>());
  // Unset counts as off. The comparison ignores case, so "TRUE" turns it on, while "1" or "yes"
  // does not.
  const char* sw = std::getenv("OFFSITE_BACKUP_ENABLED");
  return json_response(
      to_json(StatusOut{.last_successful = or_null(last),
                        .last_file_present = present,
                        .total_backups = total,
                        .offsite_enabled = text::lower(sw ? sw : "false") == "true",
                        .backup_dir = backup_engine::backup_dir(),
                        .auto_interval_hours = scheduler::auto_interval_hours(),
                        .copy_dir = scheduler::copy_dir(),
                        .last_copy = or_null(scheduler::last_copy()),
                        .problem = scheduler::health_problem()}));
}

// A drive (E:\... or E:/...), a share (\\server\...) or a path rooted with
// a backslash: full paths on Windows, but on this server only a relative
// name, which would become a folder under the working directory.
bool windows_path_text(const std::string& p) {
  if (!p.empty() && p[0] == '\\') return true;
  // Decoded so that positions count characters, not bytes. "E:\x" and "E:/x" match; "E:" alone has
  // two characters and falls to the caller's test for a leading slash.
  std::u32string chars = unicode::decode_utf8(p);
  return chars.size() >= 3 && chars[1] == U':' && (chars[2] == U'\\' || chars[2] == U'/');
}

// Nothing is stored until the folder has been created, written to and cleaned up, so a refused
// path leaves the former setting in place. An empty path skips those checks and clears it.
Response set_copy_location(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto body = CopyLocation::parse(in);
  in.finish();

  std::string path = unicode::strip(body.path);
  // Outer blanks are gone, now the outer quotes: for "/a" with its quotes, b is 1 and the last
  // other character is at 2, so substr(1, 2) yields /a. Text of nothing but quotes gives npos and
  // ends up empty, which clears the location.
  std::size_t b = path.find_first_not_of('"');
  path = b == std::string::npos ? std::string() : path.substr(b, path.find_last_not_of('"') - b + 1);

  if (!path.empty()) {
    // Tested ahead of the general check for a leading slash, so that a Windows path gets the
    // message that fits it.
    if (windows_path_text(path))
      throw DomainError(
          "That is a Windows path. This server needs a full path of its own, e.g. "
          "/media/usb/PawnBackups or /mnt/share/backups.");
    if (path[0] != '/')
      throw DomainError("Use a full path, e.g. E:\\PawnBackups or \\\\server\\share\\backups.");
    if (normal_dir(path).string().rfind(normal_dir(backup_engine::backup_dir()).string(), 0) == 0)
      throw DomainError("That's the same place backups already go. Pick a different drive.");
    // The error_code form returns the failure instead of throwing, so the system's reason can go
    // into the DomainError. Missing parents are made, and a folder that already exists is no
    // error.
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw DomainError("Can't write to " + path + ": " + ec.message());
    // Only a real write shows that the folder can be used: a read-only mount or a full disk can
    // look fine until then.
    const std::string probe = (fs::path(path) / ".write_test").string();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, "ok", 2) == 2;
    // Saved at once, because close() below may overwrite errno. If open failed, the write was
    // never tried and this is open's error.
    int err = errno;
    // close() stands before `ok` in the condition, so the descriptor is closed even after a failed
    // write. Some file systems report a write error only on close; that counts as a failure, but
    // does not replace an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) throw DomainError("Can't write to " + path + ": " + std::strerror(err));
    // A folder that takes files but will not delete them is refused too.
    if (::unlink(probe.c_str()) != 0)
      throw DomainError("Can't write to " + path + ": " + std::strerror(errno));
  }
  settings_repo::set_setting(scheduler::COPY_DIR_SETTING,
                             path.empty() ? settings_repo::SettingValue(std::nullopt)
                                          : settings_repo::SettingValue(path));
  auth::record_audit(req, "backup.copy_location", admin.id, "backup", std::nullopt,
                     "Second backup location " + (path.empty() ? std::string("cleared") : "set to " + path));
  return json_response(to_json(CopyLocationOut{.copy_dir = path}));
}

Response list_all_backups(Request& req) {
  auth::require_admin(req);
  Json out = Json::array();
  for (auto& e : backup_engine::list_backups()) out.push_back(std::move(e));
  return json_response(out);
}

Response trigger_backup(Request& req) {
  auto admin = auth::require_admin(req);
  try {
    Json report = scheduler::run_daily_backup(true);
    // Looked up level by level, since a skipped run has empty steps and a create step may lack a
    // filename. Without one the event reads just "Ran backup".
    std::string filename;
    if (report.contains("steps") && report["steps"].is_object() && report["steps"].contains("create")) {
      const Json& create = report["steps"]["create"];
      if (create.is_object() && create.contains("filename") && create["filename"].is_string())
        filename = create["filename"].get<std::string>();
    }
    auth::record_audit(req, "backup.create", admin.id, "backup", std::nullopt,
                       "Ran backup" + (filename.empty() ? std::string() : " \xE2\x80\x94 " + filename));
    return described<RunOut, RunStoppedOut, RunSkippedOut>(report, "backup run");
  } catch (const std::exception& e) {
    // A bare rethrow keeps the exception's type for the handler further out; other failures become
    // a 500 worded by client_message.
    if (is_outage(e)) throw;  // the database away or a disk full, told as such
    return Response::error(500, client_message(e));
  }
}

// A failed check is an ordinary answer with `valid` false, not an HTTP error; both outcomes go
// through `described`.
Response verify(Request& req) {
  auth::require_admin(req);
  return described<VerifyOut, VerifyRefusedOut>(
      backup_engine::verify_backup(req.path_param("filename")), "verification");
}

Response test_restore(Request& req) {
  auth::require_admin(req);
  const std::string filename = req.path_param("filename");
  // Called for its exceptions; the path it returns is not needed, as the restore module takes the
  // name.
  _safe_backup_path(filename);
  Json result = restore::verify_restore_target(filename);
  scheduler::record_restore_test(filename, result);
  return described<RestoreTestOut, RestoreTestFailedOut, RestoreTestRefusedOut>(result,
                                                                                "restore test");
}

Response download_backup(Request& req) {
  auto admin = auth::require_admin(req);
  const std::string filename = req.path_param("filename");
  // Name first, then manifest, then disk: a badly formed name is refused before anything is looked
  // up by it.
  const std::string path = _safe_backup_path(filename);
  // Only what a finished run recorded: never a file someone left in the
  // folder, nor one a killed run left half-written.
  if (!backup_engine::is_recorded(filename)) throw NotFound("No backup of that name is recorded.");
  if (!fs::exists(path)) throw NotFound("Backup file not found on disk.");
  // Taken after the checks above, so a name that is not found uses up no place.
  auto place = heavy_answers::take_sending(heavy_answers::Holder::employee(admin.id));
  // Opened here and sent from the open file in pieces: a dump may be
  // gigabytes, and retention sweeping it meanwhile leaves the download whole.
  auto file = FileBody::open(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  // Recorded once the file is open but before it is sent, so the event stands for a download
  // begun, not one completed.
  auth::record_audit(req, "backup.download", admin.id, "backup", std::nullopt, "Downloaded " + filename);
  Response r = Response::send_file(std::move(file), "application/gzip");
  // The response carries the place, so it lasts as long as the response rather than ending when
  // this function returns.
  r.hold = std::move(place);
  r.headers.set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return r;
}

Response restore_on_disk(Request& req) {
  auto admin = auth::require_admin(req);
  const std::string filename = req.path_param("filename");
  _safe_backup_path(filename);
  Input in(req);
  bool confirm = in.query_or<bool>("confirm", kConfirmDefault);
  in.finish();
  // Put together first, because the restore may replace the employee rows with older ones.
  const std::string who = _who(admin);
  Json result = restore::restore_backup(filename, confirm);
  // A record without `restored` counts as not restored. On failure neither the event nor id_images
  // is added.
  if (result.value("restored", false)) {
    // Written into the restored database, so no employee link.
    audit_repo::record({.action = "backup.restore",
                        .entity_type = "backup",
                        .detail = who + " restored live DB from " + filename + " (undo point: " +
                                  result.value("safety_backup", std::string()) + ")",
                        .ip_address = auth::client_ip(req)});
    // Asked only now, because the answer must be about the restored data, not the data it
    // replaced.
    auto state = key_escrow::key_state();
    // This fifth member is what makes the record fit RestoreOut: with restored, reason,
    // safety_backup and filename alone it would have four and be taken for RestoreFailedOut.
    result["id_images"] = {{"status", state.status}, {"ok", state.ok}, {"message", state.message}};
  }
  return described<RestoreOut, RestoreFailedOut, RestoreNotLoadedOut, RestoreRefusedOut>(result,
                                                                                        "restore");
}

Response upload_restore(Request& req) {
  auto admin = auth::require_admin(req);
  // Address and name are fixed before the restore and passed along with the action name, as this
  // handler records no event itself.
  const std::string ip = auth::client_ip(req);
  const std::string who = _who(admin);
  Form form(req);
  // Collected rather than thrown one by one, so a missing file and an unreadable `confirm` are
  // reported together.
  std::vector<Problem> problems;
  const FormPart* file = form.find("file");
  if (!file) problems.push_back(Problem{"missing", Json::array({"body", "file"}), "Field required", nullptr, nullptr});
  bool confirm = false;
  if (const FormPart* c = form.find("confirm"))
    confirm = to_boolean(Json(std::string(form.bytes(*c))), Json::array({"body", "confirm"}), problems).value_or(false);
  if (!problems.empty()) throw ValidationError(std::move(problems));
  // An absent part stays nullopt, while an empty one arrives as an empty string, so the restore
  // can tell them apart.
  std::optional<std::string> key;
  if (const FormPart* k = form.find("doc_encryption_key")) key = std::string(form.bytes(*k));
  // The upload is handed over through a callback that passes it on in pieces, so it is not
  // gathered into one string here. The callback refers to `form` and `file`, which therefore must
  // live until the call returns.
  return described<UploadRestoreOut, UploadKeyRestoreOut, UploadFailedOut, UploadNotLoadedOut,
                   RestoreRefusedOut>(
      corvance::backups::restore_uploaded_file(
          {file->filename.value_or(""), [&form, file](const auto& take) { form.pieces(*file, take); }}, key,
          confirm, ip, who, "backup.restore_upload"),
      "upload restore");
}

}  // namespace

// Throws DomainError or returns the absolute path; it does not look whether the file exists. The
// handlers here pass names straight from the URL, so this must run before the name is used.
std::string _safe_backup_path(const std::string& filename) {
  if (!safe_name(filename)) throw DomainError("Invalid backup filename.");
  // Without the slash trimmed, "/srv/backups/" would never equal a parent_path, which has none.
  const fs::path dir = normal_dir(backup_engine::backup_dir());
  const fs::path full = fs::absolute(fs::path(backup_engine::backup_dir()) / filename).lexically_normal();
  // For the folder /srv/backups, "a.gz" has the parent /srv/backups and passes. "../a.gz"
  // normalises to /srv/a.gz, whose parent is /srv, and is refused here whatever the name rule says
  // of it.
  if (full.parent_path().string() != dir.string()) throw DomainError("Invalid backup path.");
  return full.string();
}

// Gives "First Last (employee #7 before the restore)". The id is qualified because in the restored
// database the same number may belong to another employee.
std::string _who(const db::Employee& admin) {
  return admin.first_name + " " + admin.last_name + " (employee #" + std::to_string(admin.id) +
         " before the restore)";
}

Router router() {
  // Uses the constant the handler reads, so the documented default and the real one stay the same.
  ParamDoc confirm = param<bool>("confirm", false, kConfirmDefault);
  confirm.description = "true to overwrite the live data";
  // Each answer_either list must name the shapes its handler gives to `described`; one left out
  // here would be sent but not documented.
  return Router{
      {"GET", "/status", backup_status, {.answer = answer<StatusOut>()},
       "Show the backup schedule, folders and last run", {403}},
      {"PUT",
       "/copy-location",
       set_copy_location,
       {.body = body<CopyLocation>(), .answer = answer<CopyLocationOut>()},
       "Set the second folder backups are copied to", {403}},
      {"GET", "/list", list_all_backups, {.answer = {&manifest_entry, true}},
       "List the backups on disk, in the copy folder and off-site", {403}},
      {"POST", "/create", trigger_backup,
       {.answer = answer_either<RunOut, RunStoppedOut, RunSkippedOut>()}, "Make a backup now", {403}},
      {"POST", "/verify/{filename}", verify, {.answer = answer_either<VerifyOut, VerifyRefusedOut>()},
       "Check a backup file against its recorded hash", {403}},
      {"POST",
       "/test-restore/{filename}",
       test_restore,
       {.answer = answer_either<RestoreTestOut, RestoreTestFailedOut, RestoreTestRefusedOut>()},
       "Restore a backup into a scratch database to prove it", {403}},
      {"GET", "/download/{filename}", download_backup,
       {.answer = file_answer("application/gzip"), .description = heavy_answers::described_sending()},
       "Download a backup file", {400, 403}},
      {"POST",
       "/restore/{filename}",
       restore_on_disk,
       {.query = {confirm},
        .answer = answer_either<RestoreOut, RestoreFailedOut, RestoreNotLoadedOut, RestoreRefusedOut>()},
       "Restore the shop database from a backup on disk", {403}},
      {"POST",
       "/upload-restore",
       upload_restore,
       {.form = {file_part_doc("file", true), text_part_doc("confirm"),
                 text_part_doc("doc_encryption_key")},
        .answer = answer_either<UploadRestoreOut, UploadKeyRestoreOut, UploadFailedOut,
                                UploadNotLoadedOut, RestoreRefusedOut>(),
        // A backup's most: the server's upload cap, in the room of its own.
        .max_body_bytes = UINT64_MAX,
        // Written to its file straight from the body, never copied.
        .body_cost = BodyCost{},
        .own_room = true},
       "Restore the shop database from an uploaded backup", {403}},
  };
}

}  // namespace corvance::api::routers::backups
