// Where the Hub finds its database URL and its data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "hub/db.h"
#include "hub_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

std::string url_or_error() {
  try {
    return hub_db::read_database_url();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(HubDatabaseUrl, EnvironmentThenFile) {
  fs::path dir = fresh_scratch_dir("hub-env");
  fs::create_directories(dir);
  std::string file = (dir / "hub.env").string();
  std::ofstream(file) << "HUB_DATABASE_URL=postgresql://file:pw@h/db\n";
  std::string missing = "error: ";
  missing.append(hub_db::kMissingUrl);
  struct Case {
    const char* env_file;
    const char* url;
    std::string want;
  } cases[] = {
      {nullptr, "   ", missing},
      {nullptr, nullptr, missing},
      {"  ", nullptr, missing},
      {nullptr, "  postgresql://u:p@h/db  ", "postgresql://u:p@h/db"},
      {file.c_str(), nullptr, "postgresql://file:pw@h/db"},
      {file.c_str(), "postgresql://env:pw@h/db", "postgresql://env:pw@h/db"},
      {file.c_str(), "", missing},  // an empty value in the environment stays
      {"/no/such/file", "postgresql://u:p@h/db", "postgresql://u:p@h/db"},
  };
  for (const auto& c : cases) {
    ScopedEnv f("HUB_ENV_FILE", c.env_file);
    ScopedEnv u("HUB_DATABASE_URL", c.url);
    EXPECT_EQ(url_or_error(), c.want) << (c.env_file ? c.env_file : "-") << " " << (c.url ? c.url : "-");
  }
  ScopedEnv bad("HUB_DATABASE_URL", "postgresql://[broken");
  EXPECT_NE(url_or_error().rfind("error: HUB_DATABASE_URL", 0), std::string::npos);
  fs::remove_all(dir);
}

class HubDataFolder : public HubTest {};

TEST_F(HubDataFolder, DefaultRelativeAndNested) {
  fs::path scratch = fresh_scratch_dir("hub-datadir");
  fs::create_directories(scratch);
  {
    ScopedEnv nested("HUB_DATA_DIR", (scratch / "a" / "b" / "c").c_str());
    EXPECT_EQ(hub_db::data_dir(), (scratch / "a" / "b" / "c").string());
    EXPECT_TRUE(fs::is_directory(scratch / "a" / "b" / "c"));
  }
  {
    fs::path old = fs::current_path();
    fs::current_path(scratch);
    ScopedEnv relative("HUB_DATA_DIR", " rel/data ");
    EXPECT_EQ(hub_db::data_dir(), "rel/data");
    EXPECT_TRUE(fs::is_directory(scratch / "rel" / "data"));
    fs::current_path(old);
  }
  {
    ScopedEnv unset("HUB_DATA_DIR", nullptr);
    std::string dir = hub_db::data_dir();
    EXPECT_EQ(dir, (fs::path(env::program_dir()) / "hub_data").string());
    EXPECT_EQ(hub_db::data_dir(), dir);
    fs::remove_all(dir);
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace corvance::testing
