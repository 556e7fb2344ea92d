// The at-rest cipher: key sources, blob format, authentication, check value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/doc_crypto.h"
#include "helpers.h"

namespace corvance {
namespace {

namespace dc = doc_crypto;
namespace fs = std::filesystem;
using testing::ScopedEnv;

class DocCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel out of each other's folder.
    dir_ = fs::temp_directory_path() / ("doc_crypto_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Both key sources are cleared, so a key set on the machine can't decide a test.
    env_.set("DOC_ENCRYPTION_KEY", std::nullopt).set("DOC_KEY_FILE", std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  // A change made through this takes effect at the next call, unlike a bare ::setenv, which the
  // cached key hides.
  ScopedEnv env_;
};

TEST_F(DocCryptoTest, WithoutKeyBytesPassThroughAndDecryptRefuses) {
  // With no key the bytes come back unchanged and only the flag says so, so whoever stores them
  // must keep the flag as well.
  auto s = dc::encrypt("abc");
  EXPECT_FALSE(s.encrypted);
  EXPECT_EQ(s.data, "abc");
  EXPECT_EQ(dc::status().source, "none");
  EXPECT_EQ(dc::check_value(), std::nullopt);
  try {
    // At 31 bytes this is longer than the 28 of an empty blob, so the missing key and not the
    // length is the reason for the refusal.
    dc::decrypt("whatever-bytes-here-long-enough");
    FAIL();
  } catch (const dc::DocCryptoError& e) {
    EXPECT_STREQ(e.what(),
                 "ID-image encryption key not available \xE2\x80\x94 cannot decrypt this document. "
                 "Set DOC_ENCRYPTION_KEY (or DOC_KEY_FILE) to the value used when it was stored.");
  }
}

TEST_F(DocCryptoTest, BlobsRoundTripAndRefuseAnyAlteration) {
  env_.set("DOC_ENCRYPTION_KEY", "correct horse");
  auto empty = dc::encrypt("");
  ASSERT_TRUE(empty.encrypted);
  // A blob is always 28 bytes longer than its text: 0 gives 28 here, and 14 gives 42 below.
  EXPECT_EQ(empty.data.size(), 28u);
  EXPECT_EQ(dc::decrypt(empty.data), "");

  auto a = dc::encrypt("id image bytes");
  auto b = dc::encrypt("id image bytes");
  EXPECT_NE(a.data, b.data);  // fresh nonce each time
  EXPECT_EQ(a.data.size(), 14u + 28u);
  EXPECT_EQ(dc::decrypt(a.data), "id image bytes");
  EXPECT_EQ(dc::decrypt(b.data), "id image bytes");
  // One flipped bit at the start, inside or at the end (0, 15 and 41 of 42 bytes) is enough to be
  // refused.
  for (std::size_t pos : {std::size_t(0), std::size_t(15), a.data.size() - 1}) {
    std::string bad = a.data;
    bad[pos] ^= 1;
    EXPECT_THROW(dc::decrypt(bad), dc::AuthenticationError) << pos;
  }
  env_.set("DOC_ENCRYPTION_KEY", "another");
  // A wrong key raises the same error type as altered bytes, so the type alone doesn't tell the
  // two apart.
  EXPECT_THROW(dc::decrypt(a.data), dc::AuthenticationError);
}

TEST_F(DocCryptoTest, PassphraseIsTrimmedAndIdentifiedByCheckValue) {
  env_.set("DOC_ENCRYPTION_KEY", "  pass phrase \t");
  auto padded = dc::check_value();
  EXPECT_EQ(dc::passphrase(), "pass phrase");
  env_.set("DOC_ENCRYPTION_KEY", "pass phrase");
  ASSERT_TRUE(padded);
  // Padding around the passphrase doesn't change the key, so the check value is equal. It has no
  // random part, unlike a blob, and can therefore be compared later.
  EXPECT_EQ(dc::check_value(), padded);
  EXPECT_EQ(padded->size(), 32u);
  EXPECT_EQ(padded->find_first_not_of("0123456789abcdef"), std::string::npos);
  env_.set("DOC_ENCRYPTION_KEY", "other phrase");
  EXPECT_NE(dc::check_value(), padded);
}

TEST_F(DocCryptoTest, KeyFileIsCreatedPrivateAndReadBack) {
  fs::path file = dir_ / "nested" / "doc.key";
  // A blank passphrase counts as none, which leaves the choice to the key file.
  env_.set("DOC_KEY_FILE", file.string()).set("DOC_ENCRYPTION_KEY", "   ");
  // Asking for the status is enough to create the key, along with the missing folders above it.
  auto st = dc::status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.source, "keyfile");
  EXPECT_EQ(dc::passphrase(), std::nullopt);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read(file).size(), 32u);
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "doc.key");  // no temporary left behind

  auto blob = dc::encrypt("x").data;
  dc::reset();  // as a new process would
  EXPECT_EQ(dc::decrypt(blob), "x");

  // The passphrase wins; then the key file is neither read nor created.
  fs::path other = dir_ / "never.key";
  env_.set("DOC_KEY_FILE", other.string()).set("DOC_ENCRYPTION_KEY", "p");
  EXPECT_EQ(dc::status().source, "env");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(DocCryptoTest, BadKeyFilesGiveNoKeyAndAreLeftAlone) {
  fs::create_directories(dir_);
  // The lengths next to the right one, 32, and an empty file. None is padded, cut or replaced by a
  // new key, since overwriting could destroy the only copy of a damaged one.
  for (std::size_t len : {0, 31, 33}) {
    fs::path f = dir_ / ("k" + std::to_string(len));
    std::ofstream(f, std::ios::binary) << std::string(len, 'k');
    env_.set("DOC_KEY_FILE", f.string());
    EXPECT_FALSE(dc::is_enabled()) << len;
    EXPECT_EQ(read(f).size(), len);
  }
}

TEST_F(DocCryptoTest, ResolutionIsCachedUntilResetOrApply) {
  EXPECT_FALSE(dc::is_enabled());
  ::setenv("DOC_ENCRYPTION_KEY", "late", 1);  // behind the cache's back
  EXPECT_FALSE(dc::is_enabled());
  // Null and blank are refused without looking at the environment again, so "late" stays unseen.
  EXPECT_FALSE(dc::apply_passphrase(std::nullopt));
  EXPECT_FALSE(dc::apply_passphrase("  "));
  EXPECT_FALSE(dc::is_enabled());
  // Replaces the cached result at once and without a reset; the typed key wins over "late", and
  // the source reads "env" all the same.
  EXPECT_TRUE(dc::apply_passphrase(" typed key "));
  EXPECT_EQ(dc::status().source, "env");
  EXPECT_EQ(dc::passphrase(), "typed key");
}

}  // namespace
}  // namespace corvance
