/*
 * Checks how env::load_env_file turns a file into process variables and how get, get_or and
 * require read them. The fixture writes one temporary file per test and unsets the variables the
 * test has declared. Because loading never replaces a variable that is already set, a test must
 * call use() before it loads, or a leftover value would win over the file.
 */
#include "core/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvance {
namespace {

namespace fs = std::filesystem;

class EnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Nothing is created here;
    // write() does that.
    path_ = fs::temp_directory_path() / ("corvance_env_" + std::to_string(::getpid()) + ".env");
  }
  // Runs even when an ASSERT ends the test early. Removing a file that was never written is no
  // error.
  void TearDown() override {
    fs::remove(path_);
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  // Binary mode keeps \r\n as given. The stream is a temporary, so the file is flushed and closed
  // before the call returns.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Names used by a test, cleared before and after it.
  void use(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      names_.push_back(n);
      ::unsetenv(n.c_str());
    }
  }

  fs::path path_;
  std::vector<std::string> names_;
};

TEST_F(EnvFile, ReadsNameValueLines) {
  use({"CVT_PLAIN", "CVT_EXPORTED", "CVT_SINGLE", "CVT_DOUBLE", "CVT_COMMENTED", "CVT_EMPTY",
       "CVT_HASH", "CVT_SPACED", "CVT_MULTI", "CVT_AFTER_BAD", "CVT_URL"});
  // A # starts a comment only outside quotes and after a blank, so abc#def stays whole. Only the
  // first = splits a line, which keeps the one inside the URL. A line without an assignment is
  // skipped and reading goes on.
  write(
      "# a comment\n"
      "\n"
      "CVT_PLAIN=plain value\n"
      "export CVT_EXPORTED=yes\n"
      "CVT_SINGLE='single # not a comment'\n"
      "CVT_DOUBLE=\"double\\tquoted \\\"x\\\"\"\n"
      "CVT_COMMENTED=value # trailing comment\n"
      "CVT_EMPTY=\n"
      "CVT_HASH=abc#def\n"
      "  CVT_SPACED  =  padded  \r\n"
      "CVT_MULTI=\"line one\nline two\"\n"
      "this line is no assignment\n"
      "CVT_AFTER_BAD=still read\n"
      "CVT_URL=postgresql://u:p@h:5432/db?sslmode=require\n");
  ASSERT_TRUE(env::load_env_file(path_.string()));
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"CVT_PLAIN", "plain value"},
      {"CVT_EXPORTED", "yes"},
      {"CVT_SINGLE", "single # not a comment"},
      {"CVT_DOUBLE", "double\tquoted \"x\""},
      {"CVT_COMMENTED", "value"},
      {"CVT_EMPTY", ""},
      {"CVT_HASH", "abc#def"},
      {"CVT_SPACED", "padded"},
      {"CVT_MULTI", "line one\nline two"},
      {"CVT_AFTER_BAD", "still read"},
      {"CVT_URL", "postgresql://u:p@h:5432/db?sslmode=require"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(env::get(name), std::optional<std::string>(value));
  }
}

TEST_F(EnvFile, NeverOverridesTheEnvironment) {
  use({"CVT_SET", "CVT_SET_EMPTY", "CVT_NEW"});
  ::setenv("CVT_SET", "from process", 1);
  ::setenv("CVT_SET_EMPTY", "", 1);
  write("CVT_SET=from file\nCVT_SET_EMPTY=from file\nCVT_NEW=from file\n");
  ASSERT_TRUE(env::load_env_file(path_.string()));
  EXPECT_EQ(env::get("CVT_SET"), "from process");
  EXPECT_EQ(env::get("CVT_SET_EMPTY"), "");  // set, even if empty
  EXPECT_EQ(env::get("CVT_NEW"), "from file");
}

TEST_F(EnvFile, MissingFileOrFolderIsNoError) {
  // Both cases return false without throwing, so an env file stays optional.
  EXPECT_FALSE(env::load_env_file((path_.string() + ".missing")));
  EXPECT_FALSE(env::load_env_file(fs::temp_directory_path().string()));
}

TEST_F(EnvFile, Lookups) {
  use({"CVT_LOOKUP"});
  EXPECT_EQ(env::get("CVT_LOOKUP"), std::nullopt);
  EXPECT_EQ(env::get_or("CVT_LOOKUP", "fallback"), "fallback");
  // Caught by hand because the message must name the variable, which EXPECT_THROW can't check.
  try {
    env::require("CVT_LOOKUP");
    FAIL() << "require accepted an unset variable";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CVT_LOOKUP"), std::string::npos);
  }
  ::setenv("CVT_LOOKUP", "", 1);
  // An empty variable counts as missing for get_or but as present for require.
  EXPECT_EQ(env::get_or("CVT_LOOKUP", "fallback"), "fallback");
  EXPECT_EQ(env::require("CVT_LOOKUP"), "");
  ::setenv("CVT_LOOKUP", "v", 1);
  EXPECT_EQ(env::get_or("CVT_LOOKUP", "fallback"), "v");
}

}  // namespace
}  // namespace corvance
