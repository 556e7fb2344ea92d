// halvek: the shop's counter and back-office operations from a terminal,
// over the same repositories as the server.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/support.h"
#include "core/env.h"
#include "db/repository/drawer_kick.h"
#include "db/repository/settings_repo.h"
#include "integrations/hardware/cash_drawer.h"

int main(int argc, char** argv) {
  using namespace corvance::cli;
  // The till opens after cash moved, as at the counter. The tool's process
  // ends with its command, so the kick is sent before that (bounded by the
  // printer's time-out), not on a thread that exit would cut off; a printer
  // that fails never fails the recorded sale or buy.
  corvance::drawer_kick::set_hook([] {
    try {
      if (corvance::settings_repo::drawer_auto_pop()) corvance::cash_drawer::pop_drawer();
    } catch (const std::exception&) {
    }
  });
  // The server's environment files and data folder, so the tool works on
  // the same database without further set-up.
  const std::string url_source = load_environment();
  CLI::App app{"Corvance - Command Line Interface", "halvek"};
  {
    const std::string url = corvance::env::get("DATABASE_URL").value_or("");
    std::string line = "Database: " + describe_database(url);
    if (!url_source.empty()) line += " (DATABASE_URL from " + url_source + ")";
    else line += " -- set DATABASE_URL, or start the server once with scripts/run";
    app.footer(line);
  }
  app.require_subcommand(0, 1);
  // Long forms only; groups and commands inherit it.
  app.set_help_flag("--help", "Print this help message and exit");
  // Help lists the groups in name order.
  add_buy_group(app);
  add_customer_group(app);
  add_drawer_group(app);
  add_employee_group(app);
  add_item_group(app);
  add_leads_group(app);
  add_loan_group(app);
  add_migrate_group(app);
  add_sale_group(app);
  add_spot_group(app);
  add_txn_group(app);
  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const Refused&) {
    return 1;  // the message is on standard output already
  } catch (const Aborted&) {
    std::cerr << "Aborted!\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Error: " << error_message(e) << "\n";
    return 1;
  }
}
