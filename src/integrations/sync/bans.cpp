#include "integrations/sync/bans.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <locale.h>
#include <wctype.h>

#include <functional>
#include <stdexcept>

#include "core/encoding.h"
#include "core/unicode.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"

namespace corvance::bans {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kLocalReason = "This customer is banned.";

// Other stores' banned customers whose published fingerprints equal ours.
// JSON true only: a record with anything else under is_banned never matches.
constexpr std::string_view kLookup =
    "SELECT d.data::text AS data, s.code, s.name "
    "FROM sync_remote.documents d JOIN sync_remote.stores s ON s.store_id = d.owner_store "
    "WHERE d.doc_type = 'customer' AND d.data -> 'is_banned' = 'true'::jsonb "
    "AND (($1::text IS NOT NULL AND d.data ->> 'id_hash' = $1::text) "
    "OR ($2::text IS NOT NULL AND d.data ->> 'name_dob_hash' = $2::text))";

constexpr std::string_view kAnyOtherStore = "SELECT EXISTS (SELECT 1 FROM sync_remote.stores)";

// This store's other banned records that may be the same person: the same
// ID digits (the ASCII digits of the number, in order, which the ID value
// keeps as they are) or the same birth date. The database narrows by these
// through the two indexes below; the ID and name+DOB values themselves are
// compared by the one rule above (_id_value, _name_dob_value).
constexpr std::string_view kLocalLookup =
    "SELECT * FROM customers WHERE is_banned AND NOT is_system AND id <> $1 "
    "AND (regexp_replace(id_number, '[^0-9]', '', 'g') = $2::text OR date_of_birth::date = $3::date) "
    "ORDER BY id";

// Partial: only banned customers, with the look-up's own expressions so the
// planner takes them. They stand outside the schema's revisions, like the
// cache's indexes: a revision would put every database and backup at a
// revision no earlier build knows. The look-up is right without them, only
// slower; start-up makes them when missing.
constexpr std::string_view kLocalIndexes[] = {
    "CREATE INDEX IF NOT EXISTS ix_customers_banned_id_digits ON customers "
    "((regexp_replace(id_number, '[^0-9]', '', 'g'))) WHERE is_banned",
    "CREATE INDEX IF NOT EXISTS ix_customers_banned_birth_date ON customers ((date_of_birth::date)) "
    "WHERE is_banned",
};

// What a character's full upper-case mapping contributes in A-Z and 0-9.
// Besides ASCII only a few characters map to ASCII letters (sharp s, dotless
// i, long s, the Latin ligatures, ...).
std::string_view ascii_upper(char32_t c) {
  static const std::string upper_ascii = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (c >= U'a' && c <= U'z') return std::string_view(upper_ascii).substr(c - U'a', 1);
  switch (c) {
    case 0x00DF: return "SS";
    case 0x0131: return "I";
    case 0x0149: return "N";
    case 0x017F: return "S";
    case 0x01F0: return "J";
    case 0x1E96: return "H";
    case 0x1E97: return "T";
    case 0x1E98: return "W";
    case 0x1E99: return "Y";
    case 0x1E9A: return "A";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: case 0xFB06: return "ST";
    default: return {};
  }
}

// Likewise for the full lower-case mapping in a-z: ASCII capitals, the
// capital I with dot (i and a combining dot) and the Kelvin sign.
std::string_view ascii_lower(char32_t c) {
  static const std::string lower_ascii = "abcdefghijklmnopqrstuvwxyz";
  if (c >= U'A' && c <= U'Z') return std::string_view(lower_ascii).substr(c - U'A', 1);
  if (c >= U'a' && c <= U'z') return std::string_view(lower_ascii).substr(c - U'a', 1);
  if (c == 0x0130) return "i";
  if (c == 0x212A) return "k";
  return {};
}

std::string id_digits(const std::string& number) {
  std::string out;
  for (char32_t c : unicode::decode_utf8(number)) {
    if (c >= U'0' && c <= U'9') out.push_back(static_cast<char>(c));
    else if (c >= U'A' && c <= U'Z') out.push_back(static_cast<char>(c));
    else out += ascii_upper(c);
  }
  return out;
}

std::string name_letters(const std::string& name) {
  std::string out;
  for (char32_t c : unicode::decode_utf8(name)) out += ascii_lower(c);
  return out;
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// Upper case for the issuing state, which is otherwise kept as typed.
std::string state_upper(const std::string& state) {
  std::u32string out;
  for (char32_t c : unicode::decode_utf8(state)) {
    std::string_view ascii = ascii_upper(c);
    if (!ascii.empty() && c >= 0x80) {
      for (char a : ascii) out.push_back(static_cast<char32_t>(a));
    } else if (c >= U'a' && c <= U'z') {
      out.push_back(c - 32);
    } else if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale())));
    }
  }
  return unicode::encode_utf8(out);
}

std::string text_member(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

StoredKey stored_key(db::Session* db) {
  auto value = settings_repo::get_setting(KEY_SETTING, std::nullopt, db);
  if (!value || value->empty()) return {};
  std::string key;
  try {
    key = secrets_repo::decode_stored(*value);
  } catch (const std::exception&) {
    // Another at-rest key sealed it (or no key is in force); the bytes
    // themselves are no use to anyone here.
    return {.key = std::nullopt, .unreadable = true};
  }
  if (key.empty()) return {};
  return {.key = std::move(key)};
}

std::optional<std::string> _key(db::Session* db) {
  StoredKey k = stored_key(db);
  if (k.unreadable) throw KeyUnreadable(std::string(UNREADABLE_KEY_STATUS));
  return std::move(k.key);
}

void store_key(const std::string& key, db::Session* db) {
  settings_repo::set_setting(KEY_SETTING, secrets_repo::encode_for_store(key), db);
}

std::string _mac(std::string_view key, std::string_view value) {
  return security::to_hex(security::hmac_sha256(key, value)).substr(0, 40);
}

std::optional<std::string> _id_value(const std::optional<std::string>& id_state,
                                     const std::optional<std::string>& id_number) {
  const std::string number = id_digits(id_number.value_or(""));
  if (number.size() < 4) return std::nullopt;
  return "id|" + state_upper(unicode::strip(id_state.value_or(""))) + "|" + number;
}

std::optional<std::string> _name_dob_value(const std::optional<std::string>& first,
                                           const std::optional<std::string>& last,
                                           const std::optional<std::string>& dob) {
  if (!dob || dob->empty()) return std::nullopt;
  const std::string l = name_letters(last.value_or(""));
  const std::string f = name_letters(first.value_or(""));
  if (l.empty() || f.empty()) return std::nullopt;
  // Ten characters of the date; count code points, as the text may be odd.
  std::u32string d = unicode::decode_utf8(*dob);
  if (d.size() > 10) d.resize(10);
  return "nd|" + l + "|" + f + "|" + unicode::encode_utf8(d);
}

std::optional<std::string> dob_text(const std::optional<Timestamp>& dob) {
  if (!dob) return std::nullopt;
  return to_iso(*dob);
}

Json Fingerprints::to_json() const {
  Json j = Json::object();
  if (id_hash) j["id_hash"] = *id_hash;
  if (name_dob_hash) j["name_dob_hash"] = *name_dob_hash;
  return j;
}

Fingerprints hashes(const std::optional<std::string>& key, const HashInput& in) {
  Fingerprints out;
  if (!key || key->empty()) return out;
  if (auto v = _id_value(in.id_state, in.id_number)) out.id_hash = _mac(*key, *v);
  if (auto v = _name_dob_value(in.first, in.last, in.dob)) out.name_dob_hash = _mac(*key, *v);
  return out;
}

namespace {

std::string ascii_digits(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string record_name(const db::Customer& c) {
  return "#" + std::to_string(c.id) + " " + unicode::strip(c.first_name + " " + c.last_name);
}

std::string same_id_here_reason(const db::Customer& other) {
  return "Banned here under another customer record (" + record_name(other) +
         ") -- same ID. A manager can lift that ban if it's wrong.";
}

// Banned records of this store, other than `customer`'s own, on the same ID
// value, or else on the same name+DOB value (first by id).
struct LocalTwins {
  std::optional<db::Customer> same_id;
  std::optional<db::Customer> same_name_dob;
};

LocalTwins local_twins(const db::Customer& customer, db::Session* db) {
  LocalTwins out;
  if (customer.is_system) return out;
  const auto id_value = _id_value(customer.id_state, customer.id_number);
  const auto dob = dob_text(customer.date_of_birth);
  const auto nd_value = _name_dob_value(customer.first_name, customer.last_name, dob);
  if (!id_value && !nd_value) return out;
  const std::optional<std::string> digits =
      id_value ? std::optional(ascii_digits(customer.id_number.value_or(""))) : std::nullopt;
  const std::optional<std::string> day = nd_value ? std::optional(dob->substr(0, 10)) : std::nullopt;
  auto rows = db::with_session(db, [&](db::Session& s) {
    return db::read_rows<db::Customer>(s.exec(kLocalLookup, customer.id, digits, day));
  });
  for (db::Customer& c : rows) {
    if (!out.same_id && id_value && _id_value(c.id_state, c.id_number) == id_value) {
      out.same_id = std::move(c);
    } else if (!out.same_name_dob && nd_value &&
               _name_dob_value(c.first_name, c.last_name, dob_text(c.date_of_birth)) == nd_value) {
      out.same_name_dob = std::move(c);
    }
  }
  return out;
}

// The other stores' part of the picture: matches, their block and warning.
void other_stores(BanPicture& pic, const db::Customer& customer, db::Session* db) {
  const StoredKey stored = stored_key(db);
  if (stored.unreadable) {
    // Only where there is something to look up: a store that holds no other
    // store's records loses nothing.
    const bool cached = db::with_session(db, [](db::Session& s) { return s.exec(kAnyOtherStore)[0][0].boolean(); });
    if (cached) {
      pic.other_stores_unavailable = true;
      pic.warning = std::string(UNREADABLE_KEY_WARNING);
    }
    return;
  }
  const std::optional<std::string>& key = stored.key;
  if (!key) return;
  const Fingerprints own = hashes(key, {.id_state = customer.id_state,
                                        .id_number = customer.id_number,
                                        .first = customer.first_name,
                                        .last = customer.last_name,
                                        .dob = dob_text(customer.date_of_birth)});
  if (own.empty()) return;

  db::Result rows = db::with_session(
      db, [&](db::Session& s) { return s.exec(kLookup, own.id_hash, own.name_dob_hash); });
  for (db::Row r : rows) {
    const Json data = Json::parse(r["data"].text());
    const bool by_id = own.id_hash && text_member(data, "id_hash") == *own.id_hash;
    pic.matches.push_back(
        {.store_code = r["code"].text(),
         .store_name = r["name"].text(),
         .match = by_id ? "id" : "name_dob",
         .name = unicode::strip(text_member(data, "first_name") + " " + text_member(data, "last_name"))});
  }

  const Match* first_id = nullptr;
  const Match* first_nd = nullptr;
  for (const Match& m : pic.matches) {
    if (m.match == "id" && !first_id) first_id = &m;
    if (m.match == "name_dob" && !first_nd) first_nd = &m;
  }
  if (first_id && !pic.blocked) {
    pic.blocked = true;
    pic.reason = "Banned at " + first_id->store_name + " (" + first_id->store_code +
                 ") -- same ID. A manager there can lift the ban if it's wrong.";
  }
  if (first_nd && !first_id)
    pic.warning = "Possible match: " + first_nd->name + " is banned at " + first_nd->store_name +
                  " (" + first_nd->store_code +
                  ") -- same name and date of birth. Check their ID.";
}

}  // namespace

void install_local_indexes(db::Session& db) {
  // A busy customers table is not held up for long; a miss is made good at
  // the next start.
  db.exec("SET LOCAL lock_timeout = '5s'");
  // Indexes in place are the usual case, not news for the log.
  db.exec("SET LOCAL client_min_messages = warning");
  for (std::string_view sql : kLocalIndexes) db.exec(sql);
  db.commit();
}

BanPicture check(const db::Customer& customer, db::Session* db) {
  BanPicture pic;
  pic.local = customer.is_banned.value_or(false);
  if (pic.local) {
    pic.blocked = true;
    pic.reason = kLocalReason;
  }
  if (customer.is_system) return pic;
  // The same person under another record here is banned as surely as under
  // this one; the same name and birth date alone only warns, as across
  // stores.
  const LocalTwins twins = local_twins(customer, db);
  if (twins.same_id && !pic.blocked) {
    pic.blocked = true;
    pic.reason = same_id_here_reason(*twins.same_id);
  }
  other_stores(pic, customer, db);
  if (!twins.same_id && twins.same_name_dob && !pic.warning) {
    bool id_elsewhere = false;
    for (const Match& m : pic.matches) id_elsewhere = id_elsewhere || m.match == "id";
    if (!id_elsewhere)
      pic.warning = "Possible match: " + unicode::strip(twins.same_name_dob->first_name + " " +
                                                        twins.same_name_dob->last_name) +
                    " (customer #" + std::to_string(twins.same_name_dob->id) +
                    ") is banned here -- same name and date of birth. Check their ID.";
  }
  return pic;
}

std::optional<std::string> block_reason(const db::Customer& customer, db::Session* db) {
  // In the caller's session, a failed look-up is undone alone, so the
  // caller's unit of work goes on after the fallback. Without one, the
  // look-ups share one of their own: one transaction, not one per read.
  auto guarded = [db](const std::function<void(db::Session&)>& work) {
    if (db) {
      db::with_savepoint(*db, [&] { work(*db); });
    } else {
      db::Session own;
      work(own);
    }
  };
  try {
    std::optional<std::string> reason;
    guarded([&](db::Session& s) { reason = check(customer, &s).reason; });
    return reason;
  } catch (...) {
    if (customer.is_banned.value_or(false)) return std::string(kLocalReason);
    // Other stores' records failed; this store's own still count.
    try {
      std::optional<db::Customer> twin;
      guarded([&](db::Session& s) { twin = local_twins(customer, &s).same_id; });
      if (twin) return same_id_here_reason(*twin);
    } catch (...) {
    }
    return std::nullopt;
  }
}

}  // namespace corvance::bans
