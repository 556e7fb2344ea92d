#pragma once
// A server's hold on its database. One database is one server's, as one
// data folder is: two servers on one database would both run the sync
// loop, the backups and the reminders, and each would seal ID images and
// credentials with a key the other can't open. The hold is a session
// advisory lock, taken on a connection of its own (named
// "corvance-server" in pg_stat_activity) before the schema is touched and
// kept for the rest of the process's life. Its statements carry what the
// holder is (host, process id, data folder), so the refusal of a second
// server can name the first.
//
// `halvek`, `corvance db ...` and a restore's own session are not servers
// and never take it; a restore goes ahead while it is held (the lock
// holds no table).
//
// A hold whose connection is lost (the database restarted, the session
// was ended, the database went silent) is taken again as soon as the
// database answers; only when another server has taken the database
// meanwhile does this one stop: it says so on standard error and the
// process ends with status 1, so that two servers never write to one
// database. The hold's session is known by its server process together
// with that process's start: a session the database no longer has is a
// lost hold, however quiet the way to it, and only that very session,
// found holding the lock after a loss, is this server's own to end. Any
// other holder is another server, whatever its process number.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvance::db::server_lock {

inline constexpr const char* kApplicationName = "corvance-server";

// What a holder says of itself.
struct Holder {
  std::string host;
  long long pid = 0;
  std::string data_dir;
};

// The database could not be reached, or the connection was lost while the
// lock was taken: worth another attempt.
struct NotReady : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  // A lost hold is tried again `pause` apart for as long as it takes.
  std::chrono::milliseconds pause{3000};
  // How often the held connection is asked whether it still answers.
  std::chrono::milliseconds probe_every{10000};
  // The variable that points a server at another database, for the refusal.
  std::string url_setting = "DATABASE_URL";
};

// Takes the hold on the database at `url` for this process, saying it
// serves `data_dir`; again for the same url is a no-op. One attempt: throws
// NotReady ("Could not connect to the database: ...") when the database
// can't be reached, std::runtime_error with refusal() when another server
// holds it. A start that waits for its database retries the first.
void hold(const std::string& url, const std::string& data_dir, const Options& options = {});

// "Another Corvance server already serves this database (host H, process
// P, data folder D). Stop it first, ... (DATABASE_URL).", without the part
// in brackets when the holder could not be told.
std::string refusal(const std::optional<Holder>& holder, const std::string& url_setting = "DATABASE_URL");

// The sentence a lost hold that another server took ends the server with;
// `why` is the database's or the connection's own account of the loss,
// `refused` the refusal that taking it again met.
std::string lost(const std::string& why, const std::string& refused);

// What a holder's statement text says of it, for the refusal; nullopt
// unless all of it is there.
std::optional<Holder> holder_in(const std::string& statement);
// The words a holder's statements carry.
std::string words_of(const Holder& holder);

}  // namespace corvance::db::server_lock
