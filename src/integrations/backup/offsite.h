#pragma once
// Encrypted copies of backups in S3-compatible storage. A backup is
// encrypted here before it leaves the machine, so the storage only ever
// holds ciphertext; a push without a passphrase is refused.
//
// Object: 12-byte random nonce, AES-256-GCM ciphertext of the whole backup
// file, 16-byte tag; no header. Key: SHA-256 of the passphrase's bytes.
// Stored as "backups/<backup file name>.enc".
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvance::offsite {

using Json = nlohmann::ordered_json;

struct Config {
  bool enabled = false;          // OFFSITE_BACKUP_ENABLED, lower-cased, == "true"
  std::string endpoint;          // S3_ENDPOINT: base address of the service
  std::string bucket;            // S3_BUCKET
  std::string access_key;        // S3_ACCESS_KEY
  std::string secret_key;        // S3_SECRET_KEY
  std::string region = "us-west-001";  // S3_REGION
  std::string encryption_key;    // BACKUP_ENCRYPTION_KEY: the passphrase
};

// The settings as the environment gives them now.
Config config_from_env();
// The settings in force: read from the environment once, at first use;
// replaceable (tests, a restart's worth of change).
Config config();
void set_config(const Config& c);

// OFFSITE_ENABLED: the chain pushes only while this is true.
bool enabled();

// {pushed, remote_key, encrypted_sha256, reason} or {pushed false, reason};
// never throws for an expected failure. Appends OFFSITE_PUSHED on success.
Json push_to_offsite(const std::string& gz_filename);
// Downloads the object and compares its SHA-256 with the one recorded at
// push time: {verified, remote_key, reason} or {verified false, reason}.
Json verify_offsite(const std::string& remote_key, const std::string& expected_hash);
// The stored copies ({key, size, last_modified}), first page only; on an
// error one record {error}.
std::vector<Json> list_offsite_backups();

// The object format above. Decrypting writes nothing unless the object
// authenticates under the passphrase.
void encrypt_file(const std::string& input_path, const std::string& output_path, const std::string& key);
void decrypt_file(const std::string& input_path, const std::string& output_path, const std::string& key);

}  // namespace corvance::offsite
