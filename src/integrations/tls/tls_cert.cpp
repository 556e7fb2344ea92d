#include "integrations/tls/tls_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/env.h"
#include "core/text.h"

namespace corvance::tls_cert {

namespace fs = std::filesystem;

namespace {

constexpr int kRsaBits = 2048;
constexpr int kCaDays = 3650;
// Browsers and Apple devices refuse server certificates valid for longer.
constexpr int kServerDays = 825;
constexpr int kRenewBeforeDays = 30;
constexpr const char* kOrganisation = "Corvance";

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PKeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free_all(p); } };
struct NamesFree { void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The oldest OpenSSL error as text, with `what` in front.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  throw std::runtime_error(msg);
}

std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Could not read " + path);
  return out.str();
}

}  // namespace

// Write to a temporary file beside the target, then rename over it, so a
// reader never sees half a key and the key is never readable by others.
void write_file_atomic(const std::string& path, const std::string& data, mode_t mode) {
  static std::atomic<unsigned> seq{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("Could not write " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { ok = false; break; }
    done += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("Could not write " + path + ": " + std::strerror(err));
  }
}

namespace {

X509Ptr parse_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr parse_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("Could not encode a certificate");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    fail("Could not encode a private key");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

PKeyPtr new_rsa_key() {
  PKeyPtr key(EVP_RSA_gen(kRsaBits));
  if (!key) fail("Could not generate an RSA key");
  return key;
}

// An IP address in its 4- or 16-byte binary form; nullopt when it is none.
std::optional<std::string> ip_bytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

std::string ip_text(const unsigned char* data, int len) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (len == 4) inet_ntop(AF_INET, data, buf, sizeof buf);
  else if (len == 16) inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail("Could not add a certificate extension");
}

// Names go in as typed GENERAL_NAMEs, never through the config-string
// parser, so a configured name cannot smuggle in other entries.
void add_san(X509* cert, const std::vector<std::string>& hostnames,
             const std::vector<std::string>& ips) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  for (const auto& h : hostnames) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!gn || !s || !ASN1_STRING_set(s, h.data(), static_cast<int>(h.size()))) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(s);
      fail("Could not add host name " + h);
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  for (const auto& ip : ips) {
    auto bytes = ip_bytes(ip);
    if (!bytes) throw std::runtime_error("Not an IP address for the certificate: " + ip);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes->data()),
                          static_cast<int>(bytes->size()));
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT))
    fail("Could not add the certificate's names");
}

void set_common_fields(X509* cert, EVP_PKEY* key, const std::string& cn, int days,
                       std::chrono::system_clock::time_point now) {
  X509_set_version(cert, 2);
  // A random positive 127-bit serial: unique without any bookkeeping.
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)))
    fail("Could not draw a certificate serial");
  // Back-dated an hour so a device whose clock runs a little slow accepts it.
  time_t start = std::chrono::system_clock::to_time_t(now) - 3600;
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &start) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert), days, 0, &start))
    fail("Could not set the certificate's validity");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1, 0);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0))
    fail("Could not set the certificate's name " + cn);
  if (!X509_set_pubkey(cert, key)) fail("Could not set the certificate's key");
}

struct Ca {
  X509Ptr cert;
  PKeyPtr key;
};

Ca make_ca(std::chrono::system_clock::time_point now, const std::string& ca_name) {
  Ca ca{X509Ptr(X509_new()), new_rsa_key()};
  X509* c = ca.cert.get();
  set_common_fields(c, ca.key.get(), ca_name, kCaDays, now);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  add_ext(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, &ctx, NID_subject_key_identifier, "hash");
  add_ext(c, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(c, ca.key.get(), EVP_sha256())) fail("Could not sign the CA certificate");
  return ca;
}

Ca load_or_make_ca(const std::string& dir, std::chrono::system_clock::time_point now,
                   const std::string& ca_name) {
  std::error_code ec;
  bool have_cert = fs::exists(ca_cert_path(dir), ec);
  bool have_key = fs::exists(ca_key_path(dir), ec);
  if (have_cert && have_key) {
    // A CA that is present but unreadable is an error, never a reason to
    // replace it: every device that trusts it would lose the trust.
    auto cert_pem = read_file(ca_cert_path(dir));
    auto key_pem = read_file(ca_key_path(dir));
    Ca ca{cert_pem ? parse_cert(*cert_pem) : nullptr, key_pem ? parse_key(*key_pem) : nullptr};
    if (!ca.cert) fail("Could not read the CA certificate " + ca_cert_path(dir));
    if (!ca.key) fail("Could not read the CA key " + ca_key_path(dir));
    if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1)
      fail("The CA key " + ca_key_path(dir) + " does not belong to " + ca_cert_path(dir));
    return ca;
  }
  Ca ca = make_ca(now, ca_name);
  write_file_atomic(ca_key_path(dir), key_to_pem(ca.key.get()), 0600);
  write_file_atomic(ca_cert_path(dir), cert_to_pem(ca.cert.get()), 0644);
  return ca;
}

// The set a certificate covers: "dns:<lower-case name>" and "ip:<bytes>".
std::set<std::string> san_set(X509* cert) {
  std::set<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.insert("dns:" + lower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                            static_cast<std::size_t>(ASN1_STRING_length(s)))));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = gn->d.iPAddress;
      out.insert("ip:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     static_cast<std::size_t>(ASN1_STRING_length(s))));
    }
  }
  return out;
}

std::set<std::string> wanted_set(const std::vector<std::string>& hostnames,
                                 const std::vector<std::string>& ips) {
  std::set<std::string> out;
  for (const auto& h : hostnames) out.insert("dns:" + lower(h));
  for (const auto& ip : ips) {
    auto bytes = ip_bytes(ip);
    // An address that does not parse can never match: issuing reports it.
    out.insert(bytes ? "ip:" + *bytes : "bad:" + ip);
  }
  return out;
}

bool current_cert_usable(const std::string& dir, const Ca& ca,
                         const std::set<std::string>& wanted,
                         std::chrono::system_clock::time_point now) {
  std::optional<std::string> cert_pem, key_pem;
  try {
    cert_pem = read_file(server_cert_path(dir));
    key_pem = read_file(server_key_path(dir));
  } catch (const std::exception&) {
    return false;
  }
  if (!cert_pem || !key_pem) return false;
  X509Ptr cert = parse_cert(*cert_pem);
  PKeyPtr key = parse_key(*key_pem);
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
            X509_check_issued(ca.cert.get(), cert.get()) == X509_V_OK &&
            X509_verify(cert.get(), X509_get0_pubkey(ca.cert.get())) == 1;
  if (ok) {
    time_t limit = std::chrono::system_clock::to_time_t(now) + kRenewBeforeDays * 86400L;
    ok = X509_cmp_time(X509_get0_notAfter(cert.get()), &limit) > 0;
  }
  ok = ok && san_set(cert.get()) == wanted;
  ERR_clear_error();
  return ok;
}

void issue_server_cert(const std::string& dir, const Ca& ca,
                       const std::vector<std::string>& hostnames,
                       const std::vector<std::string>& ips,
                       std::chrono::system_clock::time_point now) {
  PKeyPtr key = new_rsa_key();
  X509Ptr cert(X509_new());
  X509* c = cert.get();
  const std::string& cn = hostnames.empty() ? ips.front() : hostnames.front();
  set_common_fields(c, key.get(), cn, kServerDays, now);
  X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert.get(), c, nullptr, nullptr, 0);
  add_ext(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(c, &ctx, NID_ext_key_usage, "serverAuth");
  add_ext(c, &ctx, NID_subject_key_identifier, "hash");
  add_ext(c, &ctx, NID_authority_key_identifier, "keyid:always");
  add_san(c, hostnames, ips);
  if (!X509_sign(c, ca.key.get(), EVP_sha256())) fail("Could not sign the server certificate");
  // Key first: a certificate must never sit beside a key that isn't its own
  // for longer than the gap between the two renames.
  write_file_atomic(server_key_path(dir), key_to_pem(key.get()), 0600);
  write_file_atomic(server_cert_path(dir), cert_to_pem(c) + cert_to_pem(ca.cert.get()), 0644);
}

std::vector<std::string> cleaned(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = text::trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string cert_dir_from_env() {
  std::string dir = text::trim(env::get("TLS_DIR").value_or(""));
  if (!dir.empty()) return dir;
  return (fs::path(env::program_dir()) / "certs").string();
}

std::string ca_cert_path(const std::string& dir) { return (fs::path(dir) / "ca.crt").string(); }
std::string ca_key_path(const std::string& dir) { return (fs::path(dir) / "ca.key").string(); }
std::string server_cert_path(const std::string& dir) { return (fs::path(dir) / "server.crt").string(); }
std::string server_key_path(const std::string& dir) { return (fs::path(dir) / "server.key").string(); }

CertPaths ensure_server_cert(const std::string& dir, const std::vector<std::string>& hostnames_in,
                             const std::vector<std::string>& ips_in,
                             std::chrono::system_clock::time_point now, const std::string& ca_name) {
  auto hostnames = cleaned(hostnames_in);
  auto ips = cleaned(ips_in);
  if (hostnames.empty() && ips.empty())
    throw std::runtime_error("ensure_server_cert needs at least one hostname or IP for the SANs");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("Could not create " + dir + ": " + ec.message());
  Ca ca = load_or_make_ca(dir, now, ca_name);
  if (!current_cert_usable(dir, ca, wanted_set(hostnames, ips), now))
    issue_server_cert(dir, ca, hostnames, ips, now);
  return {server_cert_path(dir), server_key_path(dir)};
}

CertPaths resolve_server_cert(const std::string& dir, const std::vector<std::string>& hostnames,
                              const std::vector<std::string>& ips) {
  return ensure_server_cert(dir, hostnames, ips);
}

std::optional<std::string> detect_lan_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      std::string ip = buf;
      if (!ip.empty() && ip.rfind("127.", 0) != 0 && ip != "0.0.0.0") out = ip;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ca_pem(const std::string& dir) { return read_file(ca_cert_path(dir)); }

std::optional<std::string> ca_der(const std::string& dir) {
  auto pem = ca_pem(dir);
  if (!pem) return std::nullopt;
  X509Ptr cert = parse_cert(*pem);
  if (!cert) fail("Could not read the CA certificate " + ca_cert_path(dir));
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) fail("Could not encode the CA certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string ca_sha256(const std::string& dir) {
  auto der = ca_der(dir);
  if (!der) return "";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string ca_digest_note(const std::string& sha256_hex) { return "CA sha256 " + sha256_hex.substr(0, 16) + "..."; }

CertNames certificate_names(const std::string& pem_path) {
  CertNames out;
  std::optional<std::string> pem;
  try {
    pem = read_file(pem_path);
  } catch (const std::exception&) {
    return out;
  }
  if (!pem) return out;
  X509Ptr cert = parse_cert(*pem);
  if (!cert) {
    ERR_clear_error();
    return out;
  }
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = gn->d.iPAddress;
      out.ips.push_back(ip_text(ASN1_STRING_get0_data(s), ASN1_STRING_length(s)));
    }
  }
  return out;
}

}  // namespace corvance::tls_cert
