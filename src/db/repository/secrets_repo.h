#pragma once
// Per-shop credentials of outside services, kept among the settings under
// "secret::<name>" and always saved encrypted with the at-rest key
// ("enc:" + base64 of the blob). Until one is saved, its environment
// variable serves. Nothing here ever returns a credential for display:
// callers show status() / mask().
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/doc_crypto.h"
#include "db/session.h"

namespace corvance::secrets_repo {

// Name -> environment variable (empty: none), in the order the
// integrations page walks them.
const std::vector<std::pair<std::string, std::string>>& secret_env_fallback();
const std::vector<std::string>& secret_keys();

struct SecretStatus {
  bool set = false;
  std::string masked;
  std::string source;  // "saved", "env" or "none"
  // Set when the saved value can't be opened with this computer's key.
  std::optional<std::string> problem;
};

// What the integrations page says of a saved credential that this
// computer's at-rest key can't open.
inline constexpr const char* kOtherKeyMessage =
    "This credential was stored with another at-rest key and can't be opened on this computer. Enter it "
    "again to save it with this computer's key.";

// The effective value, empty when there is none.
std::string get_secret(std::string_view name, db::Session* db = nullptr);
// Saves the trimmed value encrypted, or clears it (NULL row) when absent or
// blank; commits. Throws DomainError for an unknown name, or for a
// non-blank value without an at-rest key (nothing saved).
void set_secret(std::string_view name, std::optional<std::string_view> value,
                db::Session* db = nullptr);
std::string source(std::string_view name, db::Session* db = nullptr);
SecretStatus status(std::string_view name, db::Session* db = nullptr);
// "" / "••••" / "••••" + last four characters.
std::string mask(std::optional<std::string_view> value);
doc_crypto::Status encryption_status();

// The stored form of a credential ("enc:" + base64 of the at-rest blob) and
// back. Sealing throws DomainError without an at-rest key; opening reads a
// value without the prefix as it stands.
std::string encode_for_store(const std::string& value);
std::string decode_stored(const std::string& value);

// The settings key of a secret.
std::string row_key(std::string_view name);

}  // namespace corvance::secrets_repo
