// halvek: the command-line tool for counter operations and data import.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"halvek: counter operations and data import from a terminal"};
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  if (argc < 2) std::cout << app.help();
  return 0;
}
