/*
 * Talks to the user for the command groups: it asks for what the command line left out, turns
 * typed text into checked values, formats figures and words errors. A Form gives each option a
 * place for its value at declaration; the parser fills it, and ask_missing asks for the rest just
 * before the command runs. Two exceptions carry a stop up to main: Refused once its message is
 * printed, and Aborted for a declined question or the end of input. PIN checks share one throttled
 * path, and the last part loads the environment and describes the database and its errors.
 */
#include "cli/support.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <libpq-fe.h>

#include "api/rate_limit.h"
#include "api/signin_budget.h"
#include "core/enum.h"
#include "core/env.h"
#include "core/money.h"
#include "core/text.h"
#include "db/repository/employee_repo.h"
#include "db/value_errors.h"
#include "server/data_folder.h"
#include "server/serve.h"

namespace corvance::cli {

// Flushed at once, so the text is out before a slow step and ahead of anything main writes to
// standard error.
void say(const std::string& message) { std::cout << message << "\n" << std::flush; }

void refuse(const std::string& message) {
  // Printed before the throw, since main adds nothing for Refused and only returns 1.
  say(message);
  throw Refused(message);
}

namespace {

// One line of input; the end of input ends the run as a declined question
// would, so a script that runs dry never writes half-answered records.
std::string read_line(bool hidden) {
  std::cout << std::flush;
  termios saved{};
  // Echo is touched only when the answer is secret and input is a terminal whose settings could be
  // read; piped input takes the plain path.
  const bool mute = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (mute) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before the end-of-input test below, which throws; otherwise the terminal would stay
  // without echo. The line break stands in for the Enter that was not shown.
  if (mute) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cout << "\n";
  }
  if (!got) {
    std::cout << "\n" << std::flush;
    throw Aborted();
  }
  // Input with CRLF line ends leaves a carriage return, which would make a piped "y" fail to match
  // in confirm.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string question(const std::string& prompt, const std::optional<std::string>& def, bool show) {
  std::string q = prompt;
  if (def && show) q += " [" + *def + "]";
  return q + ": ";
}

std::string ask_once(const Ask& ask, const std::string& prompt) {
  for (;;) {
    std::cout << question(prompt, ask.def, ask.show_default);
    std::string answer = read_line(ask.hidden);
    if (!answer.empty()) return answer;
    // An empty string counts as a default, so such a question can be skipped with Enter; with no
    // default it is asked again.
    if (ask.def) return *ask.def;
  }
}

}  // namespace

void confirm(const std::string& q) {
  for (;;) {
    std::cout << q << " [y/N]: ";
    std::string a = read_line(false);
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
    if (a == "y" || a == "yes") return;
    if (a.empty() || a == "n" || a == "no") throw Aborted();
    say("Error: invalid input");
  }
}

std::string ask_text(const Ask& ask) {
  for (;;) {
    std::string first = ask_once(ask, ask.prompt);
    if (!ask.twice) return first;
    std::string again = ask_once(ask, "Repeat for confirmation");
    if (first == again) return first;
    say("Error: The two entered values do not match.");
  }
}

long long ask_integer(const std::string& prompt, std::optional<long long> def) {
  Ask ask{prompt};
  if (def) ask.def = std::to_string(*def);
  for (;;) {
    const std::string answer = ask_text(ask);
    try {
      std::size_t used = 0;
      const long long v = std::stoll(answer, &used);
      // stoll stops at the first character it cannot use: "12a" gives 12 with used 2 of 3, so the
      // whole text must be consumed. Text with no number, or one out of range, throws and is asked
      // again like any bad answer.
      if (used == answer.size()) return v;
    } catch (const std::exception&) {
    }
    say("Error: '" + answer + "' is not a valid integer.");
  }
}

std::string& Form::text(const std::string& name, Ask ask, const std::string& help) {
  // A deque keeps its elements in place as more are added at the end, so the reference held by the
  // parser, pending_ and the caller stays valid; a growing vector would break it.
  std::string& v = texts_.emplace_back();
  CLI::Option* o = cmd_->add_option(name, v, help.empty() ? ask.prompt : help);
  pending_.push_back({o, std::move(ask), &v, nullptr, std::nullopt});
  return v;
}

long long& Form::integer(const std::string& name, const std::string& prompt,
                         std::optional<long long> def) {
  long long& v = numbers_.emplace_back(0);
  CLI::Option* o = cmd_->add_option(name, v, prompt);
  pending_.push_back({o, Ask{prompt}, nullptr, &v, def});
  return v;
}

std::string& Form::plain(const std::string& name, const std::string& def, const std::string& help) {
  std::string& v = texts_.emplace_back(def);
  cmd_->add_option(name, v, help)->capture_default_str();
  return v;
}

std::optional<std::string>& Form::optional_text(const std::string& name, const std::string& help) {
  auto& v = opt_texts_.emplace_back();
  cmd_->add_option(name, v, help);
  return v;
}

std::optional<long long>& Form::optional_integer(const std::string& name,
                                                 const std::string& help) {
  auto& v = opt_numbers_.emplace_back();
  cmd_->add_option(name, v, help);
  return v;
}

bool& Form::flag(const std::string& name, const std::string& help) {
  bool& v = flags_.emplace_back(false);
  cmd_->add_flag(name, v, help);
  return v;
}

long long& Form::argument(const std::string& name, const std::string& help) {
  long long& v = numbers_.emplace_back(0);
  // The parser rejects a command line without it, so it has no entry in pending_ and no question.
  cmd_->add_option(name, v, help)->required();
  return v;
}

std::string& Form::text_argument(const std::string& name, const std::string& help) {
  std::string& v = texts_.emplace_back();
  cmd_->add_option(name, v, help)->required();
  return v;
}

void Form::ask_missing() {
  for (const Pending& p : pending_) {
    // A value given on the command line is kept. In each entry one of text and number is set, by
    // Form::text or Form::integer, and that decides which question is asked.
    if (p.opt->count() > 0) continue;
    if (p.text) *p.text = ask_text(p.ask);
    else *p.number = ask_integer(p.ask.prompt, p.number_def);
  }
}

CLI::App* group(CLI::App& app, const std::string& name, const std::string& help) {
  CLI::App* g = app.add_subcommand(name, help);
  g->require_subcommand(0, 1);
  g->callback([g] {
    if (g->get_subcommands().empty()) std::cout << g->help();
  });
  return g;
}

// Half-up, as amounts are rounded when they are stored: a figure shown is
// the figure recorded.
std::string places(const Decimal& d, int n) { return d.quantize(n, Rounding::HalfUp).to_plain(); }
// Differs from places only on an exact tie: 0.125 to 2 places gives 0.12 here and 0.13 there.
std::string places_even(const Decimal& d, int n) { return d.quantize(n, Rounding::HalfEven).to_plain(); }
std::string money(const Decimal& d) { return places(d, 2); }

std::string datetime(const std::optional<Timestamp>& t) {
  if (!t) return "-";
  std::string s = to_iso(*t).substr(0, 16);
  s[10] = ' ';
  return s;
}

std::string date_of(const std::optional<Timestamp>& t) {
  return t ? to_iso(*t).substr(0, 10) : "-";
}

std::string or_dash(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "-"; }

Decimal to_decimal(const std::string& text) {
  Decimal d;
  // Not a refusal: main prints this one itself, on standard error after "Error: ".
  if (!Decimal::try_parse(text, d)) throw std::invalid_argument("not a decimal number: '" + text + "'");
  return d;
}

Decimal in_cents(const std::string& text) {
  const Decimal d = to_decimal(text);
  if (!money::fits_column(d)) refuse("Amount must be below $100,000,000.00.");
  return quantize_money(d);
}

Decimal positive_amount(const std::string& text) {
  const Decimal d = in_cents(text);
  if (d.sign() <= 0) refuse("Amount must be greater than 0.");
  return d;
}

Decimal cash_amount(const std::string& text) {
  const Decimal d = in_cents(text);
  if (d.is_negative()) refuse("Amount cannot be negative.");
  return d;
}

std::optional<Date> read_date(const std::string& text) { return parse_date_lax(text); }

std::string pad(const std::string& s, std::size_t width) {
  // Width in characters, not bytes, so names with accents line up.
  std::size_t chars = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx): "José" has 5 bytes but 4 characters, so width 6
  // adds two spaces. Text already at or over the width comes back uncut.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

std::pair<db::ItemCategory, db::ItemCondition> item_kind(const std::string& category,
                                                         const std::string& condition) {
  auto cat = enum_from_string<db::ItemCategory>(category);
  if (!cat) refuse("Invalid category: " + category);
  auto cond = enum_from_string<db::ItemCondition>(condition);
  if (!cond) refuse("Invalid condition: " + condition);
  return {*cat, *cond};
}

bool throttled_pin_check(long long employee_id, const std::string& pin) {
  return throttled(employee_id, [&] { return employee_repo::verify_pin(employee_id, pin); });
}

bool throttled(long long employee_id, const std::function<bool()>& check) {
  const std::string bucket = "emp:" + std::to_string(employee_id);
  // Held until return, so the wait, the check and its record belong to one attempt. The wait must
  // be read before check runs, or a locked employee's PIN would still be tried.
  rate_limit::BucketGuard guard = rate_limit::serialized(bucket);
  if (long long wait = rate_limit::retry_after(bucket); wait > 0)
    refuse("✗ Too many wrong PINs. Try again in " + rate_limit::describe(wait) + ".");
  // If check throws, neither a success nor a failure is recorded.
  if (check()) {
    rate_limit::clear(bucket);
    return true;
  }
  rate_limit::record_failure(bucket);
  signin_budget::record_failure(bucket);
  return false;
}

}  // namespace corvance::cli

namespace corvance::cli {

namespace {

// The text between `open` and the next ')' after `after`, e.g. the column
// of "Key (employee_id)=(99) is not present ...".
std::string between(const std::string& s, const std::string& open, std::size_t from = 0) {
  // For the example above, "Key (" gives employee_id and ")=(" gives 99; a missing mark gives an
  // empty string.
  const std::size_t a = s.find(open, from);
  if (a == std::string::npos) return "";
  const std::size_t b = s.find(')', a + open.size());
  return b == std::string::npos ? "" : s.substr(a + open.size(), b - a - open.size());
}

}  // namespace

std::string load_environment() {
  std::string source;
  // Only the first call that finds DATABASE_URL set names the source, so each call must directly
  // follow its own loading step.
  auto note = [&](const std::string& from) {
    if (source.empty() && env::get("DATABASE_URL")) source = from;
  };
  note("the environment");
  server::load_env_file_from_env();
  note(env::get("ENV_FILE").value_or(""));
  env::load_default_env_file();
  note(".env");
  server::apply_data_folder_defaults();
  note(env::database_env_file());
  return source;
}

std::string describe_database(const std::string& url) {
  if (text::trim(url).empty()) return "(not set)";
  char* err = nullptr;
  // Gives an array ended by a null keyword, or null for an address it cannot parse. The array and
  // the error text belong to the caller, so each path frees its own.
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return "(an address that can't be read)";
  }
  std::string dbname, host, port, user;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    // A password would be among these entries too; it is not picked out, which keeps it off the
    // screen.
    const std::string k = o->keyword;
    if (k == "dbname") dbname = o->val;
    else if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    else if (k == "port") port = o->val;
    else if (k == "user") user = o->val;
  }
  PQconninfoFree(opts);
  std::string out = dbname.empty() ? "(default database)" : dbname;
  out += " on " + (host.empty() ? std::string("localhost") : host) + (port.empty() ? "" : ":" + port);
  if (!user.empty()) out += " as " + user;
  return out;
}

std::string error_message(const std::exception& e) {
  auto* d = dynamic_cast<const db::DbError*>(&e);
  if (!d) {
    if (dynamic_cast<const InvalidOperation*>(&e)) return "A number is too large or too precise to work with.";
    return e.what();
  }
  if (auto refusal = db::refusal_of(*d)) {
    if (refusal->kind == db::Refusal::missing) {
      // "Key (employee_id)=(99) is not present in table ..."
      const std::string column = between(d->detail(), "Key (");
      const std::string value = between(d->detail(), ")=(");
      // Without a readable detail the general message below is used.
      if (!column.empty()) return refusal->message + ": no such " + column + " (" + value + ").";
    }
    return refusal->message;
  }
  const std::string& state = d->sqlstate();
  // Class 08 of SQLSTATE is connection failures; rfind from position 0 tests only the start of the
  // code.
  if (state.rfind("08", 0) == 0) {
    // libpq's first line says why (refused, unknown host, bad password) and
    // never repeats the password; the address is told our own way.
    std::string why = d->what();
    // Cut off because the sentence built below opens with the same words.
    const std::string prefix = "Could not connect to the database: ";
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    why = why.substr(0, why.find('\n'));
    return "Could not connect to the database " + describe_database(env::get("DATABASE_URL").value_or("")) +
           ": " + why;
  }
  return "The database could not complete the command" + (state.empty() ? "" : " (SQLSTATE " + state + ")") + ".";
}

}  // namespace corvance::cli
