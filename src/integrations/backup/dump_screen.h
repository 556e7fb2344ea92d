#pragma once
// Reads a plain SQL dump the way psql and the server will, before any of it
// is loaded: quoted text, comments, dollar-quoted bodies and COPY data are
// told apart from statements, and each statement is judged by what it does.
// A backup of this system holds only what pg_dump writes for its schema
// and data; anything that reaches the database server's programs, files,
// roles or settings, and any psql command beyond the ones pg_dump writes,
// is refused. The dump must also end with pg_dump's completion line, so a
// file cut short is never taken for a backup.
#include <istream>
#include <optional>
#include <string>

namespace corvance::dump_screen {

struct Report {
  // The reason to refuse the dump, in words; nullopt when it may be loaded.
  std::optional<std::string> refusal;
  // The first row of the alembic_version data: the dump's schema revision.
  std::optional<std::string> revision;
};

inline constexpr const char* kCompleteLine = "-- PostgreSQL database dump complete";

Report scan(std::istream& in);
Report scan_file(const std::string& path);

}  // namespace corvance::dump_screen
