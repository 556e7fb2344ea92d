#pragma once
// The database login a backup is loaded with.
//
// A dump is a script, and whatever runs it has the rights of the login it
// runs under. When the configured login is a superuser (the usual case: the
// container's postgres user), a superuser can run programs and read and
// write files on the database server (COPY ... PROGRAM, pg_read_file,
// untrusted languages), and changing roles within its own session does not
// hold: code in a function body can switch back (RESET ROLE,
// set_config('role', ...), SET SESSION AUTHORIZATION). So the load runs in
// a separate login of its own: a role without any server rights, created
// for one load with a random one-time password, and dropped again
// afterwards, its objects handed back to the configured login.
//
// When the configured login is not a superuser it already lacks those
// rights, and the load runs under it as before.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integrations/backup/engine.h"

namespace corvance::load_login {

class LoadLogin {
 public:
  // `admin`: the configured login. One load login at a time per process.
  explicit LoadLogin(const backup_engine::DbTarget& admin);
  ~LoadLogin();
  LoadLogin(const LoadLogin&) = delete;
  LoadLogin& operator=(const LoadLogin&) = delete;

  // Whether the load runs under a role of its own.
  bool restricted() const { return restricted_; }
  // The role name, quoted for SQL (restricted logins only).
  const std::string& quoted_role() const { return quoted_role_; }
  // Connection fields for psql: the load role's, or the configured ones.
  backup_engine::DbTarget target(const std::string& dbname) const;

  // The schemas the load drops before it loads the dump, quoted for SQL.
  // For a load role: every schema of the live database but the system's,
  // each lent to the role (a schema's owner may drop it whole) until
  // finish(). Otherwise "public", as the configured login always did.
  std::vector<std::string> schemas_to_replace();

  // Gives everything the load role owns to the configured login, puts the
  // schemas' former owners back, and drops the role. Runs once; the
  // destructor calls it when the caller did not.
  void finish();

 private:
  struct Conn;
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<Conn> admin_;
  backup_engine::DbTarget admin_target_;
  bool restricted_ = false;
  bool finished_ = false;
  std::string role_;
  std::string quoted_role_;
  std::string password_;
  std::vector<std::pair<std::string, std::string>> schema_owners_;  // schema, former owner (as SQL)
};

}  // namespace corvance::load_login
