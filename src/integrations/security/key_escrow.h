#pragma once
// Recovery-key escrow: keeps the document key recoverable for the shop
// without keeping it anywhere but the running process and the local
// environment file. Records the key's identity (its check value) in the
// settings so a restored database can tell whether the key in force is the
// one its ID photos were encrypted with.
#include <optional>
#include <string>

#include "db/session.h"

namespace corvance::key_escrow {

inline constexpr const char* CHECK_KEY = "doc_key_check";
inline constexpr const char* ACK_KEY = "recovery_key_acknowledged_at";
inline constexpr const char* ACK_BY_KEY = "recovery_key_acknowledged_by";
inline constexpr const char* ENV_VAR = "DOC_ENCRYPTION_KEY";

// Result of entering a key. `env_file` is absent when nothing was applied.
struct PersistResult {
  bool applied = false;
  bool persisted = false;
  std::string reason;
  std::optional<std::string> env_file;
};

// Result of the start-up stamp. `reason` is "no_key", "already_recorded" or
// "unverifiable_legacy_data" when nothing was recorded; `matches` only with
// "already_recorded".
struct CheckValueResult {
  bool recorded = false;
  std::optional<std::string> reason;
  std::optional<bool> matches;
};

// How the running key relates to the data in the database.
struct KeyState {
  std::string status;  // ok, mismatch, unverifiable, unrecorded, no_key, unknown
  bool ok = true;
  std::string message;
};

struct Acknowledgement {
  std::string acknowledged_at;
  std::string acknowledged_by;
};

// Everything the recovery-key screen needs.
struct RecoveryStatus {
  bool enabled = false;
  std::string source;
  bool escrowable = false;
  bool machine_bound = false;
  KeyState key_state;
  Acknowledgement acknowledgement;
};

// ENV_FILE (trimmed) when set, else ".env" beside the program.
std::string env_file_path();

// Applies a typed key to this process at once and writes it to the
// environment file so it survives a restart. A key that is empty after
// trimming, or that holds control or line-separator characters, is refused
// (applied false) and changes nothing.
PersistResult persist_passphrase(const std::optional<std::string>& value);

// The recorded check value, or "".
std::string stored_check_value(db::Session* db = nullptr);
// Rows holding ciphertext; 0 when that cannot be read.
long long encrypted_document_count(db::Session* db = nullptr);
// Stamps the running key's check value, once; never overwrites. The
// server's start-up check calls this a few seconds after start.
CheckValueResult record_check_value(db::Session* db = nullptr);
// Called before the running key seals an ID image: the stamp, when none is
// there yet and nothing sealed comes before it, so an image stored in a new
// install's first seconds is never taken for data from before check values
// were kept. Nothing without a key; an error of the settings store reaches
// the caller, before anything is sealed.
void record_before_sealing();
KeyState key_state(db::Session* db = nullptr);
Acknowledgement acknowledgement(db::Session* db = nullptr);
Acknowledgement record_acknowledgement(const std::optional<std::string>& who,
                                       db::Session* db = nullptr);
RecoveryStatus status(db::Session* db = nullptr);

}  // namespace corvance::key_escrow
