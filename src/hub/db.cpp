/*
 * Reads and checks the Hub's database URL, points the pool at it once per process, and finds the
 * data folder. database_url and data_dir both go through init, so either may be the first call
 * made.
 */
#include "hub/db.h"

#include <libpq-fe.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/env.h"
#include "core/text.h"
#include "db/session.h"

namespace corvance::hub_db {

namespace fs = std::filesystem;

namespace {

std::string trimmed_env(const char* name) { return text::trim(env::get(name).value_or("")); }

std::string& url_slot() {
  static std::string url;
  return url;
}

}  // namespace

std::string read_database_url() {
  std::string env_file = trimmed_env("HUB_ENV_FILE");
  // Has to run before HUB_DATABASE_URL is read, since the file may be what supplies it.
  if (!env_file.empty()) env::load_env_file(env_file);
  std::string url = trimmed_env("HUB_DATABASE_URL");
  if (url.empty()) throw std::runtime_error(kMissingUrl);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string msg = db::hide_password(err ? text::trim(err) : "invalid connection URL", url);
    // libpq allocated err, so it goes back through PQfreemem, after msg has taken its text; a null
    // err is accepted there.
    PQfreemem(err);
    throw std::invalid_argument("HUB_DATABASE_URL: " + msg);
  }
  PQconninfoFree(opts);
  return url;
}

void init() {
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset, so a bad URL fails this call and the
  // next one tries again.
  std::call_once(once, [] {
    std::string url = read_database_url();
    db::pool::configure(url);
    url_slot() = url;
  });
}

const std::string& database_url() {
  init();
  return url_slot();
}

std::string data_dir() {
  init();
  std::string dir = trimmed_env("HUB_DATA_DIR");
  if (dir.empty()) dir = (fs::path(env::program_dir()) / "hub_data").string();
  fs::create_directories(dir);
  return dir;
}

}  // namespace corvance::hub_db
