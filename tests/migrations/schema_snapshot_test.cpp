// The head schema, compared with the checked-in snapshot so that any change
// to a revision shows up in review. Regenerate with
// CORVANCE_UPDATE_SNAPSHOT=1 after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "migrations/pg_helpers.h"

namespace corvance::testing {
namespace {

TEST(SchemaSnapshot, HeadMatchesTheExpectedSchema) {
  const char* src = std::getenv("CORVANCE_SOURCE_DIR");
  ASSERT_TRUE(src && *src) << "CORVANCE_SOURCE_DIR is not set (CTest sets it)";
  std::string path = std::string(src) + "/tests/migrations/expected_schema.txt";
  std::string actual = mig::schema_snapshot(mig::database_at());

  const char* update = std::getenv("CORVANCE_UPDATE_SNAPSHOT");
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    GTEST_SKIP() << "snapshot written to " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path << "; run with CORVANCE_UPDATE_SNAPSHOT=1";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

}  // namespace
}  // namespace corvance::testing
