// The Hub's sealing key, its own CA and the server certificate.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "hub/keys.h"
#include "hub_fixture.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"
#include "support/scoped_env.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

class HubKeys : public HubTest {};

// The key's file is checked as well as the object in memory, because a later process has only the
// file to go by.
TEST_F(HubKeys, SealingKeyIsMadeOnceAndPrivate) {
  const auto& key = hub_keys::seal_private_key();
  fs::path file = fs::path(hub_data_folder()) / "seal_x25519.pem";
  ASSERT_TRUE(fs::exists(file));
  // The mask leaves out the setuid, setgid and sticky bits; the rest must be exactly 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Comparing addresses shows that a second call hands back the same object, not an equal copy.
  EXPECT_EQ(&hub_keys::seal_private_key(), &key);
  std::string text = hub_keys::seal_public_text();
  // 32 bytes are 256 bits, at 6 bits a character 43 characters without padding.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(sync::signing::unb64(text).size(), 32u);
  // What a new process would load from the file.
  std::ifstream in(file);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sync::seal::public_text(sync::seal::load_private_pem(pem)), text);
}

TEST_F(HubKeys, CertificateNames) {
  {
    ScopedEnv extra("HUB_TLS_HOSTNAMES", " hub.example , ,Second.Example ");
    auto names = hub_keys::host_names();
    // The blank entry between the commas is dropped and the other two are trimmed, so they follow
    // two built-in names, with their case kept.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "localhost");
    EXPECT_EQ(names[2], "hub.example");
    EXPECT_EQ(names[3], "Second.Example");
  }
  ScopedEnv none("HUB_TLS_HOSTNAMES", nullptr);
  EXPECT_EQ(hub_keys::host_names().size(), 2u);
  EXPECT_EQ(hub_keys::ip_addresses().front(), "127.0.0.1");
}

TEST_F(HubKeys, OwnCaIssuesOnceAndKeepsAValidCertificate) {
  // An earlier test in this process may have left a CA here. The two checks below also show that
  // asking for the CA doesn't make one.
  fs::remove_all(hub_keys::cert_dir());
  EXPECT_FALSE(hub_keys::ca_pem());
  EXPECT_EQ(hub_keys::ca_sha256(), "");

  auto paths = hub_keys::ensure_server_cert();
  EXPECT_EQ(paths.cert_path, hub_keys::cert_dir() + "/server.crt");
  EXPECT_EQ(paths.key_path, hub_keys::cert_dir() + "/server.key");
  auto written = fs::last_write_time(paths.cert_path);
  hub_keys::ensure_server_cert();
  // An unchanged write time shows that the second call kept the certificate file.
  EXPECT_EQ(fs::last_write_time(paths.cert_path), written);

  auto pem = hub_keys::ca_pem();
  ASSERT_TRUE(pem);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(ca);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Corvance Hub CA");
  unsigned char md[32];
  unsigned int len = 0;
  // The digest covers the certificate's DER encoding, not the PEM text; its 32 bytes become 64
  // lowercase hex digits.
  X509_digest(ca, EVP_sha256(), md, &len);
  X509_free(ca);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  EXPECT_EQ(hub_keys::ca_sha256(), hex);
}

}  // namespace
}  // namespace corvance::testing
