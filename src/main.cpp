// The server executable: the shop server, or the Hub with --hub / --hub-init.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "hub/serve.h"
#include "server/db_command.h"
#include "server/serve.h"
#include "api/stop_signals.h"
#include "core/allocator.h"

int main(int argc, char** argv) {
  using namespace corvance;
  allocator::give_back_large_blocks();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // A client that drops its connection mid-answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  server::Roles roles;
  roles.hub_init = [] { return hub::init(); };
  roles.hub_main = [] {
    api::handle_stop_signals([] { hub::stop_background(); });
    hub::main();
    api::wait_for_stop();
  };
  // The shop's environment file is the shop's alone: a Hub on the same PC
  // reads HUB_ENV_FILE and must never pick up the shop's database, backup
  // folder or keys from it.
  roles.shop_main = [] {
    server::load_env_file_from_env();
    api::handle_stop_signals([] { server::stop_background_work(); });
    server::shop_main();
    api::wait_for_stop();
  };
  roles.db = [](const std::vector<std::string>& rest) { return server::db_command(rest); };
  return server::dispatch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), roles);
}
