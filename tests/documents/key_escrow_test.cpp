/*
 * Exercises the key_escrow calls directly, first against an environment file on disk and then
 * against rows in the database. EnvFileTest points ENV_FILE into a scratch folder, hands a
 * passphrase to persist_passphrase and compares the file's bytes and the passphrase doc_crypto
 * then reports. KeyEscrowTest starts with no documents and no recorded check value, and moves from
 * one key state to the next by switching keys and adding or deleting rows. Both change keys
 * through KeyEnv, because the key lives in process-wide variables and doc_crypto caches it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/env.h"
#include "db/repository/document_repo.h"
#include "db/repository/settings_repo.h"
#include "documents/fixtures.h"
#include "integrations/security/key_escrow.h"
#include "support/db_fixture.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  // Starts zeroed, so a path that cannot be read gives mode 0 and fails a comparison with 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits that st_mode also carries: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// The check value a passphrase gives (leaves that passphrase in force).
std::string check_value_of(KeyEnv& keys, const std::string& passphrase) {
  keys.passphrase(passphrase);
  return *doc_crypto::check_value();
}

// ---- the environment file

class EnvFileTest : public ::testing::Test {
 protected:
  // Declared before dir and so destroyed after it: the folder goes first, then the variables are
  // put back.
  KeyEnv keys;
  TempDir dir;
};

TEST_F(EnvFileTest, CreatesAMissingFileAndFoldersPrivately) {
  const fs::path file = dir.path / "conf" / "shop" / ".env";
  // The padding must be trimmed, or the spaces would become part of the path.
  keys.env_file("  " + file.string() + "  ");
  EXPECT_EQ(key_escrow::env_file_path(), file.string());

  auto r = key_escrow::persist_passphrase("  sunny meadow 42  ");
  EXPECT_TRUE(r.applied);
  EXPECT_TRUE(r.persisted) << r.reason;
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.env_file, file.string());
  EXPECT_EQ(slurp(file), "DOC_ENCRYPTION_KEY=sunny meadow 42\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(doc_crypto::passphrase(), "sunny meadow 42");
  // Nothing but our file in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Both key lines get the new value but keep their own line endings; the indent and the "export"
// prefix go. The commented line and the longer name DOC_ENCRYPTION_KEYS do not count as
// definitions. The \xE9 and \xFF\xFE bytes are not valid UTF-8, so they survive only if the text
// is handled as raw bytes.
TEST_F(EnvFileTest, RewritesKeyLinesAndKeepsEveryOtherLineByteForByte) {
  const fs::path file = dir.path / ".env";
  const std::string before =
      "# shop settings\r\n"
      "DATABASE_URL=postgresql://shop@localhost/shop\r\n"
      "  DOC_ENCRYPTION_KEY=old one\r\n"
      "#DOC_ENCRYPTION_KEY=commented out\n"
      "NAME=caf\xE9 \xFF\xFE\n"
      "DOC_ENCRYPTION_KEYS=not ours\n"
      "export DOC_ENCRYPTION_KEY = old two\n"
      "\n"
      "LAST=no newline";
  spit(file, before);
  ::chmod(file.c_str(), 0644);
  keys.env_file(file.string());

  auto r = key_escrow::persist_passphrase("new key");
  ASSERT_TRUE(r.persisted) << r.reason;
  EXPECT_EQ(slurp(file),
            "# shop settings\r\n"
            "DATABASE_URL=postgresql://shop@localhost/shop\r\n"
            "DOC_ENCRYPTION_KEY=new key\r\n"
            "#DOC_ENCRYPTION_KEY=commented out\n"
            "NAME=caf\xE9 \xFF\xFE\n"
            "DOC_ENCRYPTION_KEYS=not ours\n"
            "DOC_ENCRYPTION_KEY=new key\n"
            "\n"
            "LAST=no newline");
  // The file was set to 0644 above, so a rewrite has to tighten the mode, not just carry it over.
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(EnvFileTest, AppendsWhenNoLineDefinesTheKey) {
  const fs::path file = dir.path / ".env";
  // B=2 has no line end, so one must be added first; otherwise the result would be
  // "B=2DOC_ENCRYPTION_KEY=k".
  spit(file, "A=1\nB=2");
  keys.env_file(file.string());
  ASSERT_TRUE(key_escrow::persist_passphrase("k").persisted);
  EXPECT_EQ(slurp(file), "A=1\nB=2\nDOC_ENCRYPTION_KEY=k\n");
}

TEST_F(EnvFileTest, WrittenKeyReadsBackExactlyAtTheNextStart) {
  const fs::path file = dir.path / ".env";
  keys.env_file(file.string());
  // Values that a plain KEY=value line could garble: a # after a space, a leading quote, and
  // quotes mixed with a backslash.
  for (std::string key : {"plain words", "pass #word", "'starts quoted", "\"dq\" and \\ back"}) {
    ASSERT_TRUE(key_escrow::persist_passphrase(key).persisted);
    ::unsetenv("DOC_ENCRYPTION_KEY");
    // The variable was cleared just above, so a match below must come from the file.
    ASSERT_TRUE(env::load_env_file(file.string()));
    EXPECT_EQ(env::get("DOC_ENCRYPTION_KEY"), key) << slurp(file);
  }
}

TEST_F(EnvFileTest, RefusesAKeyThatWouldAddLinesAndChangesNothing) {
  const fs::path file = dir.path / ".env";
  spit(file, "DOC_ENCRYPTION_KEY=kept\n");
  keys.env_file(file.string());
  keys.passphrase("kept");
  // Besides LF, CR and tab, this covers U+2028 and U+0085 in UTF-8, which some readers treat as
  // line ends. The literal is split after \xA8 because the "a" that follows would be read as
  // another hex digit.
  for (std::string bad : {"two\nlines", "cr\rinside", "tab\there", "sep\xE2\x80\xA8" "arator",
                          "nel\xC2\x85" "x"}) {
    auto r = key_escrow::persist_passphrase(bad);
    EXPECT_FALSE(r.applied);
    EXPECT_FALSE(r.persisted);
    EXPECT_FALSE(r.env_file);
    EXPECT_FALSE(r.reason.empty());
  }
  EXPECT_EQ(slurp(file), "DOC_ENCRYPTION_KEY=kept\n");
  EXPECT_EQ(doc_crypto::passphrase(), "kept");

  // An absent key and a blank one get the same answer; the tab in the blank one is not reported as
  // a control character.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    auto r = key_escrow::persist_passphrase(blank);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.reason, "No key provided.");
  }
}

TEST_F(EnvFileTest, UnwritableFileStillAppliesTheKey) {
  // The path names a folder: nothing can be written there.
  keys.env_file(dir.path.string());
  auto r = key_escrow::persist_passphrase("works until restart");
  EXPECT_TRUE(r.applied);
  EXPECT_FALSE(r.persisted);
  // rfind with position 0 can match only at the start, so 0 means the reason begins with this
  // text. The rest, after the colon, is left unchecked.
  EXPECT_EQ(r.reason.rfind("Key is active now but could not be written to " + dir.path.string() + ": ", 0),
            0u)
      << r.reason;
  EXPECT_EQ(doc_crypto::passphrase(), "works until restart");
}

// ---- key identity and state

class KeyEscrowTest : public DocumentDbTest {
 protected:
  // A doc_key_check row left by another test would turn "unrecorded" into "ok" or "mismatch".
  std::vector<std::string> cleared_settings() const override {
    return {"doc_key_check", "recovery_key_acknowledged_at", "recovery_key_acknowledged_by"};
  }

  // Leaves "legacy key" in force, so a caller that needs another key must set it again afterwards.
  // No check value is recorded along the way. A failed ASSERT returns from this helper but does
  // not stop the calling test.
  void encrypted_row() {
    keys.passphrase("legacy key");
    document_repo::NewDocument d;
    d.customer_id = make_customer().id;
    d.image_data = "photo";
    d.content_type = "image/jpeg";
    ASSERT_TRUE(document_repo::add_document(std::move(d)).encrypted);
  }
};

TEST_F(KeyEscrowTest, KeyStateCoversEveryCase) {
  // Taken first, because working it out changes the key in force.
  const std::string a = check_value_of(keys, "key A");

  keys.no_key();
  EXPECT_EQ(key_escrow::key_state().status, "unknown");

  keys.passphrase("key A");
  auto st = key_escrow::key_state();
  EXPECT_EQ(st.status, "unrecorded");
  EXPECT_TRUE(st.ok);

  encrypted_row();
  keys.passphrase("key A");
  st = key_escrow::key_state();
  // Encrypted rows exist but no check value does, so nothing shows whether key A fits them.
  EXPECT_EQ(st.status, "unverifiable");
  EXPECT_FALSE(st.ok);
  EXPECT_NE(st.message.find("before recovery keys were checked"), std::string::npos);

  settings_repo::set_setting("doc_key_check", a);
  st = key_escrow::key_state();
  // The row was encrypted under "legacy key", yet the state is "ok": it follows from comparing
  // check values, not from trying to decrypt documents.
  EXPECT_EQ(st.status, "ok");
  EXPECT_TRUE(st.ok);
  EXPECT_EQ(st.message, "");

  keys.passphrase("key B");
  st = key_escrow::key_state();
  EXPECT_EQ(st.status, "mismatch");
  EXPECT_FALSE(st.ok);
  EXPECT_NE(st.message.find("DIFFERENT recovery key"), std::string::npos);

  keys.no_key();
  st = key_escrow::key_state();
  // Without a key the state was "unknown" at the start; now that there is encrypted data and a
  // recorded value, it is a failure.
  EXPECT_EQ(st.status, "no_key");
  EXPECT_FALSE(st.ok);
}

TEST_F(KeyEscrowTest, CheckValueIsStampedOnceAndNeverOverLegacyData) {
  keys.no_key();
  auto r = key_escrow::record_check_value();
  EXPECT_FALSE(r.recorded);
  EXPECT_EQ(r.reason, "no_key");

  encrypted_row();
  r = key_escrow::record_check_value();
  // A key is in force here, set by encrypted_row, so the refusal comes from the existing encrypted
  // row.
  EXPECT_EQ(r.reason, "unverifiable_legacy_data");
  EXPECT_EQ(key_escrow::stored_check_value(), "");

  db::Session s;
  s.exec("DELETE FROM customer_documents");
  s.commit();
  const std::string a = check_value_of(keys, "key A");
  r = key_escrow::record_check_value();
  EXPECT_TRUE(r.recorded);
  EXPECT_EQ(key_escrow::stored_check_value(), a);

  r = key_escrow::record_check_value();
  EXPECT_EQ(r.reason, "already_recorded");
  EXPECT_EQ(r.matches, true);

  keys.passphrase("key B");
  r = key_escrow::record_check_value();
  EXPECT_EQ(r.reason, "already_recorded");
  // The second key is compared with the stored value but does not replace it.
  EXPECT_EQ(r.matches, false);
  EXPECT_EQ(key_escrow::stored_check_value(), a);

  keys.no_key();
  // The missing key is reported ahead of the value already recorded.
  EXPECT_EQ(key_escrow::record_check_value().reason, "no_key");
}

TEST_F(KeyEscrowTest, EncryptedCountFailureInCallersSessionLeavesItUsable) {
  db::Session s;
  // Makes the count query fail, since the column it needs is gone within this transaction.
  s.exec("ALTER TABLE customer_documents RENAME COLUMN encrypted TO enc_old");
  EXPECT_EQ(key_escrow::encrypted_document_count(&s), 0);
  // PostgreSQL rejects further statements in a transaction after an error, so this passes only if
  // the count cleaned up its own failure.
  EXPECT_NO_THROW(s.exec("SELECT 1"));
  // Renaming a column is transactional in PostgreSQL, so the rollback restores the name for later
  // tests.
  s.rollback();
}

TEST_F(KeyEscrowTest, AcknowledgementAndStatus) {
  auto ack = key_escrow::acknowledgement();
  EXPECT_EQ(ack.acknowledged_at, "");
  EXPECT_EQ(ack.acknowledged_by, "");

  ack = key_escrow::record_acknowledgement("Ana Owner");
  EXPECT_EQ(ack.acknowledged_by, "Ana Owner");
  EXPECT_TRUE(parse_timestamp(ack.acknowledged_at));
  EXPECT_EQ(ack.acknowledged_at.substr(ack.acknowledged_at.size() - 6), "+00:00");
  auto stored = key_escrow::acknowledgement();
  EXPECT_EQ(stored.acknowledged_at, ack.acknowledged_at);
  EXPECT_EQ(stored.acknowledged_by, "Ana Owner");
  EXPECT_EQ(key_escrow::record_acknowledgement(std::nullopt).acknowledged_by, "");

  TempDir dir;
  // Nothing exists at this path yet, and the key source still counts as enabled.
  keys.key_file((dir.path / "doc.key").string());
  auto st = key_escrow::status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.source, "keyfile");
  EXPECT_FALSE(st.escrowable);
  EXPECT_TRUE(st.machine_bound);

  keys.no_key();
  st = key_escrow::status();
  EXPECT_FALSE(st.enabled);
  EXPECT_EQ(st.source, "none");
  EXPECT_FALSE(st.escrowable);
  EXPECT_FALSE(st.machine_bound);
  EXPECT_EQ(st.key_state.status, "unknown");

  // no_key() above also cleared DOC_KEY_FILE, so the passphrase is the sole source here.
  keys.passphrase("card key");
  st = key_escrow::status();
  EXPECT_TRUE(st.escrowable);
  EXPECT_FALSE(st.machine_bound);
}

}  // namespace
}  // namespace corvance::testing
