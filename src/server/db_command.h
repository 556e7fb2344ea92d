#pragma once
// `corvance db ...`: the schema history of the shop database (or, with
// --hub, the Hub's) from a terminal: upgrade, the upgrade as an SQL script,
// downgrade, the current revision and the list of revisions.
#include <string>
#include <vector>

namespace corvance::server {

// Runs the command whose arguments follow "db"; returns the exit status.
// Results go to standard output, refusals to standard error.
int db_command(const std::vector<std::string>& args);

}  // namespace corvance::server
