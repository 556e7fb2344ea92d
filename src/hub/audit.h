#pragma once
// The Hub's audit trail. Unlike the shop's, an entry joins the caller's own
// transaction: it is committed or rolled back with the action it records,
// so a failure to write it fails the action. hub_audit itself refuses
// updates, deletes and truncation.
#include <optional>
#include <string>

#include "hub/db.h"

namespace corvance::hub_audit {

// Adds one entry to `db` (occurred_at = now, UTC); no commit, no checks.
void record(db::Session& db, const std::string& action,
            const std::optional<std::string>& actor = std::nullopt,
            const std::optional<std::string>& detail = std::nullopt,
            const std::optional<std::string>& ip = std::nullopt);

}  // namespace corvance::hub_audit
