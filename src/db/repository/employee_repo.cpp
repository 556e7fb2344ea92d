#include "db/repository/employee_repo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/env.h"
#include "core/errors.h"
#include "core/unicode.h"
#include "db/repository/employee_cache.h"

namespace corvance::employee_repo {

namespace {

constexpr const char* kSelectById = "SELECT * FROM employees WHERE id = $1";
constexpr const char* kSelectActiveById =
    "SELECT * FROM employees WHERE id = $1 AND is_active = true";
constexpr const char* kSelectActive = "SELECT * FROM employees WHERE is_active = true";
constexpr const char* kSelectAll = "SELECT * FROM employees ORDER BY last_name";
constexpr const char* kUpdatePin = "UPDATE employees SET pin_salt = $2, pin_hash = $3 WHERE id = $1";
constexpr const char* kUpdateActive = "UPDATE employees SET is_active = $2 WHERE id = $1";
constexpr const char* kUpdateRole = "UPDATE employees SET role = $2 WHERE id = $1";
constexpr const char* kPinLock = "SELECT pg_advisory_xact_lock($1)";
constexpr const char* kAdminLock = "SELECT pg_advisory_xact_lock($1)";
constexpr const char* kActiveAdmins =
    "SELECT count(*) FROM employees WHERE is_active = true AND role = 'admin'";

std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0x0F];
  }
  return out;
}

std::string legacy_salt() {
  // Read afresh at every check: an admin may set PIN_SALT later.
  auto v = env::get("PIN_SALT");
  return v ? *v : std::string(kLegacyDefaultSalt);
}

std::string salt_for(const Employee& e) {
  if (e.pin_salt && !e.pin_salt->empty()) return *e.pin_salt;
  return legacy_salt();
}

bool pin_matches(const Employee& e, const std::string& pin) {
  std::string h = hash_pin(pin, salt_for(e));
  return h.size() == e.pin_hash.size() && CRYPTO_memcmp(h.data(), e.pin_hash.data(), h.size()) == 0;
}

// Takes the PIN lock for the rest of the transaction, then refuses a PIN
// that an active employee other than `except_id` holds. Salts differ per
// row, so the PIN is tried against each row; a shop has a handful of staff.
void claim_pin(db::Session& s, const std::string& pin, std::optional<long long> except_id) {
  s.exec(kPinLock, kPinLockKey);
  for (const Employee& e : db::read_rows<Employee>(s.exec(kSelectActive)))
    if ((!except_id || e.id != *except_id) && pin_matches(e, pin)) throw Conflict(kPinTaken);
}

// The four-digit PIN of 0-9 that this row accepts, if any.
std::optional<std::string> four_digit_pin(const Employee& e) {
  char pin[8];
  for (int n = 0; n < 10000; ++n) {
    std::snprintf(pin, sizeof pin, "%04d", n);
    if (pin_matches(e, pin)) return std::string(pin);
  }
  return std::nullopt;
}

// Under the PIN lock: refuses to bring back a PIN that an active employee
// other than `e` holds.
void check_pin_free_for(db::Session& s, const Employee& e) {
  const std::optional<std::string> pin = four_digit_pin(e);
  if (!pin) throw DomainError(kPinUncheckable);
  for (const Employee& other : db::read_rows<Employee>(s.exec(kSelectActive)))
    if (other.id != e.id && pin_matches(other, *pin)) throw DomainError(kReactivatePinTaken);
}

std::optional<Employee> fetch(db::Session& s, const char* sql, long long id) {
  auto r = s.exec(sql, id);
  if (r.empty()) return std::nullopt;
  return db::read_row<Employee>(r[0]);
}

// Commits a change to employees and drops the cached rows at once: the
// database's notice of it reaches the cache a moment later, and the next
// request must not find the row as it was.
void commit_change(db::Session& s) {
  s.commit();
  employee_cache::invalidate();
}

void store_new_pin(db::Session& s, long long id, const std::string& pin) {
  std::string salt = new_salt();
  s.exec(kUpdatePin, id, salt, hash_pin(pin, salt));
}

// Gives a legacy row a salt of its own; true when it wrote (and committed).
bool upgrade_legacy_salt(db::Session& s, const Employee& e, const std::string& pin) {
  if (e.pin_salt && !e.pin_salt->empty()) return false;
  store_new_pin(s, e.id, pin);
  commit_change(s);
  return true;
}

template <class Change>
std::optional<Employee> change_row(long long id, db::Session* db, Change change) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<Employee> {
    if (!fetch(s, kSelectById, id)) return std::nullopt;
    change(s);
    auto out = fetch(s, kSelectById, id);
    commit_change(s);
    return out;
  });
}

}  // namespace

bool pin_well_formed(std::string_view pin) {
  const std::u32string cps = unicode::decode_utf8(pin);
  return cps.size() == 4 && std::all_of(cps.begin(), cps.end(), [](char32_t c) { return unicode::is_digit(c); });
}

std::string hash_pin(const std::string& pin, const std::string& salt) {
  std::string data = salt + pin;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return to_hex(md, len);
}

std::string new_salt() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a PIN salt");
  return to_hex(raw, sizeof raw);
}

Employee create_employee(const NewEmployee& e, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    claim_pin(s, e.pin, std::nullopt);
    std::string salt = new_salt();
    Employee row{.first_name = e.first_name,
                 .last_name = e.last_name,
                 .pin_hash = hash_pin(e.pin, salt),
                 .pin_salt = salt,
                 .role = e.role,
                 .is_active = true};
    Employee stored = db::insert(s, std::move(row));
    auto out = fetch(s, kSelectById, stored.id).value_or(stored);
    commit_change(s);
    return out;
  });
}

bool verify_pin(long long employee_id, const std::string& pin, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    auto e = fetch(s, kSelectActiveById, employee_id);
    if (!e || !pin_matches(*e, pin)) return false;
    upgrade_legacy_salt(s, *e, pin);
    return true;
  });
}

std::optional<Employee> authenticate(const std::string& pin, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<Employee> {
    auto rows = db::read_rows<Employee>(s.exec(kSelectActive));
    for (const auto& e : rows) {
      if (!pin_matches(e, pin)) continue;
      if (upgrade_legacy_salt(s, e, pin)) return fetch(s, kSelectById, e.id);
      return e;
    }
    return std::nullopt;
  });
}

std::optional<Employee> get_employee_by_id(long long employee_id, db::Session* db) {
  if (!db) {
    // Every signed-in request looks its employee up: one round trip.
    auto r = db::read_once(kSelectById, employee_id);
    if (r.empty()) return std::nullopt;
    return db::read_row<Employee>(r[0]);
  }
  return fetch(*db, kSelectById, employee_id);
}

std::vector<Employee> list_employees(db::Session* db) {
  return db::with_session(db, [&](db::Session& s) { return db::read_rows<Employee>(s.exec(kSelectAll)); });
}

std::optional<Employee> deactivate_employee(long long employee_id, db::Session* db) {
  return change_row(employee_id, db, [&](db::Session& s) { s.exec(kUpdateActive, employee_id, false); });
}

std::optional<Employee> reactivate_employee(long long employee_id, db::Session* db) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<Employee> {
    // The lock comes before the row is read: a PIN set meanwhile by another
    // writer is then seen.
    s.exec(kPinLock, kPinLockKey);
    auto e = fetch(s, kSelectById, employee_id);
    if (!e) return std::nullopt;
    if (!e->is_active.value_or(false)) check_pin_free_for(s, *e);
    s.exec(kUpdateActive, employee_id, true);
    auto out = fetch(s, kSelectById, employee_id);
    commit_change(s);
    return out;
  });
}

std::optional<Employee> set_role(long long employee_id, EmployeeRole role, db::Session* db) {
  return change_row(employee_id, db, [&](db::Session& s) { s.exec(kUpdateRole, employee_id, role); });
}

namespace {

// Under the admin lock, then reading the row and the count afresh: a change
// committed meanwhile by another admin's request is seen.
template <class Change>
std::optional<Employee> keeping_an_admin(long long id, db::Session* db, bool leaves_admins,
                                         const char* refusal, Change change) {
  return db::with_session(db, [&](db::Session& s) -> std::optional<Employee> {
    s.exec(kAdminLock, kAdminLockKey);
    auto e = fetch(s, kSelectById, id);
    if (!e) return std::nullopt;
    if (leaves_admins && e->is_active.value_or(false) && e->role == EmployeeRole::admin &&
        s.exec(kActiveAdmins)[0][0].int64() <= 1)
      throw DomainError(refusal);
    change(s);
    auto out = fetch(s, kSelectById, id);
    commit_change(s);
    return out;
  });
}

}  // namespace

std::optional<Employee> deactivate_keeping_an_admin(long long employee_id, db::Session* db) {
  return keeping_an_admin(employee_id, db, true, kLastAdminDeactivate,
                          [&](db::Session& s) { s.exec(kUpdateActive, employee_id, false); });
}

std::optional<Employee> set_role_keeping_an_admin(long long employee_id, EmployeeRole role,
                                                  db::Session* db) {
  return keeping_an_admin(employee_id, db, role != EmployeeRole::admin, kLastAdminDemote,
                          [&](db::Session& s) { s.exec(kUpdateRole, employee_id, role); });
}

std::optional<Employee> reset_pin(long long employee_id, const std::string& new_pin, db::Session* db) {
  return change_row(employee_id, db, [&](db::Session& s) {
    claim_pin(s, new_pin, employee_id);
    store_new_pin(s, employee_id, new_pin);
  });
}

bool change_pin(long long employee_id, const std::string& old_pin, const std::string& new_pin,
                db::Session* db) {
  return db::with_session(db, [&](db::Session& s) {
    auto e = fetch(s, kSelectById, employee_id);
    if (!e || !pin_matches(*e, old_pin)) return false;
    claim_pin(s, new_pin, employee_id);
    store_new_pin(s, employee_id, new_pin);
    commit_change(s);
    return true;
  });
}

}  // namespace corvance::employee_repo
