// The signed-in employee's cache with its listener running: changes made
// straight in the database (as the command-line tool makes them) reach the
// next request, a read that raced a change is never kept, and while the
// listener is down or after a restore every lookup reads the database.
#include "db/repository/employee_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "integrations/backup/dump_screen.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/restore.h"
#include "support/db_fixture.h"
#include "support/gunzip.h"
#include "support/scratch_dir.h"
#include "support/test_client.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Notices arrive asynchronously: polls until `done` holds or a few seconds
// have passed. It checks an outcome, never a speed.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A change on a connection of its own, as the command-line tool makes it.
void straight_in_db(const std::string& sql) { run_sql(test_database_url(), sql); }

std::string id_of(const SignedIn& who) { return std::to_string(who.employee.id); }

// The payloads of the notices the listener has taken in.
struct Heard {
  std::mutex mu;
  std::vector<std::string> payloads;
  bool has(const std::string& p) {
    std::lock_guard lock(mu);
    return std::find(payloads.begin(), payloads.end(), p) != payloads.end();
  }
};
Heard& heard() {
  static Heard h;
  return h;
}

// Waits until the notices of everything written so far have been taken in:
// notices arrive in commit order, so one of our own, known by its payload,
// comes after them all. A row cached from now on stays until the next change.
void settle() {
  static std::atomic<int> next{0};
  const std::string mark = "settle-" + std::to_string(++next);
  straight_in_db(std::string("NOTIFY ") + employee_cache::kChannel + ", '" + mark + "'");
  ASSERT_TRUE(eventually([&] { return heard().has(mark); }));
}

// Holds the listener's next connection attempt until opened.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class EmployeeCache : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    employee_cache::set_after_read_hook([this](long long) { ++misses; });
    employee_cache::set_before_connect_hook([this] { gate.pass(); });
    employee_cache::set_after_notice_hook([](const std::string& payload) {
      std::lock_guard lock(heard().mu);
      heard().payloads.push_back(payload);
    });
    employee_cache::start_listener();
    ASSERT_TRUE(eventually([] { return employee_cache::listening(); }));
  }
  void TearDown() override {
    gate.open();
    employee_cache::stop_listener();
    employee_cache::set_after_read_hook({});
    employee_cache::set_before_connect_hook({});
    employee_cache::set_after_notice_hook({});
  }
  std::atomic<int> misses{0};  // database reads of lookups made while listening
  Gate gate;
};

TEST_F(EmployeeCache, ChangesMadeStraightInTheDatabaseReachTheNextRequest) {
  struct Case {
    const char* what;
    std::string sql;  // {id} stands for the employee's id
    int status;
    const char* role;  // the role /me answers afterwards, when it answers
  };
  const Case cases[] = {
      {"deactivated", "UPDATE employees SET is_active = false WHERE id = {id}", 401, ""},
      {"demoted", "UPDATE employees SET role = 'associate' WHERE id = {id}", 200, "associate"},
      {"deleted", "DELETE FROM employees WHERE id = {id}", 401, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SignedIn who = make_signed_in(db::EmployeeRole::admin, "Cached", k.what);
    settle();
    TestClient c;
    c.with_token(who.token);
    const int before = misses;
    ASSERT_EQ(c.get("/api/employees/me").status, 200);
    ASSERT_EQ(c.get("/api/employees").status, 200);
    EXPECT_EQ(misses, before + 1) << "the second request is answered from the cache";

    std::string sql = k.sql;
    sql.replace(sql.find("{id}"), 4, id_of(who));
    straight_in_db(sql);
    EXPECT_TRUE(eventually([&] {
      auto r = c.get("/api/employees/me");
      return r.status == k.status && (k.status != 200 || r.json()["role"] == k.role);
    }));
    if (k.status == 401) {
      EXPECT_EQ(c.get("/api/employees/me").detail(), "Session expired");
    } else {
      EXPECT_EQ(c.get("/api/employees").detail(), "Admin access required");
    }
  }
}

TEST_F(EmployeeCache, ARowReadBeforeAChangeIsNotKeptAfterItsNotice) {
  SignedIn who = make_signed_in(db::EmployeeRole::manager, "Raced", "Read");
  settle();
  // Between the database read of the miss and its store: the employee is
  // deactivated and the notice has been taken in.
  std::atomic<bool> raced{false}, noticed{false};
  employee_cache::set_after_read_hook([&](long long id) {
    if (id != who.employee.id || raced.exchange(true)) return;
    const auto before = employee_cache::generation();
    straight_in_db("UPDATE employees SET is_active = false WHERE id = " + id_of(who));
    noticed = eventually([&] { return employee_cache::generation() > before; });
  });
  TestClient c;
  c.with_token(who.token);
  EXPECT_EQ(c.get("/api/employees/me").status, 200) << "read before the change";
  ASSERT_TRUE(noticed);
  EXPECT_EQ(c.get("/api/employees/me").status, 401);
}

TEST_F(EmployeeCache, WhileTheListenerIsDownLookupsReadTheDatabase) {
  SignedIn who = make_signed_in(db::EmployeeRole::admin, "Down", "Time");
  settle();
  TestClient c;
  c.with_token(who.token);
  ASSERT_EQ(c.get("/api/employees/me").status, 200);

  gate.close();
  straight_in_db(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE application_name = 'corvance-employee-cache' AND datname = current_database()");
  ASSERT_TRUE(eventually([] { return !employee_cache::listening(); }));
  // No listener hears these: only reading the database finds them, every
  // time (nothing read while it is down is kept).
  straight_in_db("UPDATE employees SET role = 'manager' WHERE id = " + id_of(who));
  EXPECT_EQ(c.get("/api/employees/me").json()["role"], "manager");
  straight_in_db("UPDATE employees SET is_active = false WHERE id = " + id_of(who));
  EXPECT_EQ(c.get("/api/employees/me").status, 401);

  gate.open();
  ASSERT_TRUE(eventually([] { return employee_cache::listening(); }));
  EXPECT_EQ(c.get("/api/employees/me").status, 401);
  straight_in_db("UPDATE employees SET is_active = true WHERE id = " + id_of(who));
  EXPECT_TRUE(eventually([&] { return c.get("/api/employees/me").status == 200; }));

  employee_cache::stop_listener();
  EXPECT_FALSE(employee_cache::listening());
  straight_in_db("UPDATE employees SET is_active = false WHERE id = " + id_of(who));
  EXPECT_EQ(c.get("/api/employees/me").status, 401) << "stopped: read from the database";
}

TEST_F(EmployeeCache, ARestoreForgetsTheCacheAndTheRestoredDatabaseIsHeardToo) {
  const fs::path root = fresh_scratch_dir("employee-cache");
  backup_engine::set_backup_dir((root / "backups").string());
  struct Reset {
    fs::path root;
    ~Reset() {
      backup_engine::set_backup_dir(std::nullopt);
      fs::remove_all(root);
    }
  } reset{root};

  SignedIn who = make_signed_in(db::EmployeeRole::admin, "Re", "Stored");
  settle();
  TestClient c;
  c.with_token(who.token);
  const auto backup = backup_engine::create_backup();
  // Backups of a database with the trigger keep passing the restore's screen.
  const std::string dump = gunzip_file(root / "backups" / backup.filename);
  EXPECT_NE(dump.find("NOTIFY employees_changed"), std::string::npos);
  std::istringstream in(dump);
  EXPECT_EQ(dump_screen::scan(in).refusal, std::nullopt);

  straight_in_db("UPDATE employees SET is_active = false WHERE id = " + id_of(who));
  ASSERT_TRUE(eventually([&] { return c.get("/api/employees/me").status == 401; }));

  // The restore brings the active row back without any notice.
  auto restored = restore::restore_backup(backup.filename, true);
  ASSERT_EQ(restored["restored"], true) << restored.dump();
  EXPECT_EQ(c.get("/api/employees/me").status, 200);

  ASSERT_TRUE(eventually([] { return employee_cache::listening(); }));
  straight_in_db("UPDATE employees SET is_active = false WHERE id = " + id_of(who));
  EXPECT_TRUE(eventually([&] { return c.get("/api/employees/me").status == 401; }));
}

}  // namespace
}  // namespace corvance::testing
