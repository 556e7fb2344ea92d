#include "integrations/backup/load_login.h"

#include <libpq-fe.h>
#include <openssl/rand.h>

#include <functional>
#include <stdexcept>

#include "core/log.h"
#include "db/connect.h"

namespace corvance::load_login {

namespace {

std::mutex g_one_load;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

// A plain libpq connection with the configured login, autocommit.
struct LoadLogin::Conn {
  PGconn* pg = nullptr;
  explicit Conn(const backup_engine::DbTarget& t) {
    // With the time-outs every connection of ours has, so a restore's
    // session can't hang on a database that went silent.
    const db::ConnectParams params = db::connect_params({{"host", t.host},
                                                         {"port", t.port},
                                                         {"user", t.user},
                                                         {"password", t.password},
                                                         {"dbname", t.dbname},
                                                         {"client_encoding", "UTF8"}});
    pg = PQconnectdbParams(params.keyword_array().data(), params.value_array().data(), 0);
    if (PQstatus(pg) != CONNECTION_OK) {
      std::string why = PQerrorMessage(pg);
      PQfinish(pg);
      pg = nullptr;
      throw std::runtime_error("could not connect to the database: " + why);
    }
    check.ask = params;
  }
  ~Conn() {
    if (pg) PQfinish(pg);
  }
  // Runs SQL (one or more statements); the first column of the result.
  // Waited on as the pool waits: a database that goes silent ends it.
  std::vector<std::string> exec(const std::string& sql) {
    std::string silence;
    PGresult* r = PQsendQuery(pg, sql.c_str()) == 1 ? db::last_result(pg, check, &silence) : nullptr;
    if (!silence.empty()) {
      PQclear(r);
      throw std::runtime_error("The database at " + db::address_of(pg) + " stopped answering (" + silence + ").");
    }
    auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string why = r ? PQresultErrorMessage(r) : PQerrorMessage(pg);
      PQclear(r);
      throw std::runtime_error(why);
    }
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r); ++i) out.push_back(PQgetisnull(r, i, 0) ? "" : PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  }
  std::string ident(const std::string& s) { return escaped(PQescapeIdentifier(pg, s.c_str(), s.size())); }
  std::string literal(const std::string& s) { return escaped(PQescapeLiteral(pg, s.c_str(), s.size())); }
  std::string escaped(char* q) {
    if (!q) throw std::runtime_error(PQerrorMessage(pg));
    std::string out = q;
    PQfreemem(q);
    return out;
  }
  db::AnswerCheck check;
};

LoadLogin::LoadLogin(const backup_engine::DbTarget& admin)
    : lock_(g_one_load), admin_(std::make_unique<Conn>(admin)), admin_target_(admin) {
  restricted_ = admin_->exec("SELECT rolsuper FROM pg_roles WHERE rolname = current_user") ==
                std::vector<std::string>{"t"};
  if (!restricted_) return;

  // One name per database, so a role left behind by a crash is found and
  // reused by the next load.
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(admin.dbname));
  role_ = std::string("corvance_load_") + name;
  quoted_role_ = admin_->ident(role_);
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the load login");
  password_ = hex(raw, sizeof raw);
  // Only a verifier reaches the server, never the password itself. The
  // server's method is asked here: libpq would ask it with a wait of its
  // own, unbounded.
  const auto method = admin_->exec("SHOW password_encryption");
  if (method.size() != 1) throw std::runtime_error("the database did not tell its password method");
  char* verifier = PQencryptPasswordConn(admin_->pg, password_.c_str(), role_.c_str(), method[0].c_str());
  if (!verifier) throw std::runtime_error(PQerrorMessage(admin_->pg));
  const std::string secret = admin_->literal(verifier);
  PQfreemem(verifier);

  if (admin_->exec("SELECT 1 FROM pg_roles WHERE rolname = " + admin_->literal(role_)).empty())
    admin_->exec("CREATE ROLE " + quoted_role_);
  // A role found from before is made plain again: no rights, no
  // memberships (the server-file and program roles above all).
  admin_->exec("ALTER ROLE " + quoted_role_ +
               " NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT"
               " LOGIN CONNECTION LIMIT 1 PASSWORD " + secret);
  for (const auto& granted : admin_->exec("SELECT roleid::regrole::text FROM pg_auth_members WHERE member = " +
                                          admin_->literal(role_) + "::regrole"))
    admin_->exec("REVOKE " + granted + " FROM " + quoted_role_);
  admin_->exec("GRANT CONNECT, CREATE, TEMPORARY ON DATABASE " + admin_->ident(admin.dbname) + " TO " +
               quoted_role_);
}

LoadLogin::~LoadLogin() {
  try {
    finish();
  } catch (const std::exception& e) {
    log_line("restore", std::string("could not tidy up the load login: ") + e.what());
  }
}

backup_engine::DbTarget LoadLogin::target(const std::string& dbname) const {
  backup_engine::DbTarget t = admin_target_;
  t.dbname = dbname;
  if (restricted_) {
    t.user = role_;
    t.password = password_;
  }
  return t;
}

std::vector<std::string> LoadLogin::schemas_to_replace() {
  if (!restricted_) return {"public"};
  std::vector<std::string> quoted;
  for (const auto& s : admin_->exec(
           "SELECT nspname FROM pg_namespace WHERE nspname <> 'information_schema' AND nspname NOT LIKE 'pg\\_%' "
           "ORDER BY nspname")) {
    quoted.push_back(admin_->ident(s));
    auto owner = admin_->exec("SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = " +
                              admin_->literal(s));
    schema_owners_.emplace_back(s, owner.at(0));
    admin_->exec("ALTER SCHEMA " + quoted.back() + " OWNER TO " + quoted_role_);
  }
  return quoted;
}

void LoadLogin::finish() {
  if (finished_ || !restricted_) return;
  finished_ = true;
  // Whatever the load made, and the schemas it was lent if the load was
  // rolled back, goes to the configured login; schemas that belonged to
  // someone else (public: pg_database_owner) go back to them.
  admin_->exec("REASSIGN OWNED BY " + quoted_role_ + " TO CURRENT_USER");
  for (const auto& [name, owner] : schema_owners_)
    if (!admin_->exec("SELECT 1 FROM pg_namespace WHERE nspname = " + admin_->literal(name)).empty())
      admin_->exec("ALTER SCHEMA " + admin_->ident(name) + " OWNER TO " + owner);
  admin_->exec("DROP OWNED BY " + quoted_role_);
  admin_->exec("ALTER ROLE " + quoted_role_ + " NOLOGIN PASSWORD NULL");
  try {
    admin_->exec("DROP ROLE " + quoted_role_);
  } catch (const std::exception&) {
    // Still holds something in another database (a throw-away one left by
    // a crash); it stays, unable to sign in, and is reused next time.
  }
}

}  // namespace corvance::load_login
