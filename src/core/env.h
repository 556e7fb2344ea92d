#pragma once
// Process environment and the optional environment file.
#include <optional>
#include <string>

namespace corvance::env {

// Loads NAME=VALUE lines from `path` (default ".env" in the working
// directory). A variable already set in the environment is never
// overridden; a missing file is no error. Returns whether the file was read.
bool load_env_file(const std::string& path = ".env");

// The default search for ".env": the working directory, then the program's
// own directory (the install root, where the recovery key is persisted when
// ENV_FILE names no file). Never overrides; returns whether any was read.
bool load_default_env_file();

// The directory that holds the running executable; the working directory
// when the executable's path cannot be read.
std::string program_dir();

// The install's data folder, where the private database, certificates,
// keys, backups and exports are kept: CORVANCE_DATA_DIR trimmed when set,
// else "data" beside the executable's folder (the checkout's top for
// build/corvance). Only builds the path.
std::string data_dir();

// The file in the data folder where the private database's address is
// recorded (by scripts/run) for the server and halvek alike.
std::string database_env_file();

// The environment files of the shop's install, in order and never
// overriding: the default ".env" search, then database_env_file() (the
// data folder as those leave it). ENV_FILE is the entry points' to read
// first.
void load_install_env_files();

// The variable's value, or nullopt when unset.
std::optional<std::string> get(const std::string& name);
// The value, or `fallback` when unset or empty.
std::string get_or(const std::string& name, const std::string& fallback);
// A service's base address: get_or without trailing slashes, so that paths
// can be appended as "/...".
std::string base_url(const std::string& name, const std::string& fallback);
// Throws std::runtime_error naming the variable when it is unset.
std::string require(const std::string& name);

}  // namespace corvance::env
