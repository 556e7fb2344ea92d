/*
 * Checks that a key file is made once, with owner-only access, and from then on read back
 * unchanged. A file of the wrong size, or a path that can't be read, must raise KeyFileError and
 * stay as it was. Each test works in its own scratch folder and removes it at the end.
 */
#include "core/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"

namespace corvance {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) { return testing::file_text(p); }

TEST(KeyFile, MadeOnceOwnerOnlyThenReadAsItIs) {
  const fs::path dir = testing::fresh_scratch_dir("key-file");
  // The test doesn't make "nested", so read_or_create has to create the parent folder too.
  const fs::path path = dir / "nested" / "k.key";
  const std::string first = key_file::read_or_create(path, 32);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(contents(path), first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call must find the file and return its bytes, not make a new key.
  EXPECT_EQ(key_file::read_or_create(path, 32), first);
  EXPECT_EQ(key_file::read(path, 32), first);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(KeyFile, AnUnusableFileIsRefusedByNameAndKept) {
  const fs::path dir = testing::fresh_scratch_dir("key-file-bad");
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string bytes;  // written as the file; "/" makes a folder instead
    const char* says;
  };
  // 31 and 33 bytes sit on either side of the required 32, so neither padding nor cutting is
  // accepted.
  const Case cases[] = {{"empty", "", "exactly 32 bytes"},
                        {"short", std::string(31, 'a'), "exactly 32 bytes"},
                        {"long", std::string(33, 'a'), "exactly 32 bytes"},
                        {"folder", "/", "can't be read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.bytes == "/") fs::create_directories(path);
    else std::ofstream(path, std::ios::binary) << c.bytes;
    try {
      key_file::read_or_create(path, 32);
      ADD_FAILURE() << "an unusable key file was accepted";
    } catch (const key_file::KeyFileError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    // A refused file must not be replaced, as that would destroy whatever key it held.
    if (c.bytes == "/") EXPECT_TRUE(fs::is_directory(path));
    else EXPECT_EQ(contents(path), c.bytes);
  }
  // Unlike read_or_create, read leaves a missing file missing.
  EXPECT_THROW(key_file::read(dir / "missing", 32), key_file::KeyFileError);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvance
