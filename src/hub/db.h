#pragma once
// The Hub's own database and data folder. The Hub never uses a store's shop
// database: its URL comes only from HUB_DATABASE_URL, and the process-wide
// pool is pointed at it when the module is initialised.
//
// Sessions are db::Session: a scoped one outside requests, one per request
// inside a route; neither commits by itself and closing discards what was
// not committed.
#include <string>

#include "db/session.h"

namespace corvance::hub_db {

inline constexpr const char* kMissingUrl =
    "HUB_DATABASE_URL is not set. The Hub keeps its own database; point this at it (never at a "
    "store's POS database).";

// Steps of initialisation that read the environment: loads the file named by
// HUB_ENV_FILE (never overriding), then returns HUB_DATABASE_URL trimmed.
// Throws kMissingUrl when it is empty, and a parse error for a URL the
// driver can't read. Connects to nothing.
std::string read_database_url();

// Initialises the module once per process (later calls do nothing): the
// environment as above, then the pool over the Hub's URL.
void init();

// The Hub database URL fixed at initialisation (initialises first).
const std::string& database_url();

// The data folder: HUB_DATA_DIR trimmed, as given (a relative path stays
// relative), else hub_data in the install root; created with its parents.
// Read at every call.
std::string data_dir();

// The per-request and the scoped session are the same kind of object.
using Session = db::Session;

}  // namespace corvance::hub_db
