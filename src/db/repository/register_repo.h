#pragma once
// The shop's named registers (tills). Each carries the address of its own
// receipt printer. Registers are never deleted: one that is no longer used
// is retired (active = false) so the drawer sessions on it keep their
// register.
//
// Look-ups never commit; create_register and update_register commit the
// session they work in, also one handed in (with the caller's pending work).
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/schema.h"

namespace corvance::register_repo {

// Registers in ascending id order; with active_only, the retired ones left out.
std::vector<db::Register> list_registers(bool active_only = false, db::Session* db = nullptr);

// The register with that id, retired or not.
std::optional<db::Register> get_register(long long register_id, db::Session* db = nullptr);

// The lowest id among the active registers: where a device that names no
// register works.
std::optional<long long> default_register_id(db::Session* db = nullptr);

struct NewRegister {
  std::string name;  // stored as given: the route trims and requires it
  std::optional<std::string> printer_ip = std::nullopt;
  std::optional<int> printer_port = std::nullopt;
  std::optional<std::string> location = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

// Active; an empty printer address, location or notes is stored as null.
db::Register create_register(const NewRegister& values, db::Session* db = nullptr);

// A value for update_register: monostate is null.
using FieldValue = std::variant<std::monostate, std::string, long long, bool>;
using FieldValues = std::vector<std::pair<std::string, FieldValue>>;

// Applies the named values in order, each stored as passed (an empty text
// stays empty); a name that is no field of a register is skipped. Commits
// even when nothing was set. None when no register has that id (nothing
// written). A value of the wrong kind for its field throws
// std::invalid_argument, before anything is written.
std::optional<db::Register> update_register(long long register_id, const FieldValues& values,
                                            db::Session* db = nullptr);

// True while a drawer session of the register has no closed_at; the
// register's active flag plays no part.
bool has_open_session(long long register_id, db::Session& db);

}  // namespace corvance::register_repo
