/*
 * Exercises the creation, reuse and renewal of the local CA and the server certificate it signs,
 * by running ensure_server_cert against a private directory and reading the resulting files back
 * with OpenSSL. A first call sets up the state, a test may then alter files or ask for other
 * names, and a second call shows what is kept and what is reissued. Comparing whole file contents
 * before and after is how a test tells the two apart. The certificates read back are raw OpenSSL
 * objects that the tests free themselves.
 */
#include "integrations/tls/tls_cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace corvance;
using std::chrono::hours;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads certificates in file order until OpenSSL finds no further one. The caller owns the
// pointers and hands them to free_certs.
std::vector<X509*> read_certs(const std::string& path) {
  std::vector<X509*> out;
  std::string pem = slurp(path);
  // The BIO reads straight from the string's memory without copying it, so pem has to outlive the
  // BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(bio);
  return out;
}

void free_certs(std::vector<X509*>& certs) {
  for (auto* c : certs) X509_free(c);
  // Emptying the vector leaves no dangling pointers behind.
  certs.clear();
}

// Members are public because the case lambdas in ReissuesUnderTheSameCaWhenDue reach them through
// a CertTest reference, which protected access would not allow.
class CertTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Process id and test name keep parallel runs and different tests in separate directories.
    dir = (fs::temp_directory_path() / ("corvance-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    // Removes what an interrupted run with the same id may have left. The directory is not created
    // here; ensure_server_cert does that.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The now argument lets a test issue a certificate as if at an earlier moment.
  tls_cert::CertPaths ensure(const std::vector<std::string>& hosts, const std::vector<std::string>& ips,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    return tls_cert::ensure_server_cert(dir, hosts, ips, now);
  }
  std::string server_pem() { return slurp(tls_cert::server_cert_path(dir)); }

  std::string dir;
};

TEST_F(CertTest, CreatesCaAndServerCertificateWithTheirProperties) {
  // Blank entries are dropped and the others trimmed, so two host names and two addresses remain.
  auto paths = ensure({" shop.local ", "", "localhost"}, {"192.168.1.20", "127.0.0.1", " "});
  EXPECT_EQ(paths.cert_path, dir + "/server.crt");
  EXPECT_EQ(paths.key_path, dir + "/server.key");

  for (const char* key : {"ca.key", "server.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + key).c_str(), &st), 0);
    // Masking with 0777 removes the file type bits and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();

  auto chain = read_certs(paths.cert_path);
  auto ca = read_certs(tls_cert::ca_cert_path(dir));
  // The server file carries its own certificate first and the CA second; clients need the
  // certificates in that order.
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(X509_cmp(chain[1], ca[0]), 0) << "the chain ends with the CA";

  // CA: basicConstraints CA:TRUE, may sign certificates.
  EXPECT_EQ(X509_check_ca(ca[0]), 1);
  EXPECT_TRUE(X509_get_key_usage(ca[0]) & KU_KEY_CERT_SIGN);

  // Server: signed by the CA, serverAuth, not a CA, <= 825 days, names.
  X509* srv = chain[0];
  // Checks the signature against the CA's key and nothing else; dates and names are checked
  // separately below.
  EXPECT_EQ(X509_verify(srv, X509_get0_pubkey(ca[0])), 1);
  EXPECT_EQ(X509_check_ca(srv), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(srv) & XKU_SSL_SERVER);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(srv)), 2048);
  EXPECT_EQ(X509_get_signature_nid(srv), NID_sha256WithRSAEncryption);
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(srv), X509_get0_notAfter(srv)));
  // Compares in seconds, because a lifetime of 825 days and one hour would pass if only the days
  // were counted.
  EXPECT_LE(days * 86400L + secs, 825L * 86400);
  // Length 0 tells OpenSSL to measure the name itself; 1 means a match, while 0 and negative
  // values mean no match or an error.
  EXPECT_EQ(X509_check_host(srv, "shop.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(srv, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(srv, "192.168.1.20", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(srv, "127.0.0.1", 0), 1);
  free_certs(chain);
  free_certs(ca);

  auto names = tls_cert::certificate_names(paths.cert_path);
  EXPECT_EQ(names.dns, (std::vector<std::string>{"shop.local", "localhost"}));
  EXPECT_EQ(names.ips, (std::vector<std::string>{"192.168.1.20", "127.0.0.1"}));
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(tls_cert::ca_sha256(dir).size(), 64u);
}

TEST_F(CertTest, KeepsAValidCertificateForTheSameNames) {
  ensure({"localhost", "Shop.Local"}, {"10.0.0.5"});
  std::string ca = slurp(tls_cert::ca_cert_path(dir));
  std::string srv = server_pem();
  // Same set in another order and letter case: nothing is reissued.
  ensure({"shop.local", "LOCALHOST"}, {"10.0.0.5"});
  EXPECT_EQ(slurp(tls_cert::ca_cert_path(dir)), ca);
  EXPECT_EQ(server_pem(), srv);
}

TEST_F(CertTest, ReissuesUnderTheSameCaWhenDue) {
  // One reason for reissuing: arrange prepares the directory, then hosts and ips are both what is
  // asked for and what the new certificate must name.
  struct Case {
    const char* name;
    std::function<void(CertTest&)> arrange;
    std::vector<std::string> hosts, ips;
  };
  const auto now = std::chrono::system_clock::now();
  // In the first case the certificate is issued 800 days in the past. With a lifetime of at most
  // 825 days it has at most 25 left, which is under the 30-day threshold.
  std::vector<Case> cases = {
      {"ends within 30 days",
       [now](CertTest& t) { t.ensure({"localhost"}, {"127.0.0.1"}, now - hours(24 * 800)); },
       {"localhost"}, {"127.0.0.1"}},
      {"another address", [](CertTest& t) { t.ensure({"localhost"}, {"127.0.0.1"}); },
       {"localhost"}, {"127.0.0.1", "192.168.1.20"}},
      {"a host name fewer", [](CertTest& t) { t.ensure({"localhost", "a.local"}, {}); }, {"localhost"}, {}},
      {"key missing",
       [](CertTest& t) {
         t.ensure({"localhost"}, {});
         fs::remove(tls_cert::server_key_path(t.dir));
       },
       {"localhost"}, {}},
      {"issued by another CA",
       [](CertTest& t) {
         t.ensure({"localhost"}, {});
         // A second CA in a sibling directory issues a certificate for the same name. Copying its
         // key along keeps the pair matching, so the issuer is the one thing wrong.
         std::string other = t.dir + "-other";
         tls_cert::ensure_server_cert(other, {"localhost"}, {});
         fs::copy_file(other + "/server.crt", tls_cert::server_cert_path(t.dir), fs::copy_options::overwrite_existing);
         fs::copy_file(other + "/server.key", tls_cert::server_key_path(t.dir), fs::copy_options::overwrite_existing);
         // TearDown clears only dir, so the sibling has to go here.
         fs::remove_all(other);
       },
       {"localhost"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, otherwise the previous certificate would be
    // reused.
    fs::remove_all(dir);
    c.arrange(*this);
    std::string ca = slurp(tls_cert::ca_cert_path(dir));
    std::string before = server_pem();
    ensure(c.hosts, c.ips);
    EXPECT_EQ(slurp(tls_cert::ca_cert_path(dir)), ca) << "the CA is kept";
    EXPECT_NE(server_pem(), before);
    auto chain = read_certs(tls_cert::server_cert_path(dir));
    auto cas = read_certs(tls_cert::ca_cert_path(dir));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(X509_verify(chain[0], X509_get0_pubkey(cas[0])), 1);
    time_t limit = std::chrono::system_clock::to_time_t(now) + 31 * 86400L;
    // X509_cmp_time returns a positive value only when the certificate ends after the limit; 0
    // signals an error and fails too.
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(chain[0]), &limit), 0);
    free_certs(chain);
    free_certs(cas);
    auto names = tls_cert::certificate_names(tls_cert::server_cert_path(dir));
    EXPECT_EQ(names.dns, c.hosts);
    EXPECT_EQ(names.ips, c.ips);
  }
}

TEST_F(CertTest, MakesANewCaOnlyWhenACaFileIsMissing) {
  ensure({"localhost"}, {});
  std::string ca = slurp(tls_cert::ca_cert_path(dir));
  // Without its key the CA can sign nothing more, so both CA files are made anew.
  fs::remove(tls_cert::ca_key_path(dir));
  ensure({"localhost"}, {});
  EXPECT_NE(slurp(tls_cert::ca_cert_path(dir)), ca);
  auto chain = read_certs(tls_cert::server_cert_path(dir));
  auto cas = read_certs(tls_cert::ca_cert_path(dir));
  EXPECT_EQ(X509_verify(chain[0], X509_get0_pubkey(cas[0])), 1) << "reissued under the new CA";
  free_certs(chain);
  free_certs(cas);
}

TEST_F(CertTest, RefusesRatherThanReplacingAnUnreadableCaOrBadInput) {
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          ensure({" ", ""}, {""});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "ensure_server_cert needs at least one hostname or IP for the SANs");
          throw;
        }
      },
      std::runtime_error);

  EXPECT_THROW(ensure({"localhost"}, {"not-an-ip"}), std::runtime_error);

  ensure({"localhost"}, {});
  // The file exists but cannot be parsed. Replacing it would silently break trust on devices that
  // installed the old CA, so the call must throw and leave the content alone.
  std::ofstream(tls_cert::ca_cert_path(dir), std::ios::trunc) << "garbage";
  EXPECT_THROW(ensure({"localhost"}, {}), std::runtime_error);
  EXPECT_EQ(slurp(tls_cert::ca_cert_path(dir)), "garbage");
}

TEST(CertDir, FromEnvironmentOrBesideTheExecutable) {
  ::setenv("TLS_DIR", "  /srv/certs \n", 1);
  EXPECT_EQ(tls_cert::cert_dir_from_env(), "/srv/certs");
  ::setenv("TLS_DIR", "   ", 1);
  // A value of nothing but blanks counts as unset and gives the default directory next to the
  // running program.
  std::string dflt = tls_cert::cert_dir_from_env();
  EXPECT_EQ(fs::path(dflt).filename(), "certs");
  EXPECT_EQ(fs::path(dflt).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  ::unsetenv("TLS_DIR");
  EXPECT_EQ(tls_cert::ca_cert_path("/x/y"), "/x/y/ca.crt");
}

}  // namespace
