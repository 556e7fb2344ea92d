#include "server/paths.h"

#include "core/env.h"

namespace corvance::server {

std::string program_dir() { return env::program_dir(); }

}  // namespace corvance::server
