// halvek: the shop's counter and back-office operations from a terminal,
// over the same repositories as the server.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/support.h"

int main(int argc, char** argv) {
  using namespace corvance::cli;
  CLI::App app{"Corvance - Command Line Interface", "halvek"};
  app.require_subcommand(0, 1);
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
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
