#pragma once
// Each test process works on its own database, cloned from a template that
// is migrated to head once per test run. The pool is pointed at the clone.
#include <gtest/gtest.h>

#include <string>

namespace corvance::testing {

// Admin URL of the test cluster (CORVANCE_TEST_PG); skips the test when
// unset.
std::string admin_url();
// URL of a database of the cluster.
std::string database_url(const std::string& name);
// Makes (once per process) this process's clone of the migrated template,
// points DATABASE_URL and the pool at it, and returns its URL.
const std::string& test_database_url();
// An empty database (no schema), dropped when the process exits.
std::string create_empty_database(const std::string& prefix = "corvance_t_empty");
// Runs plain SQL (several statements allowed) on the database at `url`.
void run_sql(const std::string& url, const std::string& sql);

// Base fixture for tests that touch the shop database.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace corvance::testing
