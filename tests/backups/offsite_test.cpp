// Encrypted off-site copies against a small S3 fake on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/encoding.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/offsite.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvance;
using Json = offsite::Json;

namespace {

// Runs the off-site backup calls end to end: encrypting and decrypting files, refusing pushes,
// uploading, verifying and listing. Every fixture test starts with a scratch folder holding one
// pretend backup, and the settings it changes are process-wide, so the teardown puts them back.
// The in-memory S3 fake keeps each uploaded object and serves it again, which lets a test compare
// what was sent with what the calls report. Tests that need no storage, or want it to fail, point
// at a port where nothing listens.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Path-style buckets: PUT/GET /bucket/key, GET /bucket?list-type=2.
struct FakeS3 {
  corvance::testing::LoopbackServer server;
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::string last_auth;

  // Routes are registered before start(), and each handler takes mu because httplib runs handlers
  // on its own worker threads.
  FakeS3() {
    server.http.Put(R"(/shop-bucket/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      last_auth = req.get_header_value("Authorization");
      // The capture keeps the slashes, so the key is stored as "backups/name.enc". A second PUT to
      // the same key replaces the object.
      objects[req.matches[1]] = req.body;
      res.status = 200;
    });
    server.http.Get(R"(/shop-bucket/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auto it = objects.find(req.matches[1]);
      if (it == objects.end()) {
        res.status = 404;
        // The Code element is what the verify test later looks for in the failure reason.
        res.set_content("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
                        "application/xml");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.http.Get("/shop-bucket", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      std::string xml = "<ListBucketResult>";
      // rfind with position 0 is a starts-with check; a request without a prefix compares against
      // an empty string and so lists every object.
      for (const auto& [k, v] : objects)
        if (k.rfind(req.get_param_value("prefix"), 0) == 0)
          xml += "<Contents><Key>" + k + "</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified><Size>" +
                 std::to_string(v.size()) + "</Size></Contents>";
      res.set_content(xml + "</ListBucketResult>", "application/xml");
    });
    server.start();
  }
};

class OffsiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvance::testing::fresh_scratch_dir("offsite").string();
    fs::create_directories(dir);
    backup_engine::set_backup_dir(dir);
    // These 18 bytes are not real gzip, which is enough here because a push encrypts the file as
    // it stands.
    std::ofstream(dir + "/shop_2024-01-01_000000.sql.gz") << "pretend gzip bytes";
  }
  void TearDown() override {
    // The configuration and the backup folder outlive the fixture object, so without these resets
    // a later test in the same process would inherit them.
    offsite::set_config(offsite::Config{});
    backup_engine::set_backup_dir(std::nullopt);
    fs::remove_all(dir);
  }
  // The spaces around the pass phrase are deliberate: the push test decrypts with the same spaced
  // text, so trimming it anywhere would break the round trip.
  offsite::Config configured(const std::string& endpoint) {
    return {.enabled = true, .endpoint = endpoint, .bucket = "shop-bucket", .access_key = "AKIDEXAMPLE",
            .secret_key = "wJalrXUtnFEMI", .region = "us-west-001", .encryption_key = " pass phrase "};
  }
  std::string dir;
};

TEST_F(OffsiteTest, EncryptedObjectsRoundTripAndRefuseAnyOtherKeyOrByte) {
  const std::string in = dir + "/plain", enc = dir + "/enc", out = dir + "/out";
  std::ofstream(in) << "backup bytes";
  offsite::encrypt_file(in, enc, "k1");
  // "backup bytes" is itself 12 bytes long and encryption adds 28, giving 40. The empty file at
  // the end of the test shows the same 28 alone.
  EXPECT_EQ(fs::file_size(enc), 12u + 12u + 16u);
  offsite::decrypt_file(enc, out, "k1");
  EXPECT_EQ(slurp(out), "backup bytes");
  // The good output must go first, or the check below could not tell whether a failed decryption
  // had written one.
  fs::remove(out);

  EXPECT_ANY_THROW(offsite::decrypt_file(enc, out, "k2"));
  EXPECT_ANY_THROW(offsite::decrypt_file(enc, out, " k1"));
  std::string blob = slurp(enc);
  // One flipped bit leaves the length at 40, so the refusal has to come from the contents and not
  // from the size.
  blob[15] ^= 1;
  std::ofstream(enc, std::ios::binary | std::ios::trunc) << blob;
  EXPECT_ANY_THROW(offsite::decrypt_file(enc, out, "k1"));
  EXPECT_FALSE(fs::exists(out)) << "nothing written unless it authenticates";

  std::ofstream(in, std::ios::trunc).close();
  offsite::encrypt_file(in, enc, "k1");
  EXPECT_EQ(fs::file_size(enc), 28u);
}

// Later cases break several conditions at once, so the reason returned proves the order of the
// checks: enabled, storage settings, encryption key, local file. The second case lacks endpoint,
// key and file, yet reports the endpoint's problem.
TEST_F(OffsiteTest, PushRefusalsInOrderTouchNothing) {
  auto full = configured("http://127.0.0.1:1");
  struct Case {
    std::function<void(offsite::Config&)> change;
    std::string file, reason;
  } cases[] = {
      {[](auto& c) { c.enabled = false; }, "shop_2024-01-01_000000.sql.gz", "Off-site backup not enabled"},
      {[](auto& c) { c.endpoint.clear(); c.encryption_key.clear(); }, "missing.sql.gz",
       "Off-site storage not configured"},
      {[](auto& c) { c.encryption_key.clear(); }, "missing.sql.gz",
       "No encryption key set \xE2\x80\x94 refusing to upload unencrypted data"},
      {[](auto&) {}, "missing.sql.gz", "Local backup not found"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's changes out of the next.
    auto cfg = full;
    c.change(cfg);
    offsite::set_config(cfg);
    EXPECT_EQ(offsite::push_to_offsite(c.file), (Json{{"pushed", false}, {"reason", c.reason}}));
  }
  EXPECT_FALSE(fs::exists(dir + "/backup_manifest.jsonl"));
}

TEST_F(OffsiteTest, PushUploadsCiphertextRecordsItAndVerifiesByDownload) {
  FakeS3 s3;
  offsite::set_config(configured(s3.server.url()));
  const std::string name = "shop_2024-01-01_000000.sql.gz";
  // A leftover at the temporary path must be overwritten and then removed, and none of its text
  // may end up in the upload.
  std::ofstream(dir + "/" + name + ".enc") << "stale temp";

  Json r = offsite::push_to_offsite(name);
  ASSERT_EQ(r["pushed"], true) << r.dump();
  EXPECT_EQ(r["remote_key"], "backups/" + name + ".enc");
  EXPECT_EQ(r["reason"], "Backup encrypted and pushed to off-site storage");
  EXPECT_FALSE(fs::exists(dir + "/" + name + ".enc")) << "temporary file removed";
  EXPECT_EQ(s3.last_auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u) << s3.last_auth;
  EXPECT_NE(s3.last_auth.find("/us-west-001/s3/aws4_request"), std::string::npos);
  // The access key id and region belong in the signature header, but the secret must not appear in
  // it.
  EXPECT_EQ(s3.last_auth.find("wJalrXUtnFEMI"), std::string::npos);

  const std::string stored = s3.objects["backups/" + name + ".enc"];
  EXPECT_EQ(stored.find("pretend gzip bytes"), std::string::npos) << "only ciphertext leaves";
  EXPECT_EQ(security::sha256_hex(stored), r["encrypted_sha256"]);
  std::ofstream(dir + "/got.enc", std::ios::binary) << stored;
  offsite::decrypt_file(dir + "/got.enc", dir + "/got", " pass phrase ");
  EXPECT_EQ(slurp(dir + "/got"), "pretend gzip bytes");

  // SetUp wrote the local backup without a manifest record, so the first entry is the push's own.
  auto entry = backup_engine::list_backups().at(0);
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "status", "filename", "remote_key", "encrypted_sha256", "bucket"}));
  EXPECT_EQ(entry["status"], "OFFSITE_PUSHED");
  EXPECT_EQ(entry["bucket"], "shop-bucket");

  // A second push: new nonce, same key, different digest.
  Json again = offsite::push_to_offsite(name);
  EXPECT_NE(again["encrypted_sha256"], r["encrypted_sha256"]);

  const std::string digest = again["encrypted_sha256"];
  EXPECT_EQ(offsite::verify_offsite(again["remote_key"], digest),
            (Json{{"verified", true}, {"remote_key", again["remote_key"]}, {"reason", "Off-site copy intact"}}));
  // Digests are compared as text, so the same hash in upper-case hex counts as a mismatch.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(offsite::verify_offsite(again["remote_key"], upper)["reason"],
            "HASH MISMATCH \xE2\x80\x94 off-site copy may be corrupted");
  Json missing = offsite::verify_offsite("backups/none.enc", digest);
  EXPECT_EQ(missing["verified"], false);
  EXPECT_NE(missing["reason"].get<std::string>().find("Verification failed: "), std::string::npos);
  EXPECT_NE(missing["reason"].get<std::string>().find("NoSuchKey"), std::string::npos);

  auto listed = offsite::list_offsite_backups();
  ASSERT_EQ(listed.size(), 1u);
  // The size from the first upload still fits the second, since equal plaintext gives equal
  // length: 18 + 28 = 46. The time loses its milliseconds and its Z becomes +00:00.
  EXPECT_EQ(listed[0], (Json{{"key", "backups/" + name + ".enc"},
                             {"size", static_cast<long long>(stored.size())},
                             {"last_modified", "2024-05-01T10:00:00+00:00"}}));
}

TEST_F(OffsiteTest, StorageFailuresComeBackAsRecords) {
  offsite::set_config(configured("http://127.0.0.1:1"));  // nothing listens there
  Json r = offsite::push_to_offsite("shop_2024-01-01_000000.sql.gz");
  EXPECT_EQ(r["pushed"], false);
  // Only the prefix is compared, because the rest depends on the connection error.
  EXPECT_EQ(r["reason"].get<std::string>().rfind("Off-site push failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir + "/shop_2024-01-01_000000.sql.gz.enc"));
  EXPECT_FALSE(fs::exists(dir + "/backup_manifest.jsonl"));
  auto listed = offsite::list_offsite_backups();
  // A failed listing gives one record with an error member, which a caller can tell apart from an
  // empty bucket.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].contains("error"));
}

}  // namespace
