// halvek finds the shop's database as the server does (the data folder's
// database.env when nothing else names one), says which it uses, and tells
// the database's refusals as sentences naming the field.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/shop_fixture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

class HalvekEnvironment : public HalvekShop {
 protected:
  void SetUp() override {
    HalvekShop::SetUp();
    if (IsSkipped()) return;
    // The test database's address as scripts/run records it, with a
    // password (which trust authentication ignores) that must never show.
    std::string url = test_database_url();
    url.replace(url.find("postgres@"), 9, "postgres:hunter2@");
    fs::create_directories(data_);
    std::ofstream(data_ / "database.env") << "DATABASE_URL=" << url << "\n";
  }

  fs::path data_ = fresh_scratch_dir("halvek-data");
};

TEST_F(HalvekEnvironment, FindsTheDatabaseInTheDataFolderAndSaysWhichItIs) {
  const std::string url = test_database_url();
  const std::string name = url.substr(url.rfind('/') + 1);
  const std::string host_port = url.substr(url.find('@') + 1, url.rfind('/') - url.find('@') - 1);
  ScopedEnv data("CORVANCE_DATA_DIR", data_.c_str());
  ScopedEnv none("DATABASE_URL", nullptr);
  ScopedEnv no_file("ENV_FILE", nullptr);

  CliRun help = halvek({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "Database: " + name + " on " + host_port + " as postgres (DATABASE_URL from " +
                                (data_ / "database.env").string() + ")"))
      << help.out;
  EXPECT_FALSE(has(help.out, "hunter2"));
  EXPECT_EQ(halvek({"employee", "list"}).status, 0);

  ScopedEnv unreachable("DATABASE_URL", "postgresql://shop:hunter2@127.0.0.1:1/shop");
  CliRun down = halvek({"employee", "list"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(has(down.err, "Error: Could not connect to the database shop on 127.0.0.1:1 as shop: ")) << down.err;
  EXPECT_FALSE(has(down.out + down.err, "hunter2"));

  // libpq quotes a password it can't decode; it is hidden.
  ScopedEnv unreadable("DATABASE_URL", "postgresql://shop:hunter2%zz@127.0.0.1:1/shop");
  CliRun garbled = halvek({"employee", "list"});
  EXPECT_EQ(garbled.status, 1);
  EXPECT_TRUE(has(garbled.err, "invalid percent-encoded token")) << garbled.err;
  EXPECT_FALSE(has(garbled.out + garbled.err, "hunter2")) << garbled.err;
}

TEST_F(HalvekEnvironment, TheDatabasesRefusalsNameTheField) {
  const auto pat = customer({.first_name = "Pat", .last_name = "Seller", .id_type = db::IDType::drivers_license,
                             .id_number = "D123"});
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
    std::string out = "";  // part of what it prints, where the refusal comes before the database
  };
  const Case cases[] = {
      // Refused by the amount check before the database sees it.
      {{"drawer", "open", "--employee", std::to_string(ann_.id), "--pin", "1234", "--amount",
        "99999999999999999999"},
       "",
       "",
       "Amount must be below $100,000,000.00."},
      {{"buy", "create", "--customer", std::to_string(pat.id), "--employee", "424242", "--desc", "Ring",
        "--category", "jewelry", "--condition", "good", "--serial", "", "--weight", "0", "--purity", "0",
        "--metal", "none", "--notes", ""},
       "25\ny\n",
       "Error: Employee not found: no such employee_id (424242).\n"},
  };
  for (const Case& c : cases) {
    CliRun r = halvek(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.err << c.out;
    EXPECT_EQ(r.err, c.err) << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  EXPECT_EQ(rows("cash_drawer_sessions"), 0);
  EXPECT_EQ(rows("transactions"), 0);
  EXPECT_EQ(rows("items"), 0);
}

}  // namespace
}  // namespace corvance::testing
