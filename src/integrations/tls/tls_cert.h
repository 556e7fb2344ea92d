#pragma once
// The install's own certificate authority and the HTTPS server certificate
// it signs, kept as PEM files in one folder:
//   ca.crt, ca.key          the CA (kept while both files exist)
//   server.crt, server.key  the server certificate followed by the CA, and
//                           the server's key
// The shop server and the Hub both use this module, each with its folder.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvance::tls_cert {

// Writes to a temporary file beside `path` with `mode`, then renames it into
// place: a reader never sees half a file, and a key file is never readable
// by others. Throws std::runtime_error.
void write_file_atomic(const std::string& path, const std::string& data, mode_t mode);

struct CertPaths {
  std::string cert_path;  // server.crt: server certificate + CA certificate
  std::string key_path;   // server.key
};

// TLS_DIR trimmed when not empty, else "certs" beside the executable.
std::string cert_dir_from_env();

// <dir>/ca.crt; only builds the path.
std::string ca_cert_path(const std::string& dir);
std::string ca_key_path(const std::string& dir);
std::string server_cert_path(const std::string& dir);
std::string server_key_path(const std::string& dir);

// Makes sure `dir` holds the CA and a server certificate signed by it that
// covers exactly these names and addresses (blank entries dropped). A new
// server certificate is issued when the present one or its key is missing
// or unusable, was issued by another CA, ends within 30 days of `now`, or
// covers a different set. A new CA is made only when ca.crt or ca.key is
// missing. Throws std::runtime_error on any failure.
// A new CA gets `ca_name` as its common name (each role has its own CA).
inline constexpr const char* kShopCaName = "Corvance Local CA";
CertPaths ensure_server_cert(
    const std::string& dir, const std::vector<std::string>& hostnames,
    const std::vector<std::string>& ips,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    const std::string& ca_name = kShopCaName);

// The shop server's name for ensure_server_cert.
CertPaths resolve_server_cert(const std::string& dir,
                              const std::vector<std::string>& hostnames,
                              const std::vector<std::string>& ips);

// The machine's primary LAN IPv4 address: the local address of a UDP socket
// connected (nothing sent) towards a public address. nullopt when that is
// loopback, empty or unavailable.
std::optional<std::string> detect_lan_ip();

// The CA certificate in PEM, or nullopt when ca.crt is missing.
std::optional<std::string> ca_pem(const std::string& dir);
// The CA certificate's DER bytes; nullopt when ca.crt is missing. Throws
// when the file exists but holds no certificate.
std::optional<std::string> ca_der(const std::string& dir);
// Lower-case hex SHA-256 of the CA's DER form; empty without a CA.
std::string ca_sha256(const std::string& dir);
// "CA sha256 " and the digest's first 16 characters, then "...": how the
// start-up lines show the CA, for comparing with the trust page.
std::string ca_digest_note(const std::string& sha256_hex);

// Names of the first certificate in a PEM file: DNS names and IP addresses
// of its subjectAltName, in certificate order. Empty when the file is
// missing or unreadable.
struct CertNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
CertNames certificate_names(const std::string& pem_path);

}  // namespace corvance::tls_cert
