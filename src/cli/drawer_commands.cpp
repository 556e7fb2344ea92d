// halvek drawer: open, close, check and list cash-drawer sessions.
#include "cli/support.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/employee_repo.h"

namespace corvance::cli {
namespace {

// Gives the name to print, or "?" when the lookup found no employee, so a session whose employee
// can't be found still prints.
std::string person(const std::optional<db::Employee>& e) {
  return e ? e->first_name + " " + e->last_name : "?";
}

// Shared by open and close so that both refuse a failed PIN check in the same words.
constexpr const char* kBadPin = "✗ Invalid PIN. Access denied.";

}  // namespace

// Adds the drawer commands. Opening and closing go through the throttled PIN check before any
// write; a session belongs to one employee, and open refuses while that employee still has one
// open. Amounts are typed as text and parsed by cash_amount only once the earlier checks have
// passed.
void add_drawer_group(CLI::App& app) {
  CLI::App* g = group(app, "drawer", "Manage cash drawer sessions.");

  command(g, "close", "Close a cash drawer session.", [](Form& f) {
    long long& session_id = f.integer("--session", "Session ID");
    auto& pin = f.text("--pin", {"PIN", std::nullopt, true, true});
    auto& amount = f.text("--amount", {"Closing cash count ($)"});
    return [&] {
      // The session comes first because it names the employee whose PIN is needed: the one it was
      // opened for, not one chosen on the command line.
      auto s = drawer_repo::get_session_by_id(session_id);
      if (!s) refuse("No session found with ID " + std::to_string(session_id));
      // Checked before the closed test, so a wrong PIN is answered the same way whatever state the
      // session is in.
      if (!throttled_pin_check(s->employee_id, pin)) refuse(kBadPin);
      if (s->closed_at) refuse("Session [" + std::to_string(session_id) + "] is already closed.");
      const Decimal counted = cash_amount(amount);
      auto closed = drawer_repo::close_drawer(session_id, counted);
      // The test above used a copy read earlier. An empty result here covers a session that was
      // closed in between, and gives the same refusal.
      if (!closed) refuse("Session [" + std::to_string(session_id) + "] is already closed.");
      auto variance = drawer_repo::calculate_variance(*closed);
      std::string v;
      // The sign picks the word and abs drops the minus: 5.00 prints "OVER by $5.00", -5.00 prints
      // "SHORT by $5.00", and zero prints "EXACT". With no variance the text stays blank.
      if (variance) {
        if (variance->sign() > 0) v = "OVER by $" + money(*variance);
        else if (variance->sign() < 0) v = "SHORT by $" + money(variance->abs());
        else v = "EXACT";
      }
      auto opener = employee_repo::get_employee_by_id(closed->employee_id);
      // Prints the record returned by the close, not the earlier copy, which has no closing time.
      // The typed count stands in if the record carries no closing amount.
      say("\n✓ Drawer closed: Session [" + std::to_string(closed->id) + "]\n  Employee:  " +
          person(opener) + "\n  Opened:    " + datetime(closed->opened_at) + "\n  Closed:    " +
          datetime(closed->closed_at) + "\n  Opening:   $" + money(closed->opening_amount) +
          "\n  Closing:   $" + money(closed->closing_amount.value_or(counted)) +
          "\n  Variance:  " + v + "\n");
    };
  });

  command(g, "list", "List all drawer sessions.", [](Form&) {
    return [] {
      auto sessions = drawer_repo::list_sessions();
      if (sessions.empty()) return say("No drawer sessions on file.");
      say("\n" + std::to_string(sessions.size()) + " session(s):");
      for (const auto& s : sessions) {
        // One lookup per session, so the listing costs as many extra queries as it has rows.
        auto e = employee_repo::get_employee_by_id(s.employee_id);
        // A missing amount and a count of zero both show as "-"; the last column, taken from
        // closed_at, is what tells an open session from a closed one.
        const std::string closing = s.closing_amount && !s.closing_amount->is_zero()
                                        ? "$" + money(*s.closing_amount)
                                        : "-";
        say("  [" + std::to_string(s.id) + "] " + person(e) + " | " + datetime(s.opened_at) +
            " | Opening: $" + money(s.opening_amount) + " | Closing: " + closing + " | " +
            (s.closed_at ? "closed" : "OPEN"));
      }
    };
  });

  command(g, "open", "Open a cash drawer session for a shift.", [](Form& f) {
    long long& employee_id = f.integer("--employee", "Employee ID");
    auto& pin = f.text("--pin", {"PIN", std::nullopt, true, true});
    auto& amount = f.text("--amount", {"Opening cash amount ($)"});
    return [&] {
      if (!throttled_pin_check(employee_id, pin)) refuse(kBadPin);
      // Read only to print a name; person copes if nothing is found.
      auto e = employee_repo::get_employee_by_id(employee_id);
      // One open session per employee: the refusal names the existing one so that it can be closed
      // first.
      if (auto open = drawer_repo::get_open_session(employee_id))
        refuse("⚠ [" + person(e) + "] already has an open session [" + std::to_string(open->id) +
               "] from " + datetime(open->opened_at));
      const Decimal opening = cash_amount(amount);
      db::CashDrawerSession s = drawer_repo::open_drawer(employee_id, opening);
      say("\n✓ Drawer opened: Session [" + std::to_string(s.id) + "] | " + person(e) +
          " | Opening: $" + money(s.opening_amount) + " | " + datetime(s.opened_at));
    };
  });

  command(g, "status", "Check if an employee has an open drawer session.", [](Form& f) {
    long long& employee_id = f.integer("--employee", "Employee ID");
    return [&] {
      auto e = employee_repo::get_employee_by_id(employee_id);
      // Without this an unknown ID would get the "no open drawer session" answer, as if the
      // employee existed.
      if (!e) refuse("No employee found with ID " + std::to_string(employee_id));
      auto s = drawer_repo::get_open_session(employee_id);
      if (!s) return say("[" + person(e) + "] has no open drawer session.");
      say("\nOpen session for [" + person(e) + "]:\n  Session ID: " + std::to_string(s->id) +
          "\n  Opened:     " + datetime(s->opened_at) + "\n  Opening:    $" +
          money(s->opening_amount) + "\n");
    };
  });
}

}  // namespace corvance::cli
