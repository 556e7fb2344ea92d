#pragma once
// Staff accounts and their PINs. The only code that turns a PIN into a
// stored hash and the only code that compares a PIN with one.
//
// Stored form: pin_hash = lower-case hex SHA-256 of (salt + PIN), salt first,
// no separator; pin_salt = 32 lower-case hex characters of its own per row.
// Rows from before per-row salts (pin_salt NULL or empty) verify with the
// install-wide PIN_SALT and get a salt of their own at their first good PIN.
//
// Every function takes an optional session last: given, it works in it and
// never closes it, but a writer still commits it; without one it uses its
// own. Nothing here rolls back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.h"
#include "db/session.h"

namespace corvance::employee_repo {

using db::Employee;
using db::EmployeeRole;

// Whether a PIN has the form every way of setting one asks for: four
// characters, each a digit of any script (unicode::is_digit: "1234", or in
// Arabic-Indic digits). The API, the first-run set-up and the command line
// all ask this one question.
bool pin_well_formed(std::string_view pin);

struct NewEmployee {
  std::string first_name;
  std::string last_name;
  std::string pin;
  EmployeeRole role = EmployeeRole::associate;
};

// Sign-in is by PIN alone, so no two active employees may hold one PIN.
// Every write that sets a PIN (create_employee, reset_pin, change_pin) takes
// the transaction lock kPinLockKey before it looks for another active holder
// and keeps it until its commit, so two such writes at one moment run one
// after the other and the second finds the first one's PIN: it throws
// Conflict(kPinTaken) and writes nothing.
inline constexpr long long kPinLockKey = 0x50494e5f4f4e4531;  // "PIN_ONE1"
inline constexpr const char* kPinTaken =
    "That PIN is already used by another active employee. Choose a different one.";

// Reactivation brings a PIN back into use: refused (DomainError, nothing
// written) while an active employee holds it, under the same PIN lock. The
// PIN is only stored hashed, so the reactivated row's PIN is found by trying
// every four-digit PIN of the digits 0-9; a PIN of other digits can't be
// compared and is refused the same way (kPinUncheckable).
inline constexpr const char* kReactivatePinTaken =
    "An active employee now uses this employee's PIN. Set a new PIN for them first (Reset PIN), "
    "then reactivate them.";
inline constexpr const char* kPinUncheckable =
    "This employee's PIN can't be compared with the active staff's PINs. Set a new PIN of the digits "
    "0-9 for them first (Reset PIN), then reactivate them.";

// The shop never loses its last active admin: the guarded deactivation and
// role change take the transaction lock kAdminLockKey before they count the
// active admins, and keep it until their commit, so two admins stepping
// down at one moment run one after the other and the second is refused
// (DomainError, nothing written).
inline constexpr long long kAdminLockKey = 0x41444d494e5f4f4e;  // "ADMIN_ON"
inline constexpr const char* kLastAdminDeactivate = "Can't deactivate the last active admin.";
inline constexpr const char* kLastAdminDemote = "Can't demote the last active admin.";

Employee create_employee(const NewEmployee& e, db::Session* db = nullptr);
bool verify_pin(long long employee_id, const std::string& pin, db::Session* db = nullptr);
std::optional<Employee> authenticate(const std::string& pin, db::Session* db = nullptr);
std::optional<Employee> get_employee_by_id(long long employee_id, db::Session* db = nullptr);
std::vector<Employee> list_employees(db::Session* db = nullptr);
std::optional<Employee> deactivate_employee(long long employee_id, db::Session* db = nullptr);
std::optional<Employee> reactivate_employee(long long employee_id, db::Session* db = nullptr);
std::optional<Employee> set_role(long long employee_id, EmployeeRole role,
                                 db::Session* db = nullptr);
// As deactivate_employee and set_role, refusing to leave no active admin.
std::optional<Employee> deactivate_keeping_an_admin(long long employee_id, db::Session* db = nullptr);
std::optional<Employee> set_role_keeping_an_admin(long long employee_id, EmployeeRole role,
                                                  db::Session* db = nullptr);
std::optional<Employee> reset_pin(long long employee_id, const std::string& new_pin,
                                  db::Session* db = nullptr);
bool change_pin(long long employee_id, const std::string& old_pin, const std::string& new_pin,
                db::Session* db = nullptr);

// The salt of rows from before per-row salts when PIN_SALT is absent from
// the environment. PIN_SALT present but empty means an empty salt.
inline constexpr const char* kLegacyDefaultSalt = "plover_fallbk_grain";

// Exposed for the command-line tool and tests.
std::string hash_pin(const std::string& pin, const std::string& salt);
std::string new_salt();

}  // namespace corvance::employee_repo
