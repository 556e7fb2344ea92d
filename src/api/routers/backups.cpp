#include "api/routers/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/app.h"
#include "api/auth.h"
#include "api/json.h"
#include "api/multipart.h"
#include "api/model.h"
#include "api/validation.h"
#include "core/errors.h"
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

const std::regex kSafeName(R"(^[A-Za-z0-9._-]+\.sql\.gz$)");

// The folder as an absolute, normalised path without a trailing separator.
fs::path normal_dir(const fs::path& dir) {
  fs::path p = fs::absolute(dir).lexically_normal();
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

Json or_null(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// ---- request models

struct CopyLocation {
  static constexpr std::string_view model_name = "CopyLocation";
  std::string path{};
  static constexpr auto fields() {
    using M = CopyLocation;
    return std::tuple{field("path", &M::path, required)};
  }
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
  bool present = false;
  if (last && (*last).contains("filename") && (*last)["filename"].is_string())
    present = fs::exists(fs::path(backup_engine::backup_dir()) / (*last)["filename"].get<std::string>());
  const char* sw = std::getenv("OFFSITE_BACKUP_ENABLED");
  auto problem = scheduler::health_problem();
  return json_response(Json{{"last_successful", or_null(last)},
                            {"last_file_present", present},
                            {"total_backups", total},
                            {"offsite_enabled", text::lower(sw ? sw : "false") == "true"},
                            {"backup_dir", backup_engine::backup_dir()},
                            {"auto_interval_hours", scheduler::auto_interval_hours()},
                            {"copy_dir", scheduler::copy_dir()},
                            {"last_copy", or_null(scheduler::last_copy())},
                            {"problem", problem ? Json(*problem) : Json(nullptr)}});
}

// A drive (E:\... or E:/...), a share (\\server\...) or a path rooted with
// a backslash: full paths on Windows, but on this server only a relative
// name, which would become a folder under the working directory.
bool windows_path_text(const std::string& p) {
  if (!p.empty() && p[0] == '\\') return true;
  std::u32string chars = unicode::decode_utf8(p);
  return chars.size() >= 3 && chars[1] == U':' && (chars[2] == U'\\' || chars[2] == U'/');
}

Response set_copy_location(Request& req) {
  auto admin = auth::require_admin(req);
  Input in(req);
  auto body = CopyLocation::parse(in);
  in.finish();

  std::string path = unicode::strip(body.path);
  std::size_t b = path.find_first_not_of('"');
  path = b == std::string::npos ? std::string() : path.substr(b, path.find_last_not_of('"') - b + 1);

  if (!path.empty()) {
    if (windows_path_text(path))
      throw HttpError(400, "That is a Windows path. This server needs a full path of its own, e.g. "
                           "/media/usb/PawnBackups or /mnt/share/backups.");
    if (path[0] != '/')
      throw HttpError(400, "Use a full path, e.g. E:\\PawnBackups or \\\\server\\share\\backups.");
    if (normal_dir(path).string().rfind(normal_dir(backup_engine::backup_dir()).string(), 0) == 0)
      throw HttpError(400, "That's the same place backups already go. Pick a different drive.");
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw HttpError(400, "Can't write to " + path + ": " + ec.message());
    const std::string probe = (fs::path(path) / ".write_test").string();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, "ok", 2) == 2;
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) throw HttpError(400, "Can't write to " + path + ": " + std::strerror(err));
    if (::unlink(probe.c_str()) != 0)
      throw HttpError(400, "Can't write to " + path + ": " + std::strerror(errno));
  }
  settings_repo::set_setting(scheduler::COPY_DIR_SETTING,
                             path.empty() ? settings_repo::SettingValue(std::nullopt)
                                          : settings_repo::SettingValue(path));
  auth::record_audit(req, "backup.copy_location", admin.id, "backup", std::nullopt,
                     "Second backup location " + (path.empty() ? std::string("cleared") : "set to " + path));
  return json_response(Json{{"copy_dir", path}});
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
    std::string filename;
    if (report.contains("steps") && report["steps"].is_object() && report["steps"].contains("create")) {
      const Json& create = report["steps"]["create"];
      if (create.is_object() && create.contains("filename") && create["filename"].is_string())
        filename = create["filename"].get<std::string>();
    }
    auth::record_audit(req, "backup.create", admin.id, "backup", std::nullopt,
                       "Ran backup" + (filename.empty() ? std::string() : " \xE2\x80\x94 " + filename));
    return json_response(report);
  } catch (const std::exception& e) {
    return Response::error(500, client_message(e));
  }
}

Response verify(Request& req) {
  auth::require_admin(req);
  return json_response(backup_engine::verify_backup(req.path_param("filename")));
}

Response test_restore(Request& req) {
  auth::require_admin(req);
  const std::string filename = req.path_param("filename");
  _safe_backup_path(filename);
  Json result = restore::verify_restore_target(filename);
  scheduler::record_restore_test(filename, result);
  return json_response(result);
}

Response download_backup(Request& req) {
  auto admin = auth::require_admin(req);
  const std::string filename = req.path_param("filename");
  const std::string path = _safe_backup_path(filename);
  if (!fs::exists(path)) throw HttpError(404, "Backup file not found on disk.");
  auth::record_audit(req, "backup.download", admin.id, "backup", std::nullopt, "Downloaded " + filename);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  Response r = Response::text(200, buf.str(), "application/gzip");
  r.headers.set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return r;
}

Response restore_on_disk(Request& req) {
  auto admin = auth::require_admin(req);
  const std::string filename = req.path_param("filename");
  _safe_backup_path(filename);
  Input in(req);
  bool confirm = in.query_or<bool>("confirm", false);
  in.finish();
  const std::string who = _who(admin);
  Json result = restore::restore_backup(filename, confirm);
  if (result.value("restored", false)) {
    // Written into the restored database, so no employee link.
    audit_repo::record({.action = "backup.restore",
                        .entity_type = "backup",
                        .detail = who + " restored live DB from " + filename + " (undo point: " +
                                  result.value("safety_backup", std::string()) + ")",
                        .ip_address = auth::client_ip(req)});
    auto state = key_escrow::key_state();
    result["id_images"] = {{"status", state.status}, {"ok", state.ok}, {"message", state.message}};
  }
  return json_response(result);
}

Response upload_restore(Request& req) {
  auto admin = auth::require_admin(req);
  const std::string ip = auth::client_ip(req);
  const std::string who = _who(admin);
  const auto parts = parse_form(req);
  std::vector<Problem> problems;
  const FormPart* file = find_part(parts, "file");
  if (!file) problems.push_back(Problem{"missing", Json::array({"body", "file"}), "Field required", nullptr, nullptr});
  bool confirm = false;
  if (const FormPart* c = find_part(parts, "confirm"))
    confirm = to_boolean(Json(c->data), Json::array({"body", "confirm"}), problems).value_or(false);
  if (!problems.empty()) throw ValidationError(std::move(problems));
  std::optional<std::string> key;
  if (const FormPart* k = find_part(parts, "doc_encryption_key")) key = k->data;
  return json_response(corvance::backups::restore_uploaded_file({file->filename.value_or(""), file->data}, key,
                                                                confirm, ip, who, "backup.restore_upload"));
}

}  // namespace

std::string _safe_backup_path(const std::string& filename) {
  if (!std::regex_match(filename, kSafeName)) throw HttpError(400, "Invalid backup filename.");
  const fs::path dir = normal_dir(backup_engine::backup_dir());
  const fs::path full = fs::absolute(fs::path(backup_engine::backup_dir()) / filename).lexically_normal();
  if (full.parent_path().string() != dir.string()) throw HttpError(400, "Invalid backup path.");
  return full.string();
}

std::string _who(const db::Employee& admin) {
  return admin.first_name + " " + admin.last_name + " (employee #" + std::to_string(admin.id) +
         " before the restore)";
}

Router router() {
  return Router{
      {"GET", "/status", backup_status},
      {"PUT", "/copy-location", set_copy_location, {.body = body<CopyLocation>()}},
      {"GET", "/list", list_all_backups},
      {"POST", "/create", trigger_backup},
      {"POST", "/verify/{filename}", verify},
      {"POST", "/test-restore/{filename}", test_restore},
      {"GET", "/download/{filename}", download_backup},
      {"POST", "/restore/{filename}", restore_on_disk, {.query = {param<bool>("confirm")}}},
      {"POST", "/upload-restore", upload_restore,
       {.form = {file_part_doc("file", true), text_part_doc("confirm"),
                 text_part_doc("doc_encryption_key")}}},
  };
}

}  // namespace corvance::api::routers::backups
