#pragma once
// Finding the PostgreSQL client programs (pg_dump, psql). They are on PATH
// in the container install; a packaged install keeps them in a pgsql/bin
// folder beside the server, which nothing puts on PATH.
#include <string>

namespace corvance::pgtools {

// The program to run for `name` ("pg_dump", "psql"): PG_BIN, then PATH,
// then the packaged folders; the bare name when none holds it, so that
// starting it fails at the caller with the system's not-found error. Looked
// up afresh at every call.
std::string pg_tool(const std::string& name);

}  // namespace corvance::pgtools
