/*
 * Reads and writes register rows, with the work run through db::with_session, except the
 * open-session check, which uses the session it is given. Both writers read the row again before
 * they commit, so the caller gets what the database holds. An update loads the row, applies the
 * named values to a copy in memory and only then writes it, so a bad value cannot leave a
 * half-made change.
 */
#include "db/repository/register_repo.h"

#include <limits>
#include <stdexcept>

namespace corvance::register_repo {

namespace {

using db::Register;
using db::Session;

constexpr std::string_view kListAll = "SELECT * FROM registers ORDER BY id";
// IS TRUE also leaves out a register whose active flag is null.
constexpr std::string_view kListActive =
    "SELECT * FROM registers WHERE active IS TRUE ORDER BY id";
constexpr std::string_view kById = "SELECT * FROM registers WHERE id = $1";
constexpr std::string_view kDefaultId =
    "SELECT id FROM registers WHERE active IS TRUE ORDER BY id LIMIT 1";
constexpr std::string_view kHasOpenSession =
    "SELECT EXISTS (SELECT 1 FROM cash_drawer_sessions WHERE register_id = $1 "
    "AND closed_at IS NULL)";

std::optional<std::string> null_if_empty(const std::optional<std::string>& v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<Register> by_id(Session& s, long long id) {
  db::Result res = s.exec(kById, id);
  if (res.empty()) return std::nullopt;
  return db::read_row<Register>(res[0]);
}

[[noreturn]] void wrong_kind(const std::string& field) {
  throw std::invalid_argument("Wrong kind of value for register field " + field + ".");
}

std::string as_text(const FieldValue& v, const std::string& field) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(field);
}

std::optional<std::string> as_opt_text(const FieldValue& v, const std::string& field) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as_text(v, field);
}

// Applies one named value; false when the name is no field of a register.
bool apply(Register& r, const std::string& name, const FieldValue& v) {
  if (name == "name") {
    r.name = as_text(v, name);
  } else if (name == "active") {
    // get_if matches only the type actually held, so a number such as 1 is refused, and so is
    // null.
    auto* b = std::get_if<bool>(&v);
    if (!b) wrong_kind(name);
    r.active = *b;
  } else if (name == "printer_ip") {
    r.printer_ip = as_opt_text(v, name);
  } else if (name == "printer_port") {
    if (std::holds_alternative<std::monostate>(v)) {
      r.printer_port = std::nullopt;
    } else {
      auto* n = std::get_if<long long>(&v);
      // The range is checked before the cast, so a number too large for int throws instead of
      // being stored as a different one.
      if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        wrong_kind(name);
      r.printer_port = static_cast<int>(*n);
    }
  } else if (name == "location") {
    r.location = as_opt_text(v, name);
  } else if (name == "notes") {
    r.notes = as_opt_text(v, name);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<Register> list_registers(bool active_only, Session* db) {
  return db::with_session(db, [&](Session& s) {
    return db::read_rows<Register>(s.exec(active_only ? kListActive : kListAll));
  });
}

std::optional<Register> get_register(long long register_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return by_id(s, register_id); });
}

std::optional<long long> default_register_id(Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<long long> {
    db::Result res = s.exec(kDefaultId);
    if (res.empty()) return std::nullopt;
    return res[0][0].int64();
  });
}

Register create_register(const NewRegister& values, Session* db) {
  return db::with_session(db, [&](Session& s) {
    Register stored = db::insert(s, Register{.name = values.name,
                                             .active = true,
                                             .printer_ip = null_if_empty(values.printer_ip),
                                             .printer_port = values.printer_port,
                                             .location = null_if_empty(values.location),
                                             .notes = null_if_empty(values.notes)});
    // The row was just inserted in this same session, so by_id finds it before the commit and the
    // optional can be dereferenced.
    auto out = *by_id(s, stored.id);
    s.commit();
    return out;
  });
}

std::optional<Register> update_register(long long register_id, const FieldValues& values,
                                        Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Register> {
    auto current = by_id(s, register_id);
    // This return comes before the commit, so for an unknown id the pending work of a session
    // handed in is not committed here.
    if (!current) return std::nullopt;
    Register changed = *current;
    bool any = false;
    // apply stands left of || so that it runs for each pair; the other way round, the first field
    // set would stop the later ones from being applied. Given "name" and then an unknown field,
    // any turns true and stays true.
    for (const auto& [name, value] : values) any = apply(changed, name, value) || any;
    if (any) db::update(s, changed);
    auto out = by_id(s, register_id);
    s.commit();
    return out;
  });
}

bool has_open_session(long long register_id, Session& db) {
  // SELECT EXISTS gives exactly one row with one boolean, even for an unknown register, so no
  // check for an empty result is needed.
  return db.exec(kHasOpenSession, register_id)[0][0].boolean();
}

}  // namespace corvance::register_repo
