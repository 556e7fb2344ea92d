#include "server/data_folder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "api/auth.h"
#include "core/doc_crypto.h"
#include "core/env.h"
#include "core/folder_guard.h"
#include "core/key_file.h"
#include "core/log.h"
#include "core/text.h"
#include "server/startup_migration.h"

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
void adopt_old_folder(const fs::path& old_dir, const fs::path& new_dir, const char* var) {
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
    throw std::runtime_error("Could not move " + old_dir.string() + " to " + new_dir.string() + ": " + why +
                             ". Move it by hand, or set " + var + " to " + old_dir.string() + " to keep it there.");
  }
  log_line("data", "copied " + old_dir.string() + " to " + new_dir.string() + " (the old folder can go)");
}

// What a start-up refusal says after what went wrong: the setting that
// moves the place.
std::string set_hint(const char* var, bool decided_by_data_folder) {
  std::string hint = std::string("Set ") + var + " to a place the server may write";
  if (decided_by_data_folder) hint += ", or CORVANCE_DATA_DIR to another data folder";
  return hint + ".";
}

// Made now, so that a folder that can't be made stops the start with a
// message naming it instead of failing the first certificate, backup,
// export or link later.
// A folder made here is private: keys, dumps and exports are nobody else's.
void make_folder(const std::string& what, const fs::path& dir, const std::string& hint) {
  std::error_code ec;
  const bool made = fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec))
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    throw std::runtime_error("Could not make the " + what + " folder " + dir.string() + ": " + ec.message() +
                             ". " + hint);
  if (made) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Loads a key, turning a failure into a start-up refusal that names the key.
template <class Load>
void load_key(const std::string& what, const fs::path& path, const std::string& hint, Load load) {
  try {
    load();
  } catch (const key_file::KeyFileError& e) {
    throw std::runtime_error("The " + what + " can't be used. " + e.what());
  } catch (const std::system_error& e) {
    throw std::runtime_error("Could not make the " + what + " file " + path.string() + ": " + e.code().message() +
                             ". " + hint);
  }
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
  const std::string data_hint = "Set CORVANCE_DATA_DIR to a folder the server may write.";
  make_folder("data", data, data_hint);
  // Held before anything in it is moved, made or migrated: a second start
  // on the same folder stops here, naming the server that runs.
  folder_guard::hold(data.string(), "Corvance server", "CORVANCE_DATA_DIR");
  folder_guard::keep_out_of_git(data.string());
  // And the database, before any key is made or the schema is touched: a
  // second server on it, from another folder, stops here naming the first.
  // A database that is not up yet is waited for here, on the start's one
  // wait that the migration's read then goes on with.
  hold_database(env::require("DATABASE_URL"), data.string());
  const fs::path exe_dir = env::program_dir();
  struct Place {
    const char* var;
    const char* what;
    fs::path old_dir, new_dir;
  };
  const Place places[] = {{"TLS_DIR", "certificate", exe_dir / "certs", data / "certs"},
                          {"BACKUP_DIR", "backups", exe_dir / "backups", data / "backups"},
                          {"SYNC_DIR", "store link", exe_dir / "sync", data / "sync"},
                          {"LEADS_OUTPUT_DIR", "LEADS exports", fs::current_path() / "leads_exports",
                           data / "leads_exports"}};
  for (const Place& p : places) {
    if (!is_blank(p.var)) continue;
    adopt_old_folder(p.old_dir, p.new_dir, p.var);
    make_folder(p.what, p.new_dir, set_hint(p.var, true));
  }
  const bool key_file_decided = is_blank("DOC_KEY_FILE");
  apply_data_folder_defaults();

  load_key("at-rest key", text::trim(env::get("DOC_KEY_FILE").value_or("")),
           set_hint("DOC_KEY_FILE", key_file_decided), [] { doc_crypto::load_at_start(); });
  if (is_blank("PIN_SALT")) {
    const fs::path token_key = data / kTokenKeyFile;
    load_key("token-signing key", token_key, data_hint, [&] { auth::use_signing_key_file(token_key.string()); });
  }
  log_line("data", "data folder " + data.string() + "; at-rest key: " + doc_crypto::status().source);
}

}  // namespace corvance::server
