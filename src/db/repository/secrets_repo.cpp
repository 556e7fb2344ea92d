/*
 * Stores and reads outside-service credentials as rows of the settings table, sealed on the way in
 * and opened on the way out. A read goes from the saved row through decode_stored, and falls to
 * the environment variable when the row is missing, empty or can't be opened. A write is checked
 * against the fixed list of names and sealed before a session is used. The status call joins the
 * resolved value, its mask and its source into one answer for display.
 */
#include "db/repository/secrets_repo.h"

#include <algorithm>
#include <cstdlib>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/unicode.h"
#include "db/repository/settings_repo.h"

namespace corvance::secrets_repo {

namespace {

constexpr std::string_view kKeyNamespace = "secret::";
constexpr std::string_view kEncPrefix = "enc:";
constexpr std::string_view kPlainPrefix = "plain:";
constexpr std::string_view kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

constexpr std::string_view kSelectValue = "SELECT value FROM settings WHERE key = $1";
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

// This list is also the set of names set_secret accepts. An empty second part means no environment
// variable, so those two credentials exist only once saved.
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"twilio_account_sid", "TWILIO_ACCOUNT_SID"},
    {"twilio_auth_token", "TWILIO_AUTH_TOKEN"},
    {"twilio_from_number", "TWILIO_FROM_NUMBER"},
    {"textbee_api_key", "TEXTBEE_API_KEY"},
    {"textbee_device_id", "TEXTBEE_DEVICE_ID"},
    {"anthropic_api_key", "ANTHROPIC_API_KEY"},
    {"leads_api_password", "LEADS_API_PASSWORD"},
    {"ebay_cert_id", "EBAY_CERT_ID"},
    {"ebay_oauth_token", ""},
    {"ebay_oauth_state", ""},
};

// A missing row and a NULL value both come back as nullopt, so a cleared secret reads like one
// that was never saved.
std::optional<std::string> stored_value(std::string_view name, db::Session& s) {
  auto res = s.exec(kSelectValue, row_key(name));
  if (res.empty()) return std::nullopt;
  return res[0]["value"].opt_str();
}

// An unknown name, a name without a variable and an unset variable all give the empty string.
std::string env_value(std::string_view name) {
  for (const auto& [n, var] : kSecrets) {
    if (n != name) continue;
    if (var.empty()) return "";
    const char* v = std::getenv(var.c_str());
    return v ? unicode::strip(v) : std::string();
  }
  return "";
}

bool is_saved(std::string_view name, db::Session& s) {
  auto v = stored_value(name, s);
  return v && !v->empty();
}

}  // namespace

std::string decode_stored(const std::string& value) {
  if (value.rfind(kEncPrefix, 0) == 0) {
    std::string blob = security::base64_decode(std::string_view(value).substr(kEncPrefix.size()));
    std::string plain = doc_crypto::decrypt(blob);
    // Checked before the text is handed out; the throw counts as a failed opening in resolve,
    // which then turns to the environment.
    if (!security::valid_utf8(plain)) throw std::runtime_error("decrypted value is not valid UTF-8");
    return plain;
  }
  if (value.rfind(kPlainPrefix, 0) == 0) return value.substr(kPlainPrefix.size());
  return value;
}

std::string encode_for_store(const std::string& value) {
  auto sealed = doc_crypto::encrypt(value);
  // The encrypt call reports a missing seal by a flag, so without this test unsealed data would be
  // stored under the "enc:" prefix.
  if (!sealed.encrypted) throw DomainError(std::string(settings_repo::kNoEncryptionMessage));
  return std::string(kEncPrefix) + security::base64_encode(sealed.data);
}

const std::vector<std::pair<std::string, std::string>>& secret_env_fallback() { return kSecrets; }

const std::vector<std::string>& secret_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [n, v] : kSecrets) out.push_back(n);
    return out;
  }();
  return keys;
}

std::string row_key(std::string_view name) { return std::string(kKeyNamespace) + std::string(name); }

namespace {

// The effective value; `other_key` tells a saved value sealed under
// another at-rest key.
std::string resolve(std::string_view name, db::Session* db, bool* other_key) {
  return db::with_session(db, [&](db::Session& s) {
    auto value = stored_value(name, s);
    if (value && !value->empty()) {
      try {
        return decode_stored(*value);
      } catch (const std::exception& e) {
        // Only an authentication failure counts as another key; bad UTF-8, for example, leaves the
        // flag false and is just logged.
        if (other_key) *other_key = dynamic_cast<const doc_crypto::AuthenticationError*>(&e) != nullptr;
        log_line("secrets", "failed to decrypt " + std::string(name) + ": " + doc_crypto::open_failure(e));
      }
    }
    return env_value(name);
  });
}

}  // namespace

std::string get_secret(std::string_view name, db::Session* db) { return resolve(name, db, nullptr); }

void set_secret(std::string_view name, std::optional<std::string_view> value, db::Session* db) {
  const auto& keys = secret_keys();
  if (std::find(keys.begin(), keys.end(), name) == keys.end())
    throw DomainError("Unknown secret key: " + std::string(name));
  std::optional<std::string> stored;
  if (value) {
    std::string clean = unicode::strip(*value);
    if (!clean.empty()) stored = encode_for_store(clean);  // refuses before any write
  }
  db::with_session(db, [&](db::Session& s) {
    // Clearing keeps the row with a NULL value, after which the environment variable serves again.
    s.exec(kUpsert, row_key(name), stored, utc_now());
    s.commit();
  });
}

std::string source(std::string_view name, db::Session* db) {
  // Tells only whether a non-empty value is stored, without opening it. A saved value that can't
  // be opened still answers "saved", even while the environment supplies the effective one.
  bool saved = db::with_session(db, [&](db::Session& s) { return is_saved(name, s); });
  if (saved) return "saved";
  return env_value(name).empty() ? "none" : "env";
}

SecretStatus status(std::string_view name, db::Session* db) {
  bool other_key = false;
  std::string value = resolve(name, db, &other_key);
  SecretStatus out{!value.empty(), mask(value), source(name, db), std::nullopt};
  if (other_key) out.problem = kOtherKeyMessage;
  return out;
}

std::string mask(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "";
  // Count code points, keep the last four.
  std::vector<std::size_t> starts;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others mark a start and the
  // cut below can't split a character.
  for (std::size_t i = 0; i < value->size(); ++i)
    if ((static_cast<unsigned char>((*value)[i]) & 0xC0) != 0x80) starts.push_back(i);
  // Four characters or fewer show bullets alone, since the tail would be the whole value. With
  // "abcdef" there are six starts, the tail begins at starts[2], and the result is the bullets
  // followed by "cdef".
  if (starts.size() <= 4) return std::string(kBullets);
  return std::string(kBullets) + std::string(value->substr(starts[starts.size() - 4]));
}

doc_crypto::Status encryption_status() { return doc_crypto::status(); }

}  // namespace corvance::secrets_repo
