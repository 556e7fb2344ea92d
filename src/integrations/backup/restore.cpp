/*
 * Puts a backup back into the live database, or loads it into a throw-away one to prove that it
 * loads. The upload and backup-folder entry points both end with a plain SQL file and hand it to
 * live_restore, which screens it, takes a safety backup, swaps the schemas in one psql transaction
 * and migrates the result. The restore test shares the unpacking, the screen and the load login
 * but works in its own database. Scratch files belong to WorkFile objects, which have to outlive
 * the psql run that reads them. The upload wrapper at the end adds temporary storage, audit events
 * and the recovery key.
 */
#include "integrations/backup/restore.h"

#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/encoding.h"
#include "core/unicode.h"
#include "db/migrations/runner.h"
#include "db/repository/audit_repo.h"
#include "db/session.h"
#include "integrations/backup/dump_screen.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/load_login.h"
#include "integrations/backup/pgtools.h"
#include "integrations/security/key_escrow.h"
#include "core/text.h"

namespace corvance::restore {

namespace fs = std::filesystem;

namespace {

// One mebibyte (1,048,576 bytes): the buffer gunzip reads into, so a dump is never held whole in
// memory, and the largest single write of an upload.
constexpr std::size_t kChunk = 1 << 20;

using text::lower;
using text::trim;

// The size test has to come first: for a text shorter than the suffix the unsigned subtraction
// would wrap round.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A scratch file of the restore's own, in the backup folder's scratch
// folder: it goes when the restore ends, and a restore killed half-way
// leaves it to the next start-up's sweep.
backup_engine::WorkFile scratch_file(const std::string& prefix, const std::string& suffix) {
  return backup_engine::WorkFile::unique(backup_engine::scratch_dir(), prefix, suffix);
}

// Unpacks in a loop until zlib reports the end, throwing on a damaged, cut-short or uncompressed
// input. A throw can leave part of the output behind, so callers give it a scratch file and load
// nothing after a failure.
void gunzip(const std::string& from, const std::string& to) {
  gzFile in = gzopen(from.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot open the file");
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(kChunk);
  bool first = true;
  while (true) {
    int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int err = 0;
      std::string msg = gzerror(in, &err);
      gzclose(in);
      throw std::runtime_error(msg);
    }
    // zlib passes a file without a gzip header through unchanged instead of failing, and gzdirect
    // tells that this happened. It also answers true for an empty file, so that is refused here
    // too. The test follows the first read because the header has been looked at by then.
    if (first && gzdirect(in)) {
      gzclose(in);
      throw std::runtime_error("Not a gzipped file");
    }
    first = false;
    if (n == 0) {
      // zlib reports a stream cut short only here, not as a failed read.
      int err = Z_OK;
      std::string msg = gzerror(in, &err);
      if (msg.rfind(from + ": ", 0) == 0) msg.erase(0, from.size() + 2);  // our temporary path
      if (err != Z_OK) {
        gzclose(in);
        throw std::runtime_error(msg);
      }
      break;
    }
    out.write(buf.data(), n);
  }
  gzclose(in);
  // Write errors are sticky in the stream, so this one test after the loop catches a failure in an
  // earlier write, such as a full disk.
  if (!out) throw std::runtime_error("cannot write the decompressed dump");
}

// Searches only the first 4096 bytes for the banner pg_dump writes at the top. A shorter file is
// cut to what was read, and one that cannot be opened gives an empty text and so false.
bool looks_like_dump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("PostgreSQL database dump") != std::string::npos;
}

Json refusal(const std::string& reason) { return Json{{"restored", false}, {"reason", reason}}; }

std::string tail(const std::string& s, std::size_t n) { return unicode::last(s, n); }

// psql on the live database's server, password in the child's environment
// only; -X keeps any ~/.psqlrc out, and the encoding is the one the dump
// screen reads the script in.
backup_engine::ChildResult run_psql(const backup_engine::DbTarget& target, const std::string& dbname,
                                    std::vector<std::string> args, bool capture_stdout = false) {
  // Connected and watched as the dump is: a load that stops hearing from
  // its database ends.
  const backup_engine::ClientLogin login = backup_engine::client_login(target, dbname);
  // ON_ERROR_STOP makes psql stop at the first failing statement of a script and exit non-zero.
  // Without it psql would carry on and could still exit with 0, and the callers judge a load by
  // its exit code alone.
  std::vector<std::string> argv = {pgtools::pg_tool("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1"};
  // An empty host or user adds no option at all, which leaves the choice to the connection string
  // or to libpq's defaults; an empty argument would not be the same thing.
  if (!target.host.empty()) argv.insert(argv.end(), {"-h", target.host});
  argv.insert(argv.end(), {"-p", target.port});
  if (!target.user.empty()) argv.insert(argv.end(), {"-U", target.user});
  argv.insert(argv.end(), {"-d", login.conninfo});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"PGCLIENTENCODING=UTF8", "PGOPTIONS="};
  env.insert(env.end(), login.env.begin(), login.env.end());
  // The child is handed a pointer into login, so login has to stay alive until run_child returns.
  return backup_engine::run_child(argv, env, capture_stdout, &login.watch);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& x : items) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Replaces the database's schemas with the dump's in one transaction: any
// error rolls the whole load back and the database stays as it was. The
// load runs under the load login (see load_login.h).
backup_engine::ChildResult load_dump(const backup_engine::DbTarget& target, const std::string& sql_path) {
  // Exceptions from the login or from starting psql become a result with exit code -1 and the
  // error's text, so callers have one failure path to handle. The undo in live_restore depends on
  // this as well.
  try {
    load_login::LoadLogin login(target);
    auto schemas = login.schemas_to_replace();
    // With the schemas a and b this gives "DROP SCHEMA IF EXISTS a, b CASCADE; CREATE SCHEMA
    // public;", and with none only the CREATE. join adds no quoting: the names go into the SQL
    // exactly as the login returns them.
    std::string prepare = (schemas.empty() ? "" : "DROP SCHEMA IF EXISTS " + join(schemas) + " CASCADE; ") +
                          "CREATE SCHEMA public;";
    // psql runs -c and -f in the order given, over one connection, and --single-transaction wraps
    // both. The DROP is therefore undone when a statement of the dump fails later.
    auto child = run_psql(login.target(target.dbname), target.dbname,
                          {"--single-transaction", "-c", prepare, "-f", sql_path});
    login.finish();
    return child;
  } catch (const std::exception& e) {
    return backup_engine::ChildResult{-1, e.what(), ""};
  }
}

// Screening, version check, safety backup, load, migration.
Json live_restore(const std::string& sql_path) {
  // The checks that need only the file come first, so a refused dump costs no safety backup and
  // does not touch the database.
  const dump_screen::Report screen = dump_screen::scan_file(sql_path);
  if (screen.refusal) return refusal(*screen.refusal);
  const auto& rev = screen.revision;
  if (!rev) return refusal("Refusing to restore: the backup does not record its schema version.");
  if (!migrations::known_revision(*rev))
    return refusal("Refusing to restore: the backup was made by newer software (schema " + *rev +
                   "). Update this install first, then restore again.");

  // Declared outside the try because every record from the load onwards names this file as the
  // undo point. If it cannot be made, the restore stops while the live data is still untouched.
  std::string safety;
  try {
    safety = backup_engine::create_backup().filename;
  } catch (const std::exception& e) {
    return refusal(std::string("Refusing to restore: the safety backup of the current data failed: ") + e.what());
  }

  std::string url = backup_engine::database_url();
  auto target = backup_engine::parse_database_url(url);
  // Idle pooled connections would only hold stale plans; in-use ones would
  // block the schema swap.
  db::pool::dispose();
  auto child = load_dump(target, sql_path);
  // Connections opened while the load was running may have seen the old schemas, so the pool is
  // emptied again before anything uses the new ones.
  db::pool::dispose();
  // A failed load has changed nothing, so the safety backup is only named here, not loaded. The
  // end of psql's output is kept because the error that stopped it stands last.
  if (child.exit_code != 0)
    return Json{{"restored", false},
                {"reason", "Restore failed and was rolled back: " + tail(trim(child.stderr_text), 500)},
                {"safety_backup", safety}};
  try {
    migrations::upgrade_head(url);
  } catch (const std::exception& e) {
    // The load has committed but cannot be brought to this software's
    // schema: put the data from just before back, so a failed restore
    // never leaves the shop on a half-usable database.
    std::string why = std::string("Restore loaded, but upgrading it to the current schema failed: ") + e.what();
    // Pooled connections opened since the load could hold locks on the new tables and block the
    // second schema swap.
    db::pool::dispose();
    std::string undo_note;
    try {
      // The undo takes the same route as the restore: unpack the safety backup, then load it in
      // one transaction. If that load fails too, it rolls back and leaves the restored but not
      // upgraded data in place, which is why the message then asks for a restore by hand.
      auto plain = scratch_file("corvance_restore_", ".sql");
      gunzip((fs::path(backup_engine::backup_dir()) / safety).string(), plain.path());
      auto back = load_dump(target, plain.path());
      undo_note = back.exit_code == 0
                      ? " The data from before the restore was put back."
                      : " Putting the data from before the restore back ALSO failed; restore " + safety +
                            " by hand: " + tail(trim(back.stderr_text), 300);
    } catch (const std::exception& e2) {
      // Reached when the scratch file or the unpacking fails; load_dump reports its own failures
      // through the exit code instead.
      undo_note = " Putting the data from before the restore back ALSO failed; restore " + safety +
                  " by hand: " + e2.what();
    }
    db::pool::dispose();
    // The record says "restored": false even when the undo worked, since the data the user asked
    // for is not in the database.
    return Json{{"restored", false}, {"reason", why + "." + undo_note}, {"safety_backup", safety}};
  }
  db::pool::dispose();
  return Json{{"restored", true}, {"reason", "Live database restored successfully"}, {"safety_backup", safety}};
}


// Identifier quoting for the throw-away database's name (ours, never input).
std::string quote_ident(const std::string& s) {
  // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Passes on only the refusal and drops the schema revision the scan found. A restore test thus
// accepts a dump of any schema version, while live_restore refuses one that is missing or unknown.
std::optional<std::string> screen_dump(const std::string& sql_path) {
  return dump_screen::scan_file(sql_path).refusal;
}

Json restore_from_upload(const std::string& upload_path, bool confirm) {
  if (!confirm) return refusal(kConfirmRefusal);
  if (!fs::exists(upload_path)) return refusal("Uploaded file not found.");
  // Lives outside the if so that the unpacked file still exists when live_restore reads it;
  // inside, it would be removed at the closing brace.
  std::optional<backup_engine::WorkFile> plain;
  std::string sql_path = upload_path;
  if (ends_with(upload_path, ".gz")) {
    plain.emplace(scratch_file("corvance_restore_", ".sql"));
    try {
      gunzip(upload_path, plain->path());
    } catch (const std::exception& e) {
      return refusal(std::string("Not a valid gzip backup: ") + e.what());
    }
    sql_path = plain->path();
  }
  // Runs on the unpacked text, since the banner cannot be read in compressed bytes. A name ending
  // in ".GZ" is not unpacked, so its compressed content is judged here as if it were SQL.
  if (!looks_like_dump(sql_path))
    return refusal("File does not look like a backup made by this software \xE2\x80\x94 refusing to restore.");
  Json result = live_restore(sql_path);
  // This is the base name of the path given. For a call from restore_uploaded_file that is the
  // temporary file's name, not the one the browser sent.
  result["source"] = fs::path(upload_path).filename().string();
  return result;
}

Json restore_backup(const std::string& gz_filename, bool confirm) {
  if (!confirm) return refusal(kConfirmRefusal);
  // The manifest check comes before the file is opened. A refusal here carries no "filename",
  // unlike the records that follow.
  Json check = backup_engine::verify_backup(gz_filename);
  if (!check.value("valid", false))
    return refusal("Refusing to restore: " + check.value("reason", std::string()));
  // Past verification, every record names the backup.
  auto named = [&](Json result) {
    result["filename"] = gz_filename;
    return result;
  };
  auto plain = scratch_file("corvance_restore_", ".sql");
  try {
    gunzip((fs::path(backup_engine::backup_dir()) / gz_filename).string(), plain.path());
  } catch (const std::exception& e) {
    return named(refusal(std::string("Not a valid gzip backup: ") + e.what()));
  }
  return named(live_restore(plain.path()));
}

// Folds the served name to [a-z0-9_], cuts it to fit and adds a hash of the unfolded name.
// "Shop-A" and "shop_a" both fold to "shop_a", and only the hash keeps their test databases apart.
std::string restore_test_database_for(const std::string& served) {
  // 63 bytes: the prefix and "_" (20), the name, "_" and 8 hex digits.
  constexpr std::size_t kLongestIdentifier = 63, kHash = 8;
  const std::string prefix = std::string(kRestoreTestDatabase) + "_";
  std::string name;
  for (unsigned char c : served) {
    // Works byte by byte and without the locale, so each byte outside ASCII turns into one
    // underscore: a two-byte UTF-8 letter gives two.
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? static_cast<char>(c) : '_';
  }
  // Leaves 63 - 20 - 1 - 8 = 34 bytes for the name. PostgreSQL cuts longer identifiers silently,
  // which would take off the hash at the end.
  name.resize(std::min(name.size(), kLongestIdentifier - prefix.size() - 1 - kHash));
  // The hash keeps names apart that read alike once cut or folded.
  return prefix + name + "_" + security::sha256_hex(served).substr(0, kHash);
}

Json verify_restore_target(const std::string& gz_filename) {
  Json check = backup_engine::verify_backup(gz_filename);
  if (!check.value("valid", false))
    return Json{{"restorable", false}, {"reason", check.value("reason", std::string())}};
  auto fail = [&](const std::string& reason) {
    return Json{{"restorable", false}, {"filename", gz_filename}, {"reason", reason}};
  };
  auto target = backup_engine::parse_database_url(backup_engine::database_url());
  const std::string test_db = restore_test_database_for(target.dbname);
  // Every test in this process uses the same database name, and the forced DROP of a second test
  // would tear the database away from the first while it loads.
  static std::mutex running;
  std::lock_guard one_at_a_time(running);

  auto plain = scratch_file("corvance_restore_", ".sql");
  try {
    gunzip((fs::path(backup_engine::backup_dir()) / gz_filename).string(), plain.path());
  } catch (const std::exception& e) {
    return fail(std::string("Restore test failed: ") + e.what());
  }
  if (auto bad = screen_dump(plain.path())) return fail(*bad);

  // Held in an optional so that it can be released by hand at the end, after the database its role
  // owns has been dropped.
  std::optional<load_login::LoadLogin> login;
  try {
    login.emplace(target);
  } catch (const std::exception& e) {
    return fail(std::string("Restore test failed: ") + e.what());
  }
  // Used twice: first to clear what an interrupted test left behind, then to clean up. FORCE ends
  // sessions still connected to the test database, which would otherwise make the DROP fail.
  const std::string drop = "DROP DATABASE IF EXISTS " + quote_ident(test_db) + " WITH (FORCE)";
  // Maintenance statements run from the live database: DROP and CREATE
  // DATABASE cannot run inside the database they name.
  auto dropped = run_psql(target, target.dbname, {"-c", drop});
  if (dropped.exit_code != 0) return fail("Restore test failed: " + trim(dropped.stderr_text));
  // Owned by the load role, which may then create in it and nothing more.
  auto created = run_psql(target, target.dbname,
                          {"-c", "CREATE DATABASE " + quote_ident(test_db) +
                                     (login->restricted() ? " OWNER " + login->quoted_role() : std::string())});
  if (created.exit_code != 0) return fail("Restore test failed: " + trim(created.stderr_text));

  Json result;
  // The live load's error handling and single transaction apply here too, but no schemas are
  // dropped first because the database has just been created.
  auto loaded = run_psql(login->target(test_db), test_db, {"--single-transaction", "-f", plain.path()});
  if (loaded.exit_code != 0) {
    result = fail("Restore test failed: " + tail(trim(loaded.stderr_text), 500));
  } else {
    // -A and -t strip the padding, header and row count from psql's output, leaving a bare number
    // such as "42" to parse.
    auto counted = run_psql(target, test_db,
                            {"-A", "-t", "-c",
                             "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"},
                            true);
    long long tables = 0;
    // A failed count and an answer that is not a number both end as 0, which is reported as not
    // restorable. A load without errors is therefore not enough to pass.
    try {
      tables = counted.exit_code == 0 ? std::stoll(trim(counted.stdout_text)) : 0;
    } catch (const std::exception&) {
      tables = 0;
    }
    if (tables <= 0)
      result = fail("Restore test ran but produced no tables \xE2\x80\x94 this backup is empty or unreadable.");
    else
      result = Json{{"restorable", true},
                    {"filename", gz_filename},
                    {"tables_restored", tables},
                    {"reason", "Backup successfully restored to test database and verified"}};
  }
  // Runs after a failed load as well. Its result is ignored: the verdict on the backup stands, and
  // a database left behind is dropped at the start of the next test.
  run_psql(target, target.dbname, {"-c", drop});
  login.reset();  // the role goes once its database is gone
  return result;
}

}  // namespace corvance::restore

namespace corvance::backups {

restore::Json restore_uploaded_file(const UploadedFile& file,
                                    const std::optional<std::string>& doc_encryption_key, bool confirm,
                                    const std::string& ip, const std::string& who,
                                    const std::string& audit_action) {
  namespace fs = std::filesystem;
  // The suffix decides whether restore_from_upload unpacks the file. Nothing else of the browser's
  // name goes into the temporary path.
  std::string suffix = !file.filename.empty() && restore::ends_with(file.filename, ".gz") ? ".gz" : ".sql";
  auto tmp = restore::scratch_file("corvance_upload_", suffix);
  {
    std::ofstream out(tmp.path(), std::ios::binary | std::ios::trunc);
    file.read([&out](std::string_view piece) {
      // Splits large pieces: one of 2.5 MiB is written as 1, 1 and 0.5 MiB. An empty piece writes
      // nothing.
      for (std::size_t off = 0; off < piece.size(); off += restore::kChunk)
        out.write(piece.data() + off, static_cast<std::streamsize>(std::min(restore::kChunk, piece.size() - off)));
    });
    // Closed by hand so that a failed flush of the last bytes shows in the stream's state; the
    // destructor would swallow it and a cut-short dump could go on to the restore.
    out.close();
    if (!out) throw std::runtime_error("cannot write the uploaded backup to a temporary file");
  }
  restore::Json result = restore::restore_from_upload(tmp.path(), confirm);
  // A refused or failed restore ends here: no audit event is written and the recovery key is not
  // touched.
  if (!result.value("restored", false)) return result;

  // Recorded after the restore so that the event lands in the restored database; one written
  // beforehand would be in the data being replaced.
  audit_repo::record({.action = audit_action,
                      .entity_type = "backup",
                      .detail = who + " restored live DB from uploaded file " + file.filename +
                                " (undo point: " + result.value("safety_backup", std::string()) + ")",
                      .ip_address = ip});
  // The stripped copy serves only to tell whether a key was entered, so blanks count as none.
  // persist_passphrase receives the text as it was typed.
  std::string key = unicode::strip(doc_encryption_key.value_or(""));
  if (!key.empty()) {
    auto rec = key_escrow::persist_passphrase(doc_encryption_key);
    result["recovery_key"] = {{"applied", rec.applied}, {"persisted", rec.persisted}, {"reason", rec.reason}};
    audit_repo::record({.action = "recovery.key_entered",
                        .entity_type = "system",
                        .detail = "Recovery key entered during restore",
                        .ip_address = ip});
  }
  // Read after the recovery key has been handled, so that the status reported takes a newly
  // entered key into account.
  auto state = key_escrow::key_state();
  result["id_images"] = {{"status", state.status}, {"ok", state.ok}, {"message", state.message}};
  return result;
}

}  // namespace corvance::backups
