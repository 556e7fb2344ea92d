/*
 * Stores one audit entry with a single parameterised INSERT on the caller's session, stamped here
 * so that callers cannot pick the time.
 */
#include "hub/audit.h"

namespace corvance::hub_audit {

void record(db::Session& db, const std::string& action, const std::optional<std::string>& actor,
            const std::optional<std::string>& detail, const std::optional<std::string>& ip) {
  db.exec("INSERT INTO hub_audit (occurred_at, actor, action, detail, ip_address) "
          "VALUES ($1, $2, $3, $4, $5)",
          utc_now(), actor, action, detail, ip);
}

}  // namespace corvance::hub_audit
