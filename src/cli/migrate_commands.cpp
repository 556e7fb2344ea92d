#include "cli/support.h"
namespace corvance::cli {
void add_migrate_group(CLI::App&) {}
}  // namespace corvance::cli
