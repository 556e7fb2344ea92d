#pragma once
// The backup engine: pg_dump of a database into a gzip file in the backup
// folder, with a manifest of every attempt ("backup_manifest.jsonl", one
// JSON record a line).
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvance::backup_engine {

// The dump tool reported failure; what() is "Backup failed: " + its error
// output, trimmed.
class BackupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BackupRecord {
  std::string timestamp;  // UTC, ISO-8601
  std::string status;     // "SUCCESS"
  std::string filename;   // the .sql.gz name, without its folder
  long long size_bytes = 0;
  std::string sha256;     // hex
  std::string database;   // the database name
};

// The backup folder: the override when one is set, else BACKUP_DIR, else
// "backups" beside the executable. Read at each call.
std::string backup_dir();
// The Hub points the engine at its own folder; nullopt goes back to the
// environment.
void set_backup_dir(std::optional<std::string> dir);

// The database to dump: the override when set, else DATABASE_URL.
std::string database_url();
void set_database_url(std::optional<std::string> url);

// The file-name prefix; by default the shop's name (setting shop_name, then
// SHOP_NAME) with every run of characters outside A-Z, a-z, 0-9 made "-",
// or "backup". Replaceable (the Hub names its own backups); an empty
// function restores the default.
void set_store_slug(std::function<std::string()> slug);
std::string store_slug();
// The slug rule on a given name.
std::string slugify(const std::string& name);

// Dumps the database into a new backup file and records it. Throws
// BackupFailed when pg_dump fails (after recording a FAILED line), and
// std::runtime_error for any other failure.
BackupRecord create_backup();

// The parts of a PostgreSQL URL that pg_dump takes as options. The password
// travels to the child in its environment only, never on its command line.
struct DbTarget {
  std::string host;
  std::string port = "5432";
  std::string user;
  std::string password;
  std::string dbname;
  // The URL's own connection parameters (its "?a=b&c=d" part, decoded).
  std::vector<std::pair<std::string, std::string>> options;
};
DbTarget parse_database_url(const std::string& url);  // throws std::invalid_argument

// What a child program's progress is judged by: the file it writes (grown:
// progress; empty for none) and, once it has shown none for a while, what
// the database says of its connection, asked on a connection of our own.
struct ChildWatch {
  std::string probe;             // key=value address for the question, password included
  std::string application_name;  // the child's connection, as pg_stat_activity names it
  std::string output;
  std::string server;            // host:port, for the sentence
};

// How a client program (pg_dump, psql) reaches `dbname` on the target's
// server: its -d connection string (the database, the URL's own
// parameters, and wherever those set none the connect time-out,
// keep-alives and TCP user time-out of our own connections and a name of
// its own), the environment entries it needs, and its watch.
struct ClientLogin {
  std::string conninfo;          // never the password
  std::vector<std::string> env;  // PGPASSWORD, and PGCONNECT_TIMEOUT when this process has it
  ChildWatch watch;
};
ClientLogin client_login(const DbTarget& target, const std::string& dbname);

// Runs a program (looked up on PATH) with argv, no shell, in a minimal
// environment (PATH, HOME, locale, TZ, TMPDIR, user name; never this
// process's database URLs) plus the extra entries. Returns the exit code (-1 when it could not be run or
// was killed) with its standard error.
// With `capture_stdout` its standard output is kept too (otherwise it goes
// to /dev/null).
// With a watch, a child that reads, writes, computes and grows its output not at all
// for the progress check's silence while the database is not at work for
// it (or can't be reached) is ended: `stopped`, and a sentence saying so
// ends its error text.
struct ChildResult {
  int exit_code = -1;
  std::string stderr_text;
  std::string stdout_text;
  bool stopped = false;
};
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env, bool capture_stdout = false,
                      const ChildWatch* watch = nullptr);

// For tests: how long a watched child may show no progress before the
// database is asked about it (default 30 s), and how long that question
// may take (default 5 s).
void set_progress_check(std::chrono::milliseconds silence, std::chrono::milliseconds probe);

// ---- files still being written

// A backup is written under its name with this suffix and renamed into place
// only once it is complete and hashed, so the listing, retention and
// download never meet a file that a run is still writing (or that a killed
// run left half-written).
inline constexpr const char* PARTIAL_SUFFIX = ".partial";

// A file of the backup service's own while it works: created owner-only and
// held under an exclusive lock (flock) for as long as the object lives, which
// tells remove_abandoned_files() that a run owns it. Removed when dropped,
// unless kept under its final name.
class WorkFile {
 public:
  // Creates (or truncates) the file at `path`; throws when it can't, or when
  // another run holds it.
  explicit WorkFile(std::string path);
  // A new file of a unique name in `dir` (created when missing).
  static WorkFile unique(const std::string& dir, const std::string& prefix, const std::string& suffix);
  WorkFile(WorkFile&& other) noexcept;
  WorkFile& operator=(WorkFile&&) = delete;
  ~WorkFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Flushed to disk and renamed to `final_path`, then let go (kept).
  void keep_as(const std::string& final_path);
  // Removed now.
  void remove();

 private:
  WorkFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Where the restore keeps its scratch files (an upload, a decompressed
// dump): a folder in the backup folder, on the disk that holds the dumps,
// never the system's temporary folder.
std::string scratch_dir();

// Removes the partial backups in the backup folder and the restore scratch
// files that no live run holds (a run killed before it could clean up),
// logging each; answers the paths removed. Never throws.
std::vector<std::string> remove_abandoned_files();

// ---- the manifest: one entry a line, append-only, in the backup folder

using Json = nlohmann::ordered_json;

inline constexpr const char* MANIFEST_FILE = "backup_manifest.jsonl";
inline constexpr int RETENTION_KEEP_MIN = 10;

// BACKUP_RETENTION_DAYS (default 30), read once; throws std::invalid_argument
// when it is not a whole number. Tests may override it.
int retention_days();
// The rule for that value: a decimal whole number, sign and surrounding
// white space allowed; std::invalid_argument naming the variable otherwise.
int parse_retention_days(const std::string& raw);
void set_retention_days(std::optional<int> days);
// Checks the engine's own settings of the environment as they stand now
// (BACKUP_RETENTION_DAYS), so that a process that uses the engine (the shop
// server, the Hub) stops at start rather than at its first backup. Throws
// std::invalid_argument with parse_retention_days's sentence.
void check_environment();

// A backup's file name: one or more of A-Z a-z 0-9 . _ - and then
// ".sql.gz", so no separator, space or drive colon. What the routes take
// from a URL and what retention takes from the manifest must pass it.
bool is_backup_name(std::string_view name);

// Creates the backup folder and its parents.
void ensure_backup_dir();
// SHA-256 of a file, 64 lower-case hex digits; throws when unreadable.
std::string hash_file(const std::string& path);

// The entry as one ASCII line (", " and ": " between tokens, everything
// outside printable ASCII escaped), without the line end.
std::string manifest_line(const Json& entry);
// Appends one entry as one line (one write), creating the folder when
// missing. After a last line cut short, the entry starts a line of its own.
void append_manifest(const Json& entry);
// Every entry, newest first; empty without a manifest. A line that is not
// JSON fails the whole read.
std::vector<Json> list_backups();
std::optional<Json> get_last_successful_backup();
// Whether a SUCCESS entry names this backup (with a hash).
bool is_recorded(const std::string& filename);
// Checks a backup file against the hash of its last SUCCESS entry:
// {valid, reason} early, else {valid, filename, recorded_hash, current_hash,
// reason}. Only names the manifest knows reach the file system.
Json verify_backup(const std::string& filename);
// Deletes backup files older than the retention, sparing the newest
// RETENTION_KEEP_MIN successful ones: {deleted_count, deleted}. Only a file
// whose entry names a backup (is_backup_name) directly in the backup folder
// is deleted; any other such entry is left and logged, once per process.
Json apply_retention_policy();

}  // namespace corvance::backup_engine
