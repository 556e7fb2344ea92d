#pragma once
// The Hub's own key material, kept only as files in its data folder (never
// in the database or its backups): the X25519 sealing key and a private CA
// of the Hub's own with the server certificate it issues.
#include <optional>
#include <string>
#include <vector>

#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"
#include "integrations/tls/tls_cert.h"

namespace corvance::hub_keys {

inline constexpr const char* CA_NAME = "Corvance Hub CA";
inline constexpr const char* SEAL_KEY_FILE = "seal_x25519.pem";

// The sealing key: made and stored on first use, then loaded from the file
// and kept for the life of the process.
const sync::Key& seal_private_key();
std::string seal_public_text();

// <data folder>/certs; creates nothing.
std::string cert_dir();
std::optional<std::string> lan_ip();

// The names the server certificate covers: localhost, this computer's host
// name, then each item of HUB_TLS_HOSTNAMES (trimmed, empty ones skipped);
// and 127.0.0.1 with the LAN address when there is one.
std::vector<std::string> host_names();
std::vector<std::string> ip_addresses();
tls_cert::CertPaths ensure_server_cert();

// The CA certificate's bytes as stored, or nullopt without one.
std::optional<std::string> ca_pem();
// Lower-case hex SHA-256 of the CA's DER form; empty without a CA.
std::string ca_sha256();

// Writes `data` to `path` only when no file is there: a private (0600)
// temporary file linked into place, so nobody ever reads a partial file and
// a concurrent first writer's file is kept. Returns whether it wrote.
bool create_private_file(const std::string& path, const std::string& data);

}  // namespace corvance::hub_keys
