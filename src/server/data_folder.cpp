#include "server/data_folder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "api/auth.h"
#include "core/doc_crypto.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"

namespace corvance::server {

namespace fs = std::filesystem;

namespace {

bool is_blank(const char* name) { return text::trim(env::get(name).value_or("")).empty(); }

void default_to(const char* name, const fs::path& path) {
  if (is_blank(name)) ::setenv(name, path.string().c_str(), 1);
}

// Earlier versions kept certificates, backups and the link identity beside
// the executable and LEADS exports in the working folder. A folder found
// there, with none yet in the data folder, is moved in, so a shop that
// updates keeps its CA (its devices trust it), its link to the Hub and its
// backups. Only for places the data folder decides.
void adopt_old_folder(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec) || fs::exists(fs::symlink_status(new_dir, ec))) return;
  fs::rename(old_dir, new_dir, ec);
  if (!ec) {
    log_line("data", "moved " + old_dir.string() + " to " + new_dir.string());
    return;
  }
  // Another file system: copy, and keep the old folder until someone
  // removes it by hand.
  fs::copy(old_dir, new_dir, fs::copy_options::recursive, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove_all(new_dir, ec);
    throw std::runtime_error("Could not move " + old_dir.string() + " to " + new_dir.string() + ": " + why);
  }
  log_line("data", "copied " + old_dir.string() + " to " + new_dir.string() + " (the old folder can go)");
}

}  // namespace

std::string apply_data_folder_defaults() {
  env::load_install_env_files();
  const fs::path data = env::data_dir();
  default_to("TLS_DIR", data / "certs");
  default_to("BACKUP_DIR", data / "backups");
  default_to("LEADS_OUTPUT_DIR", data / "leads_exports");
  default_to("SYNC_DIR", data / "sync");
  if (is_blank("DOC_ENCRYPTION_KEY")) default_to("DOC_KEY_FILE", data / kDocKeyFile);
  return data.string();
}

void prepare_data_folder() {
  env::load_install_env_files();
  const fs::path data = env::data_dir();
  std::error_code ec;
  if (!fs::exists(data, ec)) {
    // Keys, dumps and exports: nobody else's to list.
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  }
  const fs::path exe_dir = env::program_dir();
  struct Place {
    const char* var;
    fs::path old_dir, new_dir;
  };
  const Place places[] = {{"TLS_DIR", exe_dir / "certs", data / "certs"},
                          {"BACKUP_DIR", exe_dir / "backups", data / "backups"},
                          {"SYNC_DIR", exe_dir / "sync", data / "sync"},
                          {"LEADS_OUTPUT_DIR", fs::current_path() / "leads_exports", data / "leads_exports"}};
  for (const Place& p : places)
    if (is_blank(p.var)) adopt_old_folder(p.old_dir, p.new_dir);
  apply_data_folder_defaults();

  doc_crypto::load_at_start();
  if (is_blank("PIN_SALT")) auth::use_signing_key_file((data / kTokenKeyFile).string());
  log_line("data", "data folder " + data.string() + "; at-rest key: " + doc_crypto::status().source);
}

}  // namespace corvance::server
