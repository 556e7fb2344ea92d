/*
 * Reads and writes shop settings as text rows, and turns that text into numbers, decimals and
 * flags for the typed getters. A read tries the saved value, then the environment variable for the
 * keys that have one, then the built-in default, and last the caller's fallback. The typed getters
 * go through get_setting and one of the read_ parsers, so unreadable text ends in a fixed fallback
 * and not in an error. Within a session, remember_all can load the stored values into the memo;
 * later reads then need no statement, and write_row keeps the memo in step. The goldapi_key value
 * alone is sealed before storing and opened on reading.
 */
#include "db/repository/settings_repo.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/doc_crypto.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_number.h"
#include "core/unicode.h"

namespace corvance::settings_repo {

namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM settings WHERE key = $1";
// Inserts the key's row or replaces its value; updated_at moves either way.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

constexpr std::string_view kGoldKey = "goldapi_key";
constexpr std::string_view kEncPrefix = "enc:";

// Doubles as the list of editable keys: a key added here is accepted by set_many and appears in
// get_all, in this order. An empty default is still a default, so get_setting returns it before it
// would reach the caller's fallback.
const std::vector<std::pair<std::string, std::string>> kDefaults = {
    {"shop_name", ""},
    {"shop_address", ""},
    {"shop_phone", ""},
    {"shop_license_key", ""},
    {"goldapi_key", ""},
    {"leads_hold_days", "15"},
    {"storage_fee_default", "3.00"},
    {"storage_fee_vehicle", "5.00"},
    {"interest_rate_default", "0.03"},
    {"interest_rate_vehicle", "0.03"},
    {"forfeit_after_days", "60"},
    {"sales_tax_rate", "0.06"},
    {"spot_max_age_hours", "24"},
    {"sms_enabled", "false"},
    {"sms_reminder_days_before", "3"},
    {"review_request_url", ""},
    {"sms_provider", "twilio"},
    {"textbee_base_url", ""},
    {"printer_ip", ""},
    {"printer_port", "9100"},
    {"drawer_auto_pop", "true"},
    {"drawer_blind_close", "true"},
    {"require_open_drawer", "true"},
    {"require_id_image", "true"},
    {"id_retention_days", ""},
    {"anthropic_model", "claude-haiku-4-5"},
    {"leads_store_id", ""},
    {"leads_api_username", ""},
    {"leads_environment", "sandbox"},
    {"ebay_app_id", ""},
    {"ebay_ru_name", ""},
    {"ebay_environment", "sandbox"},
    {"ebay_fulfillment_policy_id", ""},
    {"ebay_payment_policy_id", ""},
    {"ebay_return_policy_id", ""},
    {"ebay_location_key", ""},
    {"layaway_term_days", "90"},
    {"acct_cash", ""},
    {"acct_card_clearing", ""},
    {"acct_inventory", ""},
    {"acct_loans_receivable", ""},
    {"acct_sales_income", ""},
    {"acct_cogs", ""},
    {"acct_sales_tax_payable", ""},
    {"acct_finance_income", ""},
    {"acct_layaway_deposits", ""},
    {"acct_store_credit", ""},
    {"acct_store_credit_expense", ""},
    {"firearm_ad_enabled", "false"},
};

// Keys whose environment variable (the key in upper case) serves when
// nothing is saved.
const std::vector<std::string_view> kEnvKeys = {
    "shop_name",        "shop_address",       "shop_phone",        "shop_license_key",
    "goldapi_key",      "leads_hold_days",    "sms_provider",      "textbee_base_url",
    "printer_ip",       "printer_port",       "id_retention_days", "anthropic_model",
    "leads_store_id",   "leads_api_username", "leads_environment",
};

// Null means the key isn't listed, which differs from a pointer to an empty default; is_editable
// rests on that difference.
const std::string* builtin_default(std::string_view key) {
  for (const auto& [k, v] : kDefaults)
    if (k == key) return &v;
  return nullptr;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Opens a stored goldapi_key. Text without the prefix is returned as it stands, while a failed
// opening is logged and gives nullopt, which sends get_setting on to the environment variable.
std::optional<std::string> decode_gold_key(const std::string& stored) {
  if (stored.rfind(kEncPrefix, 0) != 0) return stored;
  try {
    std::string blob = security::base64_decode(std::string_view(stored).substr(kEncPrefix.size()));
    std::string plain = doc_crypto::decrypt(blob);
    if (!security::valid_utf8(plain)) throw std::runtime_error("stored key is not valid UTF-8");
    return plain;
  } catch (const std::exception& e) {
    log_line("secrets", "failed to decrypt " + std::string(kGoldKey) + ": " + doc_crypto::open_failure(e));
    return std::nullopt;
  }
}

// The stored form of one entry; goldapi_key is sealed with the at-rest key.
std::optional<std::string> stored_form(std::string_view key, const SettingValue& value) {
  const auto& text = value.text();
  // An absent or empty key passes through unsealed, so it can be cleared even on a computer that
  // can't encrypt.
  if (key != kGoldKey || !text || text->empty()) return text;
  auto sealed = doc_crypto::encrypt(*text);
  if (!sealed.encrypted) throw DomainError(std::string(kNoEncryptionMessage));
  return std::string(kEncPrefix) + security::base64_encode(sealed.data);
}

// Session memo keys: the marker that every stored value was taken in, and
// each value under its key.
constexpr std::string_view kMemoAll = "settings:all";
// The closing colon keeps a setting named "all" apart from the marker: its entry would be
// "settings:all:", not "settings:all".
std::string memo_key(std::string_view key) { return "settings:" + std::string(key) + ":"; }

void write_row(db::Session& s, std::string_view key, const std::optional<std::string>& stored) {
  s.exec(kUpsert, key, stored, utc_now());
  // Without the marker the memo isn't consulted, so nothing needs updating. With it, skipping this
  // would make later reads in the session return the old value.
  if (s.memo().count(std::string(kMemoAll))) s.memo()[memo_key(key)] = stored;
}

// The stored value (nullopt for none or NULL): from the transaction's memo
// when every value was taken in, else one statement.
std::optional<std::string> stored_value(db::Session& s, std::string_view key) {
  auto& memo = s.memo();
  if (memo.count(std::string(kMemoAll))) {
    // Under the marker, a key absent from the memo means no stored value, so the database isn't
    // asked.
    auto it = memo.find(memo_key(key));
    return it == memo.end() ? std::nullopt : it->second;
  }
  auto res = s.exec(kSelectValue, key);
  if (res.empty()) return std::nullopt;
  return res[0]["value"].opt_str();
}

// Gives the effective text, empty when nothing is set at any level, so the parsers needn't handle
// an absent value.
std::string text_of(std::string_view key, db::Session* db) {
  return get_setting(key, std::string(), db).value_or(std::string());
}

// The fallback matters when the effective text isn't a whole number. With nothing saved,
// "leads_hold_days" already yields the built-in "15"; a saved "abc" fails to parse and gives the
// fallback 15.
long long integer_setting(std::string_view key, long long fallback, db::Session* db) {
  return read_integer(text_of(key, db), fallback);
}

Decimal _decimal_setting(std::string_view key, std::string_view fallback_text, db::Session* db) {
  return read_decimal(text_of(key, db), Decimal(fallback_text));
}

bool boolean_setting(std::string_view key, db::Session* db) { return read_boolean(text_of(key, db)); }

}  // namespace

// Writes the shortest text that reads back as the same double, independent of locale. 0.03 becomes
// "0.03".
SettingValue::SettingValue(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // The letters cover exponents as well as "nan" and "inf", which must not get a ".0" appended.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 5 -> 5.0
  text_ = s;
}

const std::vector<std::pair<std::string, std::string>>& defaults() { return kDefaults; }

const std::vector<std::string>& editable_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [k, v] : kDefaults) out.push_back(k);
    return out;
  }();
  return keys;
}

bool is_editable(std::string_view key) { return builtin_default(key) != nullptr; }

std::optional<std::string> env_fallback(std::string_view key) {
  // Only listed keys look at the environment: "printer_port" gives PRINTER_PORT, while
  // "sales_tax_rate" gives nullopt and its variable would have no effect.
  if (std::find(kEnvKeys.begin(), kEnvKeys.end(), key) == kEnvKeys.end()) return std::nullopt;
  return upper(key);
}

std::optional<std::string> get_setting(std::string_view key, std::optional<std::string> fallback,
                                       db::Session* db) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<std::string> {
    // An empty saved value counts as unset. Saving "" for "layaway_term_days" therefore brings
    // back the default "90".
    if (auto value = stored_value(s, key); value && !value->empty()) {
      if (key != kGoldKey) return value;
      if (auto plain = decode_gold_key(*value)) return plain;
    }
    if (auto var = env_fallback(key)) {
      const char* env = std::getenv(var->c_str());
      if (env && *env) return std::string(env);
    }
    // Reached also when a stored goldapi_key couldn't be opened and no variable is set. The
    // caller's fallback is left for keys outside kDefaults, such as "setup_complete".
    if (const std::string* d = builtin_default(key)) return *d;
    return fallback;
  });
}

// Replaces the session's memo of settings with the given JSON object of key to value. No JSON
// means that nothing is stored, so later reads go straight to the environment and defaults.
void remember_all(db::Session& s, const std::optional<std::string>& stored_json) {
  auto& memo = s.memo();
  // Drops old entries and the marker too, as it shares the prefix. Keys gone from the new data
  // would otherwise live on, and entries of other users of the memo stay untouched.
  for (auto it = memo.begin(); it != memo.end();)
    it = it->first.rfind("settings:", 0) == 0 ? memo.erase(it) : std::next(it);
  if (stored_json) {
    const nlohmann::json stored = nlohmann::json::parse(*stored_json);
    for (auto it = stored.begin(); it != stored.end(); ++it)
      memo[memo_key(it.key())] =
          it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  }
  // Set last, so that if the parse throws, the marker is absent and reads go back to the table
  // instead of trusting a half-filled memo.
  memo[std::string(kMemoAll)] = std::nullopt;
}

// Takes keys outside the editable list as well, which mark_configured depends on.
void set_setting(std::string_view key, const SettingValue& value, db::Session* db) {
  auto stored = stored_form(key, value);  // refuses before any database work
  db::with_session(db, [&](db::Session& s) {
    write_row(s, key, stored);
    s.commit();
  });
}

void set_many(const Entries& values, db::Session* db) {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  for (const auto& [key, value] : values) {
    // Unlisted keys are skipped without an error, so a caller can't set "setup_complete" this way.
    if (!is_editable(key)) continue;
    // Sealing happens for the whole batch before the first write; if the key can't be sealed, none
    // of the entries is saved.
    rows.emplace_back(key, stored_form(key, value));
  }
  db::with_session(db, [&](db::Session& s) {
    for (const auto& [key, stored] : rows) write_row(s, key, stored);
    // One commit after the last row, so the batch is saved together.
    s.commit();
  });
}

std::vector<std::pair<std::string, std::string>> get_all(db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    std::vector<std::pair<std::string, std::string>> out;
    // Passing the open session lets the reads share it and its memo. The values are the effective
    // ones, with goldapi_key already opened.
    for (const auto& key : editable_keys()) out.emplace_back(key, text_of(key, &s));
    return out;
  });
}

long long read_integer(std::string_view value, long long fallback) {
  return whole_number(unicode::strip(value)).value_or(fallback);
}

Decimal read_decimal(std::string_view text, const Decimal& fallback) {
  std::string t = unicode::strip(text);
  Decimal out;
  // Blank or unparsable text gives the fallback; the test on the result keeps a failed parse from
  // returning the untouched output value.
  if (t.empty() || !Decimal::try_parse(t, out)) return fallback;
  return out;
}

// Case is ignored but spaces are not trimmed: "TRUE" is true, while "1", "yes", " true" and empty
// text are false.
bool read_boolean(std::string_view text) { return lower(text) == "true"; }

std::string goldapi_key(db::Session* db) { return text_of("goldapi_key", db); }
// Trimmed here because get_setting returns text with any surrounding spaces.
std::string printer_ip(db::Session* db) { return unicode::strip(text_of("printer_ip", db)); }
long long leads_hold_days(db::Session* db) { return integer_setting("leads_hold_days", 15, db); }
long long forfeit_after_days(db::Session* db) { return integer_setting("forfeit_after_days", 60, db); }
long long layaway_term_days(db::Session* db) { return integer_setting("layaway_term_days", 90, db); }
long long spot_max_age_hours(db::Session* db) { return integer_setting("spot_max_age_hours", 24, db); }
long long sms_reminder_days_before(db::Session* db) {
  return integer_setting("sms_reminder_days_before", 3, db);
}
long long printer_port(db::Session* db) { return integer_setting("printer_port", 9100, db); }

long long id_retention_days(db::Session* db) {
  std::string t = text_of("id_retention_days", db);
  // Blank, unreadable and negative text all end as 0, so callers never see a negative count: "-5"
  // parses to -5 and the next line makes it 0.
  long long v = t.empty() ? 0 : read_integer(t, 0);
  return v > 0 ? v : 0;
}

// The literals in these getters repeat kDefaults and serve when the effective text doesn't parse;
// a changed default has to be changed in both places.
Decimal storage_fee_default(db::Session* db) { return _decimal_setting("storage_fee_default", "3.00", db); }
Decimal storage_fee_vehicle(db::Session* db) { return _decimal_setting("storage_fee_vehicle", "5.00", db); }
Decimal interest_rate_default(db::Session* db) {
  return _decimal_setting("interest_rate_default", "0.03", db);
}
Decimal interest_rate_vehicle(db::Session* db) {
  return _decimal_setting("interest_rate_vehicle", "0.03", db);
}
Decimal sales_tax_rate(db::Session* db) { return _decimal_setting("sales_tax_rate", "0.06", db); }

// The flags have no fallback of their own. Unset ones take the text in kDefaults, so
// drawer_auto_pop is true until saved otherwise, but any saved text other than "true" turns it
// off.
bool sms_enabled(db::Session* db) { return boolean_setting("sms_enabled", db); }
bool drawer_auto_pop(db::Session* db) { return boolean_setting("drawer_auto_pop", db); }
bool drawer_blind_close(db::Session* db) { return boolean_setting("drawer_blind_close", db); }
bool require_open_drawer(db::Session* db) { return boolean_setting("require_open_drawer", db); }
bool require_id_image(db::Session* db) { return boolean_setting("require_id_image", db); }
bool firearm_ad_enabled(db::Session* db) { return boolean_setting("firearm_ad_enabled", db); }

Decimal loan_storage_fee(bool is_vehicle, db::Session* db) {
  return is_vehicle ? storage_fee_vehicle(db) : storage_fee_default(db);
}
Decimal loan_interest_rate(bool is_vehicle, db::Session* db) {
  return is_vehicle ? interest_rate_vehicle(db) : interest_rate_default(db);
}

bool is_configured(db::Session* db) {
  // The key has no built-in default, so the "false" given here is what an unset shop reads. The
  // comparison is exact, unlike read_boolean: "TRUE" would not count.
  return get_setting("setup_complete", std::string("false"), db).value_or("") == "true";
}

void mark_configured(db::Session* db) { set_setting("setup_complete", "true", db); }

}  // namespace corvance::settings_repo
