#pragma once
// A server's hold on its data folder. One data folder is one server's: a
// second process on it would migrate, back up and serve the same records
// beside the first. The hold is an flock on the folder's lock file, kept
// by an open descriptor (not inherited by programs the server runs) for
// the rest of the process's life; the file says which process holds it
// and where it serves, for the refusal of the next one and for scripts.
//
//   <dir>/server.lock   line 1: the process id; line 2: what it serves
//                       ("starting", then e.g. "serving HTTPS on 0.0.0.0:8443")
#include <optional>
#include <string>

namespace corvance::folder_guard {

inline constexpr const char* kLockFile = "server.lock";

// Takes the hold on `dir`, which must exist; again for a folder this
// process holds already is a no-op. When another process holds it, throws
// std::runtime_error with a sentence naming that process and its address,
// `server` (what runs there: "Corvance server", "Hub") and `dir_setting`,
// the variable that gives a server another folder.
void hold(const std::string& dir, const std::string& server, const std::string& dir_setting);

// Rewrites what the lock files this process holds say it serves.
void tell_address(const std::string& address);

// Lays a .gitignore of "*" in `dir` when it has none (a user's own file
// is kept): a data folder inside a checkout must never put its keys and
// passwords into a commit.
void keep_out_of_git(const std::string& dir);

}  // namespace corvance::folder_guard
