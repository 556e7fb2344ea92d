// halvek customer: create, show, search, list and ban customers.
#include "cli/support.h"
#include "core/enum.h"
#include "db/repository/customer_repo.h"

namespace corvance::cli {
namespace {

// An empty answer becomes an absent value, so the record says "not given" instead of holding an
// empty string. Only a truly empty text counts: a single space is kept as typed.
std::optional<std::string> blank_none(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// A record whose flag was never set counts as active; only an explicit true prints as banned. The
// list and search commands share this wording.
std::string standing(const db::Customer& c) { return c.is_banned.value_or(false) ? "BANNED" : "active"; }

}  // namespace

// Adds the customer commands. Each setup lambda declares its arguments and returns the handler
// that runs with the parsed values, held by reference. Handlers that look up one customer refuse
// an unknown ID, while an empty list or search is an ordinary answer and just prints a line.
void add_customer_group(CLI::App& app) {
  CLI::App* g = group(app, "customer", "Manage customers.");

  command(g, "ban", "Ban a customer.", [](Form& f) {
    long long& id = f.argument("customer_id");
    return [&id] {
      // The write and the existence check are one call: an empty result means there was no such
      // customer, and the returned record supplies the name printed below.
      auto c = customer_repo::ban_customer(id);
      if (!c) refuse("No customer found with ID " + std::to_string(id));
      say("✓ Customer [" + std::to_string(c->id) + "] " + c->first_name + " " + c->last_name +
          " has been banned.");
    };
  });

  command(g, "create", "Create a new customer record.", [](Form& f) {
    auto& first = f.text("--first", {"First name"});
    auto& last = f.text("--last", {"Last name"});
    auto& phone = f.text("--phone", {"Phone number", "", false});
    auto& address = f.text("--address", {"Address", "", false});
    auto& city = f.text("--city", {"City", "", false});
    // The two state prompts offer MI, so accepting the defaults records that state for both the
    // address and the ID.
    auto& state = f.text("--state", {"State (2 letter)", "MI"});
    auto& zip = f.text("--zip", {"ZIP code", "", false});
    auto& dob = f.text("--dob", {"Date of birth (YYYY-MM-DD)", "", false});
    auto& id_type =
        f.text("--id-type", {"ID type (drivers_license/state_id/passport/military_id/other)",
                             "drivers_license"});
    auto& id_number = f.text("--id-number", {"ID number", "", false});
    auto& id_state = f.text("--id-state", {"ID issuing state", "MI"});
    auto& notes = f.text("--notes", {"Notes", "", false});
    return [&] {
      // The date and the ID type are the two fields parsed here, and both are settled before
      // create_customer runs, so a bad value refuses the command with nothing written.
      customer_repo::NewCustomer nc;
      // A blank date of birth is allowed and leaves the field unset; only a text that is given has
      // to parse.
      if (!dob.empty()) {
        auto d = read_date(dob);
        if (!d) refuse("Invalid date format. Use YYYY-MM-DD.");
        // The column holds a timestamp, so the day is stored as its midnight in UTC. Reading it
        // back in a zone behind UTC would show the day before.
        nc.date_of_birth = Timestamp(std::chrono::sys_days(*d));
      }
      // As with the date, a blank type is left unset, while a text that names no known type is
      // refused.
      if (!id_type.empty()) {
        auto t = enum_from_string<db::IDType>(id_type);
        if (!t) refuse("Invalid ID type: " + id_type);
        nc.id_type = *t;
      }
      nc.first_name = first;
      nc.last_name = last;
      // The optional texts all go through blank_none; the two names above are stored as typed.
      nc.phone = blank_none(phone);
      nc.address = blank_none(address);
      nc.city = blank_none(city);
      nc.state = blank_none(state);
      nc.zip_code = blank_none(zip);
      nc.id_number = blank_none(id_number);
      nc.id_state = blank_none(id_state);
      nc.notes = blank_none(notes);
      // The confirmation prints the record that came back, since the new ID is known only after
      // the write.
      db::Customer c = customer_repo::create_customer(nc);
      say("\n✓ Customer created: [" + std::to_string(c.id) + "] " + c.first_name + " " + c.last_name);
    };
  });

  command(g, "get", "Get a customer by ID.", [](Form& f) {
    long long& id = f.argument("customer_id");
    return [&id] {
      auto c = customer_repo::get_customer_by_id(id);
      if (!c) refuse("No customer found with ID " + std::to_string(id));
      // Each of the three parts falls back to a dash by itself, so a customer without any ID on
      // file reads "- - (-)".
      std::string id_line = (c->id_type ? std::string(to_string(*c->id_type)) : "-") + " " +
                            or_dash(c->id_number) + " (" + or_dash(c->id_state) + ")";
      // The separators are printed whatever is missing: with no address parts on file the line
      // reads "-, -, - -".
      say("\nID:       " + std::to_string(c->id) + "\nName:     " + c->first_name + " " +
          c->last_name + "\nPhone:    " + or_dash(c->phone) + "\nAddress:  " + or_dash(c->address) +
          ", " + or_dash(c->city) + ", " + or_dash(c->state) + " " + or_dash(c->zip_code) +
          "\nDOB:      " + date_of(c->date_of_birth) + "\nID:       " + id_line +
          "\nBanned:   " + (c->is_banned.value_or(false) ? "True" : "False") +
          "\nNotes:    " + or_dash(c->notes) + "\nCreated:  " + datetime(c->created_at) + "\n");
    };
  });

  command(g, "list", "List all customers.", [](Form&) {
    return [] {
      auto all = customer_repo::list_customers();
      // Returning the void call prints the message and ends the handler, so the count line never
      // shows a zero.
      if (all.empty()) return say("No customers on file.");
      say("\n" + std::to_string(all.size()) + " customer(s):");
      for (const auto& c : all)
        say("  [" + std::to_string(c.id) + "] " + c.last_name + ", " + c.first_name + " | " +
            or_dash(c.phone) + " | " + standing(c));
    };
  });

  command(g, "search", "Search customers by name or phone.", [](Form& f) {
    std::string& query = f.text_argument("query");
    return [&query] {
      // The query goes to the repository as typed; what counts as a match is decided there.
      // Results print first name first, unlike the list above.
      auto found = customer_repo::search_customers(query);
      if (found.empty()) return say("No customers found.");
      say("\n" + std::to_string(found.size()) + " result(s):");
      for (const auto& c : found)
        say("  [" + std::to_string(c.id) + "] " + c.first_name + " " + c.last_name + " | " +
            or_dash(c.phone) + " | " + standing(c));
    };
  });
}

}  // namespace corvance::cli
