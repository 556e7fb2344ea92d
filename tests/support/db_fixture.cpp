#include "support/db_fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "db/migrations/revisions.h"
#include "db/migrations/runner.h"
#include "core/uuid.h"
#include "db/nested_acquire.h"
#include "db/session.h"

namespace corvance::testing {

namespace {

// Admin connection helpers (libpq directly: CREATE DATABASE can't run in a
// transaction).
struct Conn {
  PGconn* pg;
  explicit Conn(const std::string& url) : pg(PQconnectdb(url.c_str())) {
    if (PQstatus(pg) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(pg);
      PQfinish(pg);
      throw std::runtime_error("test database: cannot connect: " + msg);
    }
  }
  ~Conn() { PQfinish(pg); }
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(pg, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string msg = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error("test database: " + msg + " in: " + sql.substr(0, 200));
    }
    std::string first;
    if (PQntuples(r) > 0 && PQnfields(r) > 0) first = PQgetvalue(r, 0, 0);
    PQclear(r);
    return first;
  }
};

// Takes down what the revisions would run, without a database.
class StatementRecorder : public migrations::Ops {
 public:
  std::string text;
  void execute(std::string_view sql) override {
    text.append(sql);
    text += '\n';
  }
  void execute(std::string_view sql, const std::vector<std::string>& params) override {
    execute(sql);
    for (const auto& p : params) execute(p);
  }
  std::optional<std::string> scalar(std::string_view sql) override {
    execute(sql);
    return "1";
  }
};

// Named after the head and a digest of every revision's statements, so a
// revision edited in place never reuses a template migrated by its old text.
std::string template_name() {
  StatementRecorder rec;
  for (const auto* r : migrations::all_revisions()) {
    rec.execute(r->revision);
    r->upgrade(rec);
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>{}(rec.text));
  return "corvance_tpl_" + migrations::head_revision() + "_" + digest;
}

std::vector<std::string>& created() {
  static std::vector<std::string> v;
  return v;
}

void drop_created() {
  // The pool may already be destroyed at exit; FORCE ends its connections.
  try {
    Conn admin(admin_url());
    for (const auto& name : created())
      admin.exec("DROP DATABASE IF EXISTS " + db::quote_ident(name) + " WITH (FORCE)");
  } catch (...) {
  }
}

std::string unique_name(const std::string& prefix) {
  // A random part too: process ids come back, and a crashed run may have
  // left a database of the same pid behind.
  static const std::string run = uuid4().substr(0, 8);
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + run + "_" + std::to_string(n++);
}

void remember(const std::string& name) {
  static std::once_flag once;
  // Build the list before registering the handler, so it outlives it.
  std::call_once(once, [] {
    created();
    std::atexit(drop_created);
  });
  created().push_back(name);
}

// Creates the migrated template once per test run; concurrent test
// processes serialise on an advisory lock.
std::string ensure_template() {
  std::string tpl = template_name();
  Conn admin(admin_url());
  admin.exec("SELECT pg_advisory_lock(724101)");
  try {
    std::string exists =
        admin.exec("SELECT count(*) FROM pg_database WHERE datname = '" + tpl + "'");
    if (exists == "0") {
      std::string building = tpl + "_build";
      admin.exec("DROP DATABASE IF EXISTS " + db::quote_ident(building) + " WITH (FORCE)");
      admin.exec("CREATE DATABASE " + db::quote_ident(building));
      migrations::upgrade_head(database_url(building));
      admin.exec("ALTER DATABASE " + db::quote_ident(building) + " RENAME TO " +
                 db::quote_ident(tpl));
    }
  } catch (...) {
    admin.exec("SELECT pg_advisory_unlock(724101)");
    throw;
  }
  admin.exec("SELECT pg_advisory_unlock(724101)");
  return tpl;
}

}  // namespace

std::string admin_url() {
  const char* url = std::getenv("CORVANCE_TEST_PG");
  if (!url || !*url) throw std::runtime_error("CORVANCE_TEST_PG is not set; run scripts/test");
  return url;
}

std::string database_url(const std::string& name) {
  std::string admin = admin_url();
  auto slash = admin.rfind('/');
  auto query = admin.find('?', slash);
  std::string tail = query == std::string::npos ? "" : admin.substr(query);
  return admin.substr(0, slash + 1) + name + tail;
}

const std::string& test_database_url() {
  static std::string url = [] {
    std::string tpl = ensure_template();
    std::string name = unique_name("corvance_t");
    Conn admin(admin_url());
    admin.exec("CREATE DATABASE " + db::quote_ident(name) + " TEMPLATE " + db::quote_ident(tpl));
    remember(name);
    std::string u = database_url(name);
    ::setenv("DATABASE_URL", u.c_str(), 1);
    db::pool::configure(u);
    return u;
  }();
  return url;
}

std::string create_empty_database(const std::string& prefix) {
  std::string name = unique_name(prefix);
  Conn admin(admin_url());
  admin.exec("CREATE DATABASE " + db::quote_ident(name));
  remember(name);
  return database_url(name);
}

void run_sql(const std::string& url, const std::string& sql) {
  Conn c(url);
  c.exec(sql);
}

void DbTest::SetUp() {
  if (!std::getenv("CORVANCE_TEST_PG")) GTEST_SKIP() << "CORVANCE_TEST_PG is not set";
  test_database_url();
  // A test's own thread holds a session on purpose while it looks at the
  // database beside it (a row lock a request must wait on, the books while a
  // request runs); the check is for the server's threads, which every route
  // test reaches over a socket, and the server processes tests start.
  static thread_local db::pool::NestedAllowed test_thread;
}

}  // namespace corvance::testing
