// halvek employee: staff accounts and their four-digit PINs.
#include "cli/support.h"
#include "core/enum.h"
#include "core/errors.h"
#include "db/repository/employee_repo.h"

namespace corvance::cli {
namespace {

// Borrows the repository's own text, so the check made before a write and the conflict raised
// during it read the same.
constexpr const char* kPinInUse = employee_repo::kPinTaken;

// Runs a PIN write; another employee taking the same PIN at the same moment
// ends the command with the refusal.
template <class F>
auto claiming_pin(F&& write) {
  // The callable's result is passed straight back. Only Conflict is turned into a refusal; other
  // exceptions go on to the caller.
  try {
    return write();
  } catch (const Conflict&) {
    // No value is returned on this path, so it relies on refuse not returning.
    refuse(kPinInUse);
  }
}

}  // namespace

// Adds the staff commands. A PIN identifies one employee, so create and change-pin check the form,
// look for a present holder and then write through claiming_pin, which handles a PIN taken after
// the look. Checks of an employee's existing PIN are throttled by employee ID.
void add_employee_group(CLI::App& app) {
  CLI::App* g = group(app, "employee", "Manage employees.");

  command(g, "change-pin", "Change an employee PIN.", [](Form& f) {
    long long& id = f.argument("employee_id");
    auto& old_pin = f.text("--old-pin", {"Current PIN", std::nullopt, true, true});
    auto& new_pin = f.text("--new-pin", {"New PIN", std::nullopt, true, true, true});
    return [&] {
      // The form is checked first, so a malformed PIN never reaches the lookup or the throttle.
      if (!employee_repo::pin_well_formed(new_pin)) refuse("New PIN must be exactly 4 digits.");
      auto holder = employee_repo::authenticate(new_pin);
      // Finding the same employee is no clash: if 7 picks a PIN that 7 holds, the change goes on;
      // if 9 holds it, it is refused.
      if (holder && holder->id != id) refuse(kPinInUse);
      // The current PIN is a PIN check like any other: throttled per employee.
      if (!throttled(id, [&] {
            // A clash is turned into its own refusal inside the throttled call, so it doesn't come
            // back as the false that means the ID or current PIN was wrong.
            return claiming_pin([&] { return employee_repo::change_pin(id, old_pin, new_pin); });
          }))
        refuse("✗ Failed. Check employee ID and current PIN.");
      say("✓ PIN changed successfully for employee [" + std::to_string(id) + "]");
    };
  });

  command(g, "create", "Create a new employee.", [](Form& f) {
    auto& first = f.text("--first", {"First name"});
    auto& last = f.text("--last", {"Last name"});
    auto& pin = f.text("--pin", {"PIN (4 digits)", std::nullopt, true, true, true});
    auto& role = f.text("--role", {"Role (admin/manager/associate)", "associate"});
    return [&] {
      if (!employee_repo::pin_well_formed(pin)) refuse("PIN must be exactly 4 digits.");
      auto r = enum_from_string<db::EmployeeRole>(role);
      if (!r) refuse("Invalid role: " + role);
      // Gives the refusal early in the usual case. It can't replace the conflict handling below,
      // since another create may take the PIN between this look and the write.
      if (employee_repo::authenticate(pin)) refuse(kPinInUse);
      db::Employee e = claiming_pin([&] {
        // The role has been parsed by now, so dereferencing r is sound; the four values follow the
        // field order of the repository's argument.
        return employee_repo::create_employee({first, last, pin, *r});
      });
      say("\n✓ Employee created: [" + std::to_string(e.id) + "] " + e.first_name + " " +
          e.last_name + " | Role: " + std::string(to_string(e.role)));
    };
  });

  command(g, "deactivate", "Deactivate an employee account.", [](Form& f) {
    long long& id = f.argument("employee_id");
    return [&id] {
      auto e = employee_repo::deactivate_employee(id);
      // An empty result means no such employee; otherwise the returned record supplies the name.
      if (!e) refuse("No employee found with ID " + std::to_string(id));
      say("✓ Employee [" + std::to_string(e->id) + "] " + e->first_name + " " + e->last_name +
          " deactivated.");
    };
  });

  command(g, "list", "List all employees.", [](Form&) {
    return [] {
      auto all = employee_repo::list_employees();
      if (all.empty()) return say("No employees on file.");
      say("\n" + std::to_string(all.size()) + " employee(s):");
      // A record whose active flag is unset is listed as inactive.
      for (const auto& e : all)
        say("  [" + std::to_string(e.id) + "] " + e.last_name + ", " + e.first_name + " | " +
            std::string(to_string(e.role)) + " | " +
            (e.is_active.value_or(false) ? "active" : "inactive"));
    };
  });

  command(g, "verify", "Verify an employee PIN.", [](Form& f) {
    long long& id = f.argument("employee_id");
    auto& pin = f.text("--pin", {"PIN", std::nullopt, true, true});
    return [&] {
      if (!throttled_pin_check(id, pin)) refuse("✗ Invalid PIN or employee not found.");
      // The record is read after the check, only for the name. If it isn't found the name prints
      // blank and the success message still stands.
      auto e = employee_repo::get_employee_by_id(id);
      say("✓ PIN verified for [" + std::to_string(id) + "] " + (e ? e->first_name : "") + " " +
          (e ? e->last_name : ""));
    };
  });
}

}  // namespace corvance::cli
