#pragma once
// Restoring the live shop database from a backup file: screening of the
// dump, the schema-version check, a safety backup (the undo point), the
// all-or-nothing replacement through psql, and the migration to the
// current schema. Refusals and rolled-back failures come back as records
// with "restored": false and a "reason"; other errors throw.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvance::restore {

using Json = nlohmann::ordered_json;

inline constexpr const char* kConfirmRefusal =
    "Restore requires explicit confirmation (confirm=True). This OVERWRITES live data.";

// A plain SQL dump's screen (dump_screen.h): the reason to refuse it, or
// nullopt.
std::optional<std::string> screen_dump(const std::string& sql_path);

// Restores the live database from a backup in the backup folder, after
// checking it against its manifest entry. Adds "filename".
Json restore_backup(const std::string& gz_filename, bool confirm = false);

// Loads a backup into a throw-away database (one per server) and counts its
// tables, to prove the backup restores. Failures come back in the record
// ("restorable": false); restore tests within this process run one at a
// time.
Json verify_restore_target(const std::string& gz_filename);
inline constexpr const char* kRestoreTestDatabase = "halvek_restore_test";
// The throw-away database of the server serving the database `served`:
// kRestoreTestDatabase, "_", that name in [a-z0-9_] and "_" with the first 8
// hex digits of its SHA-256, within PostgreSQL's 63 bytes. Two servers on
// one cluster serve two databases, so neither ever drops the other's.
std::string restore_test_database_for(const std::string& served);

// Restores from a file outside the backup folder: ".gz" (exact, lower case)
// is decompressed first, anything else is read as plain SQL. Adds
// "source" (the file's base name) once the file passed the banner check.
Json restore_from_upload(const std::string& upload_path, bool confirm = false);

}  // namespace corvance::restore

namespace corvance::backups {

struct UploadedFile {
  std::string filename;  // as the browser sent it; may be empty
  // Hands the uploaded bytes to `take` in order, a piece at a time, from
  // wherever the request keeps them.
  std::function<void(const std::function<void(std::string_view)>& take)> read;
};

// The shared upload restore of the Backups page and the first-run wizard:
// the upload goes to a temporary file (always removed), the restore runs,
// and after a successful one the audit event, the optional recovery key
// (with its own event) and the state of the ID-image key are added.
restore::Json restore_uploaded_file(const UploadedFile& file,
                                    const std::optional<std::string>& doc_encryption_key, bool confirm,
                                    const std::string& ip, const std::string& who,
                                    const std::string& audit_action);

}  // namespace corvance::backups
