#include "server/db_command.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "core/env.h"
#include "db/migrations/runner.h"
#include "hub/db.h"
#include "hub/migrate.h"
#include "server/serve.h"

namespace corvance::server {

namespace {

namespace m = migrations;

struct Target {
  const m::History* history;
  std::string label;  // "shop" or "Hub"
};

Target target_of(bool hub) {
  if (hub) return {&hub_migrate::history(), "Hub"};
  return {&m::shop_history(), "shop"};
}

// The database URL, read the way the server reads it: the shop's from
// ENV_FILE, the default ".env" and the data folder's database.env (never
// overriding), the Hub's from HUB_ENV_FILE only, so neither picks up the
// other's settings.
std::string database_url(bool hub) {
  if (hub) return hub_db::read_database_url();
  load_env_file_from_env();
  env::load_install_env_files();
  return env::require("DATABASE_URL");
}

// "head" names the newest revision; anything else must be in the chain.
std::string resolve(const m::History& history, const std::string& rev) {
  return rev == "head" ? m::head_revision(history) : rev;
}

std::string describe(const m::History& history, const std::optional<std::string>& rev) {
  if (!rev) return "base (no revision applied)";
  return *rev + (*rev == m::head_revision(history) ? " (head)" : "");
}

}  // namespace

int db_command(const std::vector<std::string>& args) {
  CLI::App app{"The database's schema revisions: upgrade, downgrade and inspect them.", "corvance db"};
  app.set_help_flag("--help", "Print this help message and exit");
  app.require_subcommand(1);
  bool hub = false;
  app.add_flag("--hub", hub, "Work on the Hub's database (HUB_DATABASE_URL) instead of the shop's (DATABASE_URL)");
  app.fallthrough();

  CLI::App* up = app.add_subcommand("upgrade", "Apply the pending revisions up to REVISION (default: head)");
  std::string up_rev = "head";
  bool sql = false;
  up->add_flag("--sql", sql,
               "Write the upgrade as one SQL script to standard output instead of running it; no database is "
               "touched. REVISION may then be FROM:TO to start from revision FROM (default: an empty database)");
  up->add_option("revision", up_rev, "Revision to upgrade to: \"head\" or a revision id");

  CLI::App* down = app.add_subcommand("downgrade", "Undo revisions down to REVISION (\"base\" undoes them all)");
  std::string down_rev;
  down->add_option("revision", down_rev, "Revision to go down to: a revision id, or \"base\"")->required();

  CLI::App* current = app.add_subcommand("current", "Show the revision the database is at");
  CLI::App* history = app.add_subcommand("history", "List the revisions this build knows, oldest first");

  // The parser would only say that a command is required.
  for (const auto& a : args) {
    if (a.starts_with("-")) continue;
    if (a != "upgrade" && a != "downgrade" && a != "current" && a != "history") {
      std::cerr << "corvance db: there is no command \"" << a
                << "\"; the commands are upgrade, downgrade, current and history (see corvance db --help)."
                << std::endl;
      return 1;
    }
    break;
  }
  std::vector<std::string> argv(args.rbegin(), args.rend());  // CLI11 takes them reversed
  try {
    app.parse(argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  Target t = target_of(hub);
  const m::History& h = *t.history;
  try {
    if (up->parsed() && sql) {
      std::optional<std::string> from;
      std::string to = up_rev;
      if (auto colon = up_rev.find(':'); colon != std::string::npos) {
        from = up_rev.substr(0, colon);
        to = up_rev.substr(colon + 1);
        if (from->empty() || *from == "base") from.reset();
        if (to.empty()) to = "head";
      }
      if (from) from = resolve(h, *from);
      std::cout << m::upgrade_sql(h, from, resolve(h, to)) << std::flush;
      return 0;
    }
    if (history->parsed()) {
      std::string head = m::head_revision(h);
      for (const m::Revision* r : m::revisions_in_order(h))
        std::cout << r->revision << "  " << r->message << (r->revision == head ? "  (head)" : "") << "\n";
      return 0;
    }
    std::string url = database_url(hub);
    if (up->parsed()) {
      m::upgrade_to(h, url, resolve(h, up_rev));
      std::cout << "The " << t.label << " database is at " << describe(h, m::current_revision(h, url)) << ".\n";
    } else if (down->parsed()) {
      m::downgrade_to(h, url, down_rev);
      std::cout << "The " << t.label << " database is at " << describe(h, m::current_revision(h, url)) << ".\n";
    } else if (current->parsed()) {
      std::cout << describe(h, m::current_revision(h, url)) << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "corvance db: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace corvance::server
