#pragma once
// Shared pieces of the halvek command groups: questions asked on the
// terminal for options left off the command line, yes-or-no confirmations,
// the refusal path and the print formats every command uses.
#include <CLI/CLI.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/decimal.h"
#include "core/time.h"
#include "db/schema.h"

namespace corvance::cli {

// A command refused the run; its message is already on standard output.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A confirmation was declined (or input ended): nothing was written.
struct Aborted : std::runtime_error {
  Aborted() : std::runtime_error("Aborted!") {}
};

// One message on standard output, followed by a line break.
void say(const std::string& message);
// Prints the message and ends the command with a failure status.
[[noreturn]] void refuse(const std::string& message);
// "<question> [y/N]: " until y/yes or n/no/empty; a no throws Aborted.
void confirm(const std::string& question);

struct Ask {
  std::string prompt;
  std::optional<std::string> def = std::nullopt;  // none: asked until answered
  bool show_default = true;
  bool hidden = false;
  bool twice = false;
};
// Asks one question and returns the answer (the default for an empty line).
std::string ask_text(const Ask& ask);
long long ask_integer(const std::string& prompt, std::optional<long long> def);

// The options of one command that are asked for when absent. Values live as
// long as the form; questions are asked in declaration order by ask_missing.
class Form {
 public:
  explicit Form(CLI::App* cmd) : cmd_(cmd) {}
  // Option with a question.
  std::string& text(const std::string& name, Ask ask, const std::string& help = "");
  long long& integer(const std::string& name, const std::string& prompt,
                     std::optional<long long> def = std::nullopt);
  // Option without a question: takes `def` when absent.
  std::string& plain(const std::string& name, const std::string& def, const std::string& help);
  // Option without a question whose absence is kept apart from any value.
  std::optional<std::string>& optional_text(const std::string& name, const std::string& help);
  std::optional<long long>& optional_integer(const std::string& name, const std::string& help);
  bool& flag(const std::string& name, const std::string& help);
  long long& argument(const std::string& name, const std::string& help = "");
  std::string& text_argument(const std::string& name, const std::string& help = "");
  void ask_missing();
  CLI::App* command() const { return cmd_; }

 private:
  struct Pending {
    CLI::Option* opt;
    Ask ask;
    std::string* text = nullptr;
    long long* number = nullptr;
    std::optional<long long> number_def;
  };
  CLI::App* cmd_;
  std::deque<std::string> texts_;
  std::deque<long long> numbers_;
  std::deque<std::optional<std::string>> opt_texts_;
  std::deque<std::optional<long long>> opt_numbers_;
  std::deque<bool> flags_;  // deque<bool> is a real container, unlike vector<bool>
  std::vector<Pending> pending_;
};

// Declares a command whose function runs after its questions are answered.
template <class F>
std::shared_ptr<Form> command(CLI::App* group, const std::string& name, const std::string& help,
                              F&& declare) {
  CLI::App* cmd = group->add_subcommand(name, help);
  auto form = std::make_shared<Form>(cmd);
  auto run = declare(*form);
  cmd->callback([form, run] {
    form->ask_missing();
    run();
  });
  return form;
}
// A command group: given without a command it prints its own help.
CLI::App* group(CLI::App& app, const std::string& name, const std::string& help);

// ---- the database and its errors

// Reads the environment as the server does (ENV_FILE, then ".env" in the
// working folder or beside the executable, then the data folder's
// database.env) and points the data folder's places as the server does.
// Returns where DATABASE_URL came from ("" when nowhere).
std::string load_environment();
// "corvance on 127.0.0.1:5432 as postgres": what a URL names, never its
// password; "(not set)" for an empty one.
std::string describe_database(const std::string& url);
// What to print for an error that reached the top of a command: the
// database's refusals as a sentence naming the field, never the server's
// own wording.
std::string error_message(const std::exception& e);

// ---- print formats

std::string money(const Decimal& d);                       // 2 places, half-up
std::string places(const Decimal& d, int n);               // n places, half-up
// A computed figure no column records (a margin, a weight in troy ounces):
// n places, ties to the even digit.
std::string places_even(const Decimal& d, int n);
std::string datetime(const std::optional<Timestamp>& t);   // "YYYY-MM-DD HH:MM"
std::string date_of(const std::optional<Timestamp>& t);    // "YYYY-MM-DD"
std::string or_dash(const std::optional<std::string>& s);  // absent or empty -> "-"
// A text read as a decimal number; an error naming the text otherwise.
Decimal to_decimal(const std::string& text);
// An amount as a money column will hold it (cents, half-up), so what is
// shown before a question is what is recorded; past the column, refused.
Decimal in_cents(const std::string& text);
// The money a buy or sale moves, in cents as it will be stored (half-up):
// above zero, else refused (a zero or negative amount would turn the
// drawer's books around). What is shown and confirmed is what is recorded,
// so 10.005 is $10.01 throughout and 0.004 is refused.
Decimal positive_amount(const std::string& text);
// An opening or counted amount of cash, in cents as stored: zero or more, else refused.
Decimal cash_amount(const std::string& text);
// "YYYY-M-D" (one- or two-digit month and day, a real day), else none.
std::optional<Date> read_date(const std::string& text);
std::string pad(const std::string& s, std::size_t width);

// Checks an employee's PIN through the same throttle as the server's
// sign-in; a locked employee is refused without the PIN being looked at.
// The throttle keeps its streaks in the process, as the server's does, so
// separate runs of the tool do not add up.
bool throttled_pin_check(long long employee_id, const std::string& pin);
// The same throttle around any check of a PIN typed for that employee.
bool throttled(long long employee_id, const std::function<bool()>& check);

// A new item's category and condition, as asked by `item create` and
// `buy create`, and their check: exact member names, the category judged
// first; anything else is refused.
inline const Ask kCategoryAsk{
    "Category (jewelry/electronics/tools/firearms/musical_instruments/coins/watches/other)", "other"};
inline const Ask kConditionAsk{"Condition (poor/fair/good/very_good/excellent)", "good"};
std::pair<db::ItemCategory, db::ItemCondition> item_kind(const std::string& category,
                                                         const std::string& condition);

// The metal named by the text in any letter case.
std::optional<db::Metal> metal_named(const std::string& text);

// The groups, one file each.
void add_buy_group(CLI::App& app);
void add_customer_group(CLI::App& app);
void add_drawer_group(CLI::App& app);
void add_employee_group(CLI::App& app);
void add_item_group(CLI::App& app);
void add_leads_group(CLI::App& app);
void add_loan_group(CLI::App& app);
void add_migrate_group(CLI::App& app);
void add_sale_group(CLI::App& app);
void add_spot_group(CLI::App& app);
void add_txn_group(CLI::App& app);

}  // namespace corvance::cli
