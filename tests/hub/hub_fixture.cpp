/*
 * Gives the Hub tests one database and data folder per process, and makes the rows, keys and
 * signatures they work with. Folder and database are function-local statics: the first caller pays
 * for creating and migrating them, later callers get the same strings. The makers of stores and
 * users each commit in a session of their own, so other sessions, the Hub's server threads
 * included, can see the rows.
 */
#include "hub_fixture.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>

#include "core/uuid.h"
#include "db/nested_acquire.h"
#include "hub/migrate.h"
#include "hub/rows.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"
#include "support/db_fixture.h"
#include "support/scratch_dir.h"

namespace corvance::testing {

const std::string& hub_data_folder() {
  static const std::string dir = fresh_scratch_dir("hub-data").string();
  return dir;
}

const std::string& hub_database_url() {
  static const std::string url = [] {
    std::string u = create_empty_database("corvance_t_hub");
    ::setenv("HUB_DATABASE_URL", u.c_str(), 1);
    ::setenv("HUB_DATA_DIR", hub_data_folder().c_str(), 1);
    // Both variables are set by now. Threads calling at once wait for this one initialiser, and if
    // it throws, the next call runs it again.
    hub_db::init();
    hub_migrate::upgrade_head();
    return u;
  }();
  return url;
}

HubTest::HubTest() {
  if (std::getenv("CORVANCE_TEST_PG")) hub_database_url();
}

void HubTest::SetUp() {
  // Returns from this function only, so a derived SetUp() must check IsSkipped() before it goes on
  // to the database.
  if (!std::getenv("CORVANCE_TEST_PG")) GTEST_SKIP() << "CORVANCE_TEST_PG is not set";
  hub_database_url();
  // As for the shop's tests: the test's own thread may hold a session while
  // it looks at the database beside it; the Hub's server threads may not.
  static thread_local db::pool::NestedAllowed test_thread;
}

std::string ed25519_sign(const std::string& private_key, const std::string& message) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), private_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 does its own hashing: the digest stays null and the message goes through in one call,
  // not in updates.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return sync::signing::b64(std::string(reinterpret_cast<char*>(sig), len));
}

TestStore make_store(bool revoked) {
  static std::atomic<int> n{0};
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  unsigned char priv[32], pub[32];
  std::size_t plen = 32, publen = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &plen);
  EVP_PKEY_get_raw_public_key(k, pub, &publen);
  EVP_PKEY_free(k);

  hub::Node node;
  node.id = uuid4();
  node.store_id = uuid4();
  // Process 123456 gives S3456-0, then S3456-1; the counter is atomic, so threads making stores at
  // once get different codes.
  node.code = "S" + std::to_string(::getpid() % 10000) + "-" + std::to_string(n++);
  node.name = "Store " + node.code;
  node.public_key = sync::signing::b64(std::string(reinterpret_cast<char*>(pub), 32));
  if (revoked) node.revoked_at = utc_now();
  db::Session s;
  node = hub_rows::insert_node(node, s);
  s.commit();
  return {node, std::string(reinterpret_cast<char*>(priv), 32)};
}

hub::HubUser make_user(const std::string& role, const std::string& password) {
  static std::atomic<int> n{0};
  hub::HubUser u;
  u.username = "user" + std::to_string(n++);
  u.display_name = "Test " + u.username;
  u.password_hash = password;  // tests of tokens never sign in
  u.role = role;
  db::Session s;
  u = hub_rows::insert_user(u, s);
  s.commit();
  return u;
}

long long count(const std::string& sql) {
  db::Session s;
  return s.exec(sql)[0][0].int64();
}

}  // namespace corvance::testing
