// `corvance db ...` run as an operator would: the executable as a process
// against empty databases of the test cluster, for the shop and the Hub.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <map>

#include "db/migrations/runner.h"
#include "hub/migrate.h"
#include "hub_fixture.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"

namespace corvance::testing {
namespace {

namespace m = migrations;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first column of the first row of `sql`, on its own connection.
std::string one(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "<error>";
  PQclear(r);
  PQfinish(c);
  return out;
}

// Every column of the public schema's tables with its type.
std::string columns_of(const std::string& url) {
  return one(url,
             "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type, E'\\n' "
             "ORDER BY table_name, column_name) FROM information_schema.columns WHERE table_schema = 'public'");
}

struct Run {
  int status;
  std::string out;  // standard output and error
};

// Only what the test names: no environment file, and each database URL
// present only when given.
Run corvance(const std::vector<std::string>& args, const char* shop_url, const char* hub_url = nullptr) {
  // A data folder that is never made: no database.env to fall back on.
  static const std::string no_data = fresh_scratch_dir("dbcmd-data").string();
  Process p(args, {{"DATABASE_URL", shop_url},
                   {"HUB_DATABASE_URL", hub_url},
                   {"ENV_FILE", nullptr},
                   {"HUB_ENV_FILE", nullptr},
                   {"CORVANCE_DATA_DIR", no_data.c_str()}});
  int status = p.exit_code();
  return {status, p.out};
}

// The shop schema at head, migrated in this process (the pool stays on the
// Hub's database).
const std::string& head_columns() {
  static const std::string cols = [] {
    std::string url = create_empty_database("corvance_t_dbcmd");
    m::upgrade_head(m::shop_history(), url);
    return columns_of(url);
  }();
  return cols;
}

class DbCommand : public HubTest {};

TEST_F(DbCommand, ShopDatabaseUpgradesDowngradesAndTellsItsRevision) {
  const std::string head = m::head_revision();
  std::string url = create_empty_database("corvance_t_dbcmd");
  const char* u = url.c_str();

  auto help = corvance({"--help"}, u);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "db upgrade --sql")) << help.out;

  EXPECT_EQ(corvance({"db", "current"}, u).out, "base (no revision applied)\n");
  auto r = corvance({"db", "upgrade", "a7c8e2f45b91"}, u);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "[migrate] Running upgrade f6b7d1e34a89 -> a7c8e2f45b91")) << r.out;
  EXPECT_TRUE(has(r.out, "The shop database is at a7c8e2f45b91.\n")) << r.out;
  EXPECT_EQ(m::current_revision(url), "a7c8e2f45b91");

  r = corvance({"db", "upgrade"}, u);
  EXPECT_TRUE(has(r.out, "The shop database is at " + head + " (head).\n")) << r.out;
  EXPECT_EQ(corvance({"db", "current"}, u).out, head + " (head)\n");
  EXPECT_EQ(columns_of(url), head_columns());

  // Refusals leave the database where it was.
  struct Refusal {
    std::vector<std::string> args;
    const char* url;
    std::string says;
  };
  const Refusal refusals[] = {
      {{"db", "downgrade", "ffffffffffff"}, u, "corvance db: Can't locate revision identified by 'ffffffffffff'."},
      {{"db", "upgrade", "0328afe77c4c"}, u, "downgrade instead."},
      {{"db", "downgrade"}, u, "revision is required"},
      {{"db", "rewind"}, u, "rewind"},
      {{"db", "current"}, nullptr, "DATABASE_URL is not set"},
  };
  for (const auto& c : refusals) {
    auto refused = corvance(c.args, c.url);
    EXPECT_NE(refused.status, 0) << c.says;
    EXPECT_TRUE(has(refused.out, c.says)) << refused.out;
  }
  EXPECT_EQ(m::current_revision(url), head);

  r = corvance({"db", "downgrade", "e5f6a7b8c9d0"}, u);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "The shop database is at e5f6a7b8c9d0.\n")) << r.out;
  EXPECT_EQ(one(url, "SELECT count(*) FROM information_schema.columns WHERE column_name = 'firearm_serial'"), "0");
  r = corvance({"db", "downgrade", "base"}, u);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(m::current_revision(url), std::nullopt);
  EXPECT_EQ(one(url, "SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'"),
            "alembic_version");
}

TEST_F(DbCommand, SqlScriptTouchesNoDatabaseAndAppliesWhole) {
  // A database that can't be reached: the script needs none.
  const char* nowhere = "postgresql://corvance@127.0.0.1:1/nowhere";
  auto r = corvance({"db", "upgrade", "--sql"}, nowhere);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("BEGIN;\n", 0), 0u);
  EXPECT_TRUE(r.out.ends_with("COMMIT;\n"));
  std::string fresh = create_empty_database("corvance_t_dbcmd");
  run_sql(fresh, r.out);
  EXPECT_EQ(m::current_revision(fresh), m::head_revision());
  EXPECT_EQ(columns_of(fresh), head_columns());
  EXPECT_EQ(one(fresh, "SELECT string_agg(name, ',') FROM registers"), "Register 1");

  // From a given revision: only what follows it, no version table made.
  r = corvance({"db", "upgrade", "--sql", "e5f6a7b8c9d0:head"}, nullptr);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("BEGIN;\n\n-- Running upgrade e5f6a7b8c9d0 -> f6a7b8c9d0e1\n", 0), 0u) << r.out;
  EXPECT_FALSE(has(r.out, "CREATE TABLE alembic_version"));

  r = corvance({"db", "upgrade", "--sql", "c5d6e7f8a9b0:0328afe77c4c"}, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "nothing to upgrade")) << r.out;
}

TEST_F(DbCommand, HubFlagWorksOnTheHubDatabaseAlone) {
  std::string hub = create_empty_database("corvance_t_dbcmd_hub");
  std::string shop = create_empty_database("corvance_t_dbcmd");
  const char *h = hub.c_str(), *s = shop.c_str();

  auto r = corvance({"db", "--hub", "upgrade"}, s, h);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The Hub database is at h0003 (head).\n");
  EXPECT_EQ(m::current_revision(hub_migrate::history(), hub), "h0003");
  EXPECT_EQ(m::current_revision(shop), std::nullopt);

  EXPECT_EQ(corvance({"db", "current", "--hub"}, s, h).out, "h0003 (head)\n");
  EXPECT_EQ(corvance({"db", "history", "--hub"}, s, h).out.substr(0, 6), "h0001 ");
  r = corvance({"db", "--hub", "downgrade", "h0001"}, s, h);
  EXPECT_EQ(r.out, "The Hub database is at h0001.\n");
  EXPECT_EQ(one(hub, "SELECT count(*) FROM information_schema.columns WHERE column_name = 'seal_key'"), "0");

  r = corvance({"db", "--hub", "upgrade", "--sql", "h0001:"}, nullptr, nullptr);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "UPDATE hub_alembic_version SET version_num='h0003'")) << r.out;
  run_sql(hub, r.out);
  EXPECT_EQ(m::current_revision(hub_migrate::history(), hub), "h0003");

  r = corvance({"db", "--hub", "current"}, s, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "HUB_DATABASE_URL is not set.")) << r.out;
}

}  // namespace
}  // namespace corvance::testing
