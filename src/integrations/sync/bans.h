#pragma once
// Ban fingerprints and the counter's ban check.
//
// A customer banned at one store is a different record at every other store
// of the company, and only the last four characters of an ID number ever
// leave a store. So each store publishes, with every customer record, keyed
// fingerprints (HMAC-SHA256 under the company key the Hub hands out, first
// 40 hex digits) of the normalised ID and of the normalised name and date of
// birth. The check compares this customer's fingerprints with the cached
// records of the other stores, so it answers while the Hub is unreachable.
//
// A match on the ID blocks like a local ban; a match on name and birth date
// alone only warns the clerk to check the ID: two people can share both.
// Nothing here writes.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.h"

namespace corvance::bans {

// The setting that holds the company key (no environment variable, no
// default).
inline constexpr std::string_view KEY_SETTING = "akxb_epdcmpu_vmh";

// The company key as this store holds it. It is kept encrypted like the
// per-shop credentials (with it and a backup, anyone could match other
// stores' customers' ID numbers) and is never part of a settings listing,
// so a database restored onto another install, or read under another
// recovery key, holds a key it can't open: `unreadable`, with no `key`.
// The Hub hands the key out again with every pull.
struct StoredKey {
  std::optional<std::string> key;
  bool unreadable = false;
};
StoredKey stored_key(db::Session* db = nullptr);

// Raised by _key for a stored key that can't be opened.
class KeyUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The company key's bytes, or none when the setting is missing or empty;
// throws KeyUnreadable when the stored key can't be opened.
std::optional<std::string> _key(db::Session* db = nullptr);

// What the ban check (to the clerk) and the link's status card (to whoever
// can mend it) say while the stored key can't be opened.
inline constexpr std::string_view UNREADABLE_KEY_WARNING =
    "Other stores' bans couldn't be checked: the company ban key saved here can't be opened on this "
    "computer. Only this store's bans were checked; the next sync fetches the key from the Hub again.";
inline constexpr std::string_view UNREADABLE_KEY_STATUS =
    "The company ban key saved in this database can't be opened with this computer's at-rest key (the "
    "database was restored onto another install, or a different recovery key was entered), so other "
    "stores' bans can't be checked here. The next sync fetches the key from the Hub again; if this message "
    "stays, enter the recovery key of the install that saved the database, or Unlink here and link again.";
// Saves a new company key, encrypted; commits `db` (with whatever its
// caller had pending). Throws DomainError without an at-rest key.
void store_key(const std::string& key, db::Session* db = nullptr);
// HMAC-SHA256 of the value under the key, lower-case hex, first 40 digits.
std::string _mac(std::string_view key, std::string_view value);
// "id|STATE|NUMBER": the state trimmed and upper-cased, the number
// upper-cased and cut to its letters A-Z and digits; none under 4 of them.
std::optional<std::string> _id_value(const std::optional<std::string>& id_state,
                                     const std::optional<std::string>& id_number);
// "nd|last|first|YYYY-MM-DD": names lower-cased and cut to a-z, the first ten
// characters of the ISO date of birth. None without a date or when a name
// has no letter left.
std::optional<std::string> _name_dob_value(const std::optional<std::string>& first,
                                           const std::optional<std::string>& last,
                                           const std::optional<std::string>& dob);
// A stored birth date (midnight) in the form the value takes it.
std::optional<std::string> dob_text(const std::optional<Timestamp>& dob);

struct Fingerprints {
  std::optional<std::string> id_hash;
  std::optional<std::string> name_dob_hash;
  bool empty() const { return !id_hash && !name_dob_hash; }
  // {"id_hash": ..., "name_dob_hash": ...} with only the members present.
  nlohmann::ordered_json to_json() const;
};

struct HashInput {
  std::optional<std::string> id_state = std::nullopt;
  std::optional<std::string> id_number = std::nullopt;
  std::optional<std::string> first = std::nullopt;
  std::optional<std::string> last = std::nullopt;
  std::optional<std::string> dob = std::nullopt;  // ISO date text (longer text is cut to the date)
};
// Empty without a key.
Fingerprints hashes(const std::optional<std::string>& key, const HashInput& in);

struct Match {
  std::string store_code;
  std::string store_name;
  std::string match;  // "id" or "name_dob"
  std::string name;   // that store's "First Last", trimmed
};

struct BanPicture {
  bool local = false;
  std::vector<Match> matches;
  bool blocked = false;
  std::optional<std::string> reason;
  std::optional<std::string> warning;
  // The other stores' bans could not be looked up (the stored company key
  // can't be opened); `warning` says so.
  bool other_stores_unavailable = false;
};

// The local ban, a ban on another record of this store with the same ID
// value (a reason) or the same name+DOB value (a warning), and the matches
// among other stores' banned customers.
// A company key that can't be opened leaves the local ban alone, marked
// `other_stores_unavailable` while the cache holds other stores. Other
// errors (the setting, the cache query) reach the caller.
BanPicture check(const db::Customer& customer, db::Session* db = nullptr);
// Why the counter must refuse this customer, or none. Never throws: on any
// error it falls back to this store's own records (the flag, then another
// record's ban on the same ID).
std::optional<std::string> block_reason(const db::Customer& customer, db::Session* db = nullptr);

// The indexes the look-up of this store's banned records goes by, made when
// missing; commits.
void install_local_indexes(db::Session& db);

}  // namespace corvance::bans
