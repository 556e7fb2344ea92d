#pragma once
// Where this install lives on disk.
#include <string>

namespace corvance::server {

// The directory that holds the running executable (the install root);
// the working directory when the executable's path cannot be read.
std::string program_dir();

}  // namespace corvance::server
