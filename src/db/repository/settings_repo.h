#pragma once
// The shop's admin-editable settings: text values under fixed keys in the
// `settings` table, resolved from the saved value (unless null or empty),
// then the key's environment variable (for the keys that have one, unless
// empty), then the key's built-in default. Nothing is cached: every read
// sees the last committed value. Within one transaction a caller may take
// every stored value in at once (remember_all) so that the transaction's
// later reads cost no round trip; that copy ends with the transaction.
//
// Reads never commit. Writes commit at their end, also a session handed in
// (with whatever its caller had pending in it).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "db/session.h"

namespace corvance::settings_repo {

// A value to save: none (stored as NULL), text, integer, decimal,
// floating-point number or boolean; each has its own stored text form.
class SettingValue {
 public:
  SettingValue(std::nullopt_t) {}
  SettingValue(std::optional<std::string> v) : text_(std::move(v)) {}
  SettingValue(std::string v) : text_(std::move(v)) {}
  SettingValue(std::string_view v) : text_(std::string(v)) {}
  SettingValue(const char* v) : text_(std::string(v)) {}
  SettingValue(int v) : text_(std::to_string(v)) {}
  SettingValue(long v) : text_(std::to_string(v)) {}
  SettingValue(long long v) : text_(std::to_string(v)) {}
  SettingValue(const Decimal& v) : text_(v.to_string()) {}
  SettingValue(double v);          // shortest round-trip text, "5.0" for 5
  SettingValue(bool v) : text_(v ? "True" : "False") {}

  // The stored text, or nullopt for NULL.
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

using Entries = std::vector<std::pair<std::string, SettingValue>>;

// The 49 editable keys with their built-in defaults, in catalogue order.
const std::vector<std::pair<std::string, std::string>>& defaults();
// The keys of defaults(), same order: what set_many accepts and get_all returns.
const std::vector<std::string>& editable_keys();
bool is_editable(std::string_view key);
// The environment variable of a key, when it has one.
std::optional<std::string> env_fallback(std::string_view key);

inline constexpr std::string_view kNoEncryptionMessage =
    "Encryption is not configured (set DOC_ENCRYPTION_KEY or DOC_KEY_FILE).";

// ---- generic operations

// The resolved text; `fallback` only for keys without a built-in default.
std::optional<std::string> get_setting(std::string_view key,
                                       std::optional<std::string> fallback = std::nullopt,
                                       db::Session* db = nullptr);
// Any key. Throws DomainError for a non-empty goldapi_key without an
// at-rest key (nothing saved).
void set_setting(std::string_view key, const SettingValue& value, db::Session* db = nullptr);
// Editable keys only (others silently skipped), one commit.
void set_many(const Entries& values, db::Session* db = nullptr);
// Every editable key, in order, with its resolved text.
std::vector<std::pair<std::string, std::string>> get_all(db::Session* db = nullptr);

// A subquery that reads every stored value as one JSON object (key to value,
// NULL when the table is empty), to go with a caller's own statement.
inline constexpr std::string_view kAllStoredJson =
    "(SELECT json_object_agg(key, value) FROM settings)";
// Keeps the values read by kAllStoredJson for the rest of the session's
// transaction: later reads (and this process's writes) in it use them.
void remember_all(db::Session& s, const std::optional<std::string>& stored_json);

// ---- typed accessors (never throw for an unreadable value)

std::string goldapi_key(db::Session* db = nullptr);
std::string printer_ip(db::Session* db = nullptr);
long long leads_hold_days(db::Session* db = nullptr);
long long forfeit_after_days(db::Session* db = nullptr);
long long layaway_term_days(db::Session* db = nullptr);
long long spot_max_age_hours(db::Session* db = nullptr);
long long sms_reminder_days_before(db::Session* db = nullptr);
long long printer_port(db::Session* db = nullptr);
long long id_retention_days(db::Session* db = nullptr);
Decimal storage_fee_default(db::Session* db = nullptr);
Decimal storage_fee_vehicle(db::Session* db = nullptr);
Decimal interest_rate_default(db::Session* db = nullptr);
Decimal interest_rate_vehicle(db::Session* db = nullptr);
Decimal sales_tax_rate(db::Session* db = nullptr);
bool sms_enabled(db::Session* db = nullptr);
bool drawer_auto_pop(db::Session* db = nullptr);
bool drawer_blind_close(db::Session* db = nullptr);
bool require_open_drawer(db::Session* db = nullptr);
bool require_id_image(db::Session* db = nullptr);
bool firearm_ad_enabled(db::Session* db = nullptr);
Decimal loan_storage_fee(bool is_vehicle, db::Session* db = nullptr);
Decimal loan_interest_rate(bool is_vehicle, db::Session* db = nullptr);
bool is_configured(db::Session* db = nullptr);
void mark_configured(db::Session* db = nullptr);

// ---- the reading rules, for callers that hold a resolved text already

// Base-10 integer, blanks and a sign allowed; else `fallback`.
long long read_integer(std::string_view text, long long fallback);
// Exact decimal as written; else `fallback`.
Decimal read_decimal(std::string_view text, const Decimal& fallback);
// "true" after lower-casing, nothing trimmed.
bool read_boolean(std::string_view text);

}  // namespace corvance::settings_repo
