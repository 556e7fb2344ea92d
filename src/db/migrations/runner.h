#pragma once
// Schema migrations of the shop database: revisions compiled in as SQL text,
// applied in order, each upgrade in one transaction.
//
// The version table is `alembic_version` (one row, `version_num`), so
// databases and dumps stay interchangeable with every earlier build.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations/revision.h"

namespace corvance::migrations {

// A run refused before or instead of touching the schema: unknown revision,
// broken chain, missing DATABASE_URL, more than one version row. Errors from
// the database itself arrive as db::DbError.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A schema history of its own: its revisions (linked by their parents) and
// the one-row table that records the revision reached. The shop's history
// is the default of every call below that takes none.
struct History {
  std::string version_table;  // a fixed name, never outside input
  std::vector<const Revision*> revisions;
  bool log_progress = true;   // "[migrate] Running upgrade ..." lines
};

// The shop database's history.
const History& shop_history();

// Brings the database at `url` to the head of `history`, in one transaction
// on one unpooled connection; `url` may not be empty.
void upgrade_head(const History& history, const std::string& url);
void upgrade_to(const History& history, const std::string& url, const std::string& revision);
void downgrade_to(const History& history, const std::string& url, const std::string& revision);
std::optional<std::string> current_revision(const History& history, const std::string& url);
std::string head_revision(const History& history);
// The revisions of `history`, first to head; throws MigrationError for a
// broken chain.
std::vector<const Revision*> revisions_in_order(const History& history);
std::string upgrade_sql(const History& history, const std::optional<std::string>& from, const std::string& to);

// Upgrades the database at `url` to the newest revision in one transaction.
// An empty `url` means DATABASE_URL (after loading ".env" without
// overriding). A database already at the head is left as it is. On failure
// nothing of the run stays: schema and version table are as before.
void upgrade_head(const std::string& url);
// Same, for the database named by DATABASE_URL.
void upgrade_head();
// Upgrades to `revision` (which must be at or after the database's own).
void upgrade_to(const std::string& url, const std::string& revision);
// Runs downgrades, newest first, in one transaction until the database is at
// `revision`; "base" (or "") takes it below the first revision. Only for
// stepping a database back by hand; the server never downgrades.
void downgrade_to(const std::string& url, const std::string& revision);

// The revision recorded in the database, or nullopt for a new database
// (no version table, or an empty one). An empty `url` means DATABASE_URL.
std::optional<std::string> current_revision(const std::string& url = "");
// The newest revision compiled in.
std::string head_revision();
// True when the shipped chain holds `revision`; never throws.
bool known_revision(const std::string& revision);
// Every revision identifier, first to head.
std::vector<std::string> revision_chain();

// The SQL script of an upgrade from `from` (nullopt: a new database) to
// `to`, with values written inline, wrapped in one transaction. Nothing is
// connected to. A revision that has to read from the database cannot be
// rendered this way and makes the call throw MigrationError.
std::string upgrade_sql(const std::optional<std::string>& from,
                        const std::string& to = head_revision());

}  // namespace corvance::migrations
