#pragma once
// The Backups page, admins only: status, the manifest's list, a run of the
// backup chain, hash verification, restore tests, downloads, the second
// backup location, and restores from a backup on disk or an uploaded file.
// Mounted at /api/backups.
#include <string>

#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::backups {

Router router();

// The absolute path of a backup file directly inside the backup folder;
// 400 "Invalid backup filename." / "Invalid backup path." otherwise.
std::string _safe_backup_path(const std::string& filename);
// "First Last (employee #7 before the restore)": after a restore the staff
// table is the backup's, so restore audit rows name the admin in words.
std::string _who(const db::Employee& admin);

}  // namespace corvance::api::routers::backups
