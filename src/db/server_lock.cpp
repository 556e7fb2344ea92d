#include "db/server_lock.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "db/connection.h"

namespace corvance::db::server_lock {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One lock per database, the same for the shop server and the Hub: a Hub
// pointed at a shop's database is a second server on it too. Two int4
// keys ("Corv", 1), so pg_locks shows it as classid/objid/objsubid 2.
#define CORVANCE_LOCK_KEYS "1131377270, 1"
constexpr const char* kTryLock = "SELECT pg_try_advisory_lock(" CORVANCE_LOCK_KEYS ")::text -- ";
constexpr const char* kProbe = "SELECT 1 -- ";
// A session as only it is: its server process and the moment that process
// started ("<pid> <start>", the start in UTC to the microsecond). A
// process number alone is reused once its process is gone; the pair is
// not. The start of another role's session is hidden from this one, so
// that session's pair is NULL and can never pass for this server's.
#define CORVANCE_SESSION_OF(a) \
  "(" a ".pid::text || ' ' || to_char(" a ".backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'))"
constexpr const char* kThisSession =
    "SELECT " CORVANCE_SESSION_OF("a") " FROM pg_stat_activity a WHERE a.pid = pg_backend_pid()";
// The holder: its session as above, its server process, and its last
// statement (its lock or its probe, both carrying its words). The
// statement is visible to sessions of the same role, which two servers on
// one DATABASE_URL are.
constexpr const char* kHolder =
    "SELECT " CORVANCE_SESSION_OF("a") ", l.pid::text, a.query FROM pg_locks l JOIN pg_stat_activity a "
    "ON a.pid = l.pid WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 1131377270 AND l.objid = 1 "
    "AND l.objsubid = 2 AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "LIMIT 1";
// Ending a session: the one-argument form (the one every supported version
// has), and only the very session named, whatever else took its number.
constexpr const char* kEndSession =
    "SELECT pg_terminate_backend(a.pid)::text FROM pg_stat_activity a WHERE " CORVANCE_SESSION_OF("a") " = $1";
constexpr const char* kSessionLives =
    "SELECT 1 FROM pg_stat_activity a WHERE " CORVANCE_SESSION_OF("a") " = $1";
// What the database says of a session, for the answer wait's question.
constexpr const char* kSessionState =
    "SELECT a.state, a.wait_event FROM pg_stat_activity a WHERE " CORVANCE_SESSION_OF("a") " = $1";
#undef CORVANCE_SESSION_OF
#undef CORVANCE_LOCK_KEYS

// The lock connection's own time-outs at the database's end: a session
// whose client vanished is ended within about half a minute, so the lock
// of a server that is gone is not held for the database's default two
// hours of keep-alive silence; and a database-wide idle time-out must
// not end a hold that is idle by design. Only what this server knows.
constexpr const char* kSessionSettings =
    "SELECT set_config(s.name, s.value, false) FROM (VALUES ('tcp_keepalives_idle', '10'), "
    "('tcp_keepalives_interval', '5'), ('tcp_keepalives_count', '3'), ('tcp_user_timeout', '30000'), "
    "('idle_session_timeout', '0'), ('statement_timeout', '30000')) AS s(name, value) "
    "WHERE EXISTS (SELECT 1 FROM pg_settings p WHERE p.name = s.name)";

// A holder on this host whose process is gone lets go as soon as its
// session notices the closed socket, which takes a moment: a start right
// after a stop or a crash waits for that.
constexpr milliseconds kGoneHolderWait{10000};
// Between two looks at the lock while it is held: the same whatever the
// look before found or did.
constexpr milliseconds kRetryPause{1000};
// How long an ended session is given to go before the lock is looked at
// again, and how often it is looked for meanwhile.
constexpr milliseconds kEndWait{5000};
constexpr milliseconds kEndLook{100};
// The sessions remembered as this server's own after a loss: the lost
// hold's and those of the latest attempts that asked for the lock.
constexpr std::size_t kOwnSessionsKept = 8;

constexpr const char* kMarker = "corvance-server host=";

// Another server holds the lock.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Held {
  std::string url;
  std::string probe;
  // The hold's session at the database's end ("<pid> <start>", kThisSession),
  // learned before the lock is asked for: once its connection is given up
  // here, that session may live on there, lock and all, and is this
  // server's own to end. Empty while unknown.
  std::string session;
  // The database's reason when it ends the session, told unasked.
  std::string notice;
  Connection conn;  // last: it closes before the rest goes
};

std::mutex mu;
Held* held = nullptr;  // never freed: the hold ends with the process

// A pooled connection lost (ended by the database, or frozen on its way)
// may mean the hold's session is gone too, its lock with it, while the way
// to it says nothing: the hold asks about its session at once, on a
// connection of its own (check_own_session), instead of at its next probe.
// What the question found reaches the watch through `told`, and `wake`
// (an eventfd) wakes it; under `mu`, as `taken` (holds taken so far,
// counted so that a word about an earlier hold is never taken for the
// present one's).
int wake = -1;
std::string told;
unsigned taken = 0;
std::condition_variable retaken;
// How long the thread that found the loss (and every request meanwhile)
// waits for the hold to be taken again: a server another has replaced
// stops before then, one whose database is away goes on as without a hold.
constexpr milliseconds kRetakeWait{30000};

// What a lost hold leaves behind: the sessions that are this server's own
// (a holder is ended only when found among them), and whether the
// database has said that they may not be ended, logged once a loss.
struct Earlier {
  std::vector<std::string> sessions;
  bool refusal_said = false;
  void remember(const std::string& session) {
    if (session.empty() || std::find(sessions.begin(), sessions.end(), session) != sessions.end()) return;
    // The lost hold's own stays first; the oldest attempt after it goes.
    if (sessions.size() >= kOwnSessionsKept) sessions.erase(sessions.begin() + 1);
    sessions.push_back(session);
  }
  bool own(const std::optional<std::string>& session) const {
    return session && std::find(sessions.begin(), sessions.end(), *session) != sessions.end();
  }
};

// The server process in a session's "<pid> <start>", for messages.
std::string process_of(const std::string& session) { return session.substr(0, session.find(' ')); }

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "unknown";
  return host;
}

bool plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '~' || c == '/' || c == ':';
}

// Percent-encoded, so what goes into the statement's text is from a fixed
// set of characters (those plain() keeps) whatever a path holds.
std::string encode(const std::string& s) { return text::percent_encode(s, "/:"); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (!plain(static_cast<unsigned char>(s[i]))) return std::nullopt;
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A message's first line, without libpq's severity: a sentence fits in
// another.
std::string one_line(std::string m) {
  m = trim_message(m.c_str());
  if (const std::size_t nl = m.find('\n'); nl != std::string::npos) m.resize(nl);
  for (const char* severity : {"FATAL:", "ERROR:", "WARNING:", "NOTICE:"})
    if (m.rfind(severity, 0) == 0) m.erase(0, m.find_first_not_of(' ', std::string_view(severity).size()));
  return m;
}

std::string message_of(PGconn* pg) { return one_line(pg ? PQerrorMessage(pg) : "out of memory"); }

// The first row of a statement's answer (nullopt: no row), its values
// NULL as nullopt; NotReady when the connection broke under it, DbError
// when the database refused it.
using Row = std::vector<std::optional<std::string>>;
std::optional<Row> row_of(Connection& c, const char* sql, const std::vector<std::string>& params = {}) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  const int sent = params.empty() ? PQsendQuery(c.pg, sql)
                                  : PQsendQueryParams(c.pg, sql, static_cast<int>(values.size()), nullptr,
                                                      values.data(), nullptr, nullptr, 0);
  PGresult* r = sent == 1 ? last_result(c) : PQmakeEmptyPGresult(c.pg, PGRES_FATAL_ERROR);
  if (PQstatus(c.pg) != CONNECTION_OK) {
    PQclear(r);
    throw NotReady(message_of(c.pg));
  }
  if (failed(r)) throw statement_error(r, c.pg);
  std::optional<Row> out;
  if (PQntuples(r) > 0) {
    out.emplace();
    for (int i = 0; i < PQnfields(r); ++i)
      out->push_back(PQgetisnull(r, 0, i) ? std::nullopt : std::optional<std::string>(PQgetvalue(r, 0, i)));
  }
  PQclear(r);
  return out;
}

// The one value of a statement's answer, as row_of() reads it.
std::optional<std::string> value_of(Connection& c, const std::string& sql,
                                    const std::vector<std::string>& params = {}) {
  const std::optional<Row> row = row_of(c, sql.c_str(), params);
  return row && !row->empty() ? row->front() : std::nullopt;
}

bool gone_from_this_host(const Holder& h, const std::string& host) {
  if (h.host != host || h.pid <= 0 || h.pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH;
}

[[noreturn]] void stop_server(const std::string& why, const std::string& refused) {
  const std::string line = "corvance: " + lost(why, refused) + "\n";
  std::fflush(stdout);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

bool take(Held& h, const Holder& me, const std::string& url_setting, Earlier* earlier = nullptr);

std::string span(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// What check_own_session found of the present hold ("" when nothing), the
// wake-up drained.
std::string told_loss() {
  std::uint64_t n = 0;
  if (wake >= 0) {
    [[maybe_unused]] auto r = ::read(wake, &n, sizeof n);
  }
  std::lock_guard lock(mu);
  return std::exchange(told, std::string());
}

// Whether `fd` turns readable (or fails) within `within`; a word from
// check_own_session ends the wait too (`heard` gets it).
bool readable(int fd, milliseconds within, std::string* heard = nullptr) {
  const auto until = Clock::now() + within;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p[2] = {{fd, POLLIN, 0}, {heard ? wake : -1, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::max<long long>(0, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && p[1].revents) {
      if (std::string word = told_loss(); !word.empty()) {
        *heard = std::move(word);
        return true;
      }
      if (!p[0].revents) continue;
    }
    if (n != 0) return true;
    if (left <= 0) return false;
  }
}

// Asks the held connection for an answer. Waits as every answer is waited
// on (the pool's bounds), but the question asked after a silence is about
// the hold's own session: one the database no longer has is a lost hold
// (the lock went with it), however long the way here takes to say so; one
// that is not at work on the probe, or a database that can't be asked, is
// a frozen way to it. Returns how the hold was lost, or "" when it is
// still held.
std::string lost_at_probe(Held* h) {
  PGconn* pg = h->conn.pg;
  if (PQsendQuery(pg, h->probe.c_str()) != 1) return message_of(pg);
  const milliseconds silence = pool::answer_silence(), within = pool::answer_probe();
  while (PQisBusy(pg)) {
    const int fd = PQsocket(pg);
    if (fd < 0) break;
    std::string heard;
    const bool came = readable(fd, silence, &heard);
    if (!heard.empty()) {
      ::shutdown(fd, SHUT_RDWR);
      return heard;
    }
    if (!came) {
      Activity said = Activity::unknown;
      if (!h->session.empty()) {
        try {
          said = activity_asked(connect_params(h->url), kSessionState, h->session, within);
        } catch (const std::exception&) {
        }
      }
      std::string what;
      if (said == Activity::none)
        what = "the database no longer has its session";
      else if (said == Activity::idle)
        what = "the database says it is not at work on it";
      else if (said == Activity::unreachable)
        what = "the database could not be reached within " + span(within) + " to ask";
      else
        continue;  // at work on it, or it can't be told: wait on
      if (readable(fd, milliseconds(0))) continue;  // the answer came meanwhile
      ::shutdown(fd, SHUT_RDWR);
      return "no answer for " + span(silence) + ", and " + what;
    }
    if (!PQconsumeInput(pg)) break;
  }
  while (PGresult* r = PQgetResult(pg)) PQclear(r);
  // Refused (cancelled from outside, say) on a session that lives on: the
  // lock is still ours.
  return PQstatus(pg) == CONNECTION_OK ? "" : message_of(pg);
}

// Waits on the held connection until it is lost: what the database sends
// unasked (its word that it ends the session, or the socket's end) is read
// at once, and every `every` the connection is asked for an answer
// (lost_at_probe). Returns how it was lost.
std::string lost_after_watching(Held* h, milliseconds every) {
  PGconn* pg = h->conn.pg;
  std::string why;
  while (why.empty()) {
    const int fd = PQsocket(pg);
    if (fd < 0) {
      why = message_of(pg);
      break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(every.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && p[1].revents) {
      if (std::string word = told_loss(); !word.empty()) {
        // The database no longer has the session: the lock went with it.
        ::shutdown(fd, SHUT_RDWR);
        return word;
      }
      if (!p[0].revents) continue;
    }
    if (n != 0) {
      if (!PQconsumeInput(pg) || PQstatus(pg) != CONNECTION_OK) why = message_of(pg);
      while (PGnotify* x = PQnotifies(pg)) PQfreemem(x);
      continue;
    }
    why = lost_at_probe(h);
  }
  if (!h->notice.empty()) why = h->notice;
  if (why.empty()) why = "the connection was closed";
  return why;
}

// Holds the lock for the rest of the process's life. A lost hold (the
// database restarted, the session was ended, the database went silent) is
// taken again as soon as the database answers: while it is away nothing is
// written anyway, and the server serves again once it is back, as it does
// without a hold. Only when another server has taken the database meanwhile
// does this one stop, saying so.
void watch(Held* h, Holder me, std::string url_setting, milliseconds every, milliseconds pause) {
  while (true) {
    const std::string why = lost_after_watching(h, every);
    Earlier earlier;
    earlier.remember(h->session);
    for (int attempt = 1;; ++attempt) {
      auto next = std::make_unique<Held>();
      next->url = h->url;
      next->probe = h->probe;
      try {
        if (take(*next, me, url_setting, &earlier)) {
          log_line("db", "the hold on the database was lost (" + why + ") and is taken again");
          {
            std::lock_guard lock(mu);
            held = next.release();
            ++taken;
            told.clear();
          }
          retaken.notify_all();
          // The old connection is closed; its record stays (a few bytes a loss).
          PQfinish(h->conn.pg);
          h->conn.pg = nullptr;
          h = held;
          break;
        }
      } catch (const NotReady& e) {
        // Its session may have been granted the lock before the way to it
        // failed: it is this server's own too.
        earlier.remember(next->session);
        if (attempt == 1 || attempt % 10 == 0)
          log_line("db", "the hold on the database was lost (" + why +
                             "); it is taken again once the database answers (attempt " + std::to_string(attempt) +
                             "): " + e.what());
        std::this_thread::sleep_for(pause);
      } catch (const Refused& e) {
        stop_server(why, e.what());
      } catch (const std::exception& e) {
        // Refused by a database that is slow or busy (a time-out, too many
        // clients): not another server, so tried again like a silent one.
        earlier.remember(next->session);
        if (attempt == 1 || attempt % 10 == 0)
          log_line("db", "the hold on the database was lost (" + why + "); taking it again failed (attempt " +
                             std::to_string(attempt) + "): " + one_line(e.what()));
        std::this_thread::sleep_for(pause);
      }
    }
  }
}

// Ends this server's earlier session `session` from `c` and waits a moment
// for it to go (its row gone from pg_stat_activity). A refusal (a role
// that may not) leaves it to end by itself, said once a loss.
void end_earlier_session(Connection& c, const std::string& session, Earlier& earlier) {
  try {
    if (value_of(c, kEndSession, {session}) != "true") return;  // gone meanwhile, or not a server process
  } catch (const DbError& e) {
    if (!earlier.refusal_said)
      log_line("db", "this server's earlier session (server process " + process_of(session) +
                         ") could not be ended (" + one_line(e.what()) + "); waiting for it to end");
    earlier.refusal_said = true;
    return;
  }
  for (const auto until = Clock::now() + kEndWait; Clock::now() < until;) {
    if (!row_of(c, kSessionLives, {session})) return;
    std::this_thread::sleep_for(kEndLook);
  }
}

// One attempt: true once the lock is ours (and `h` holds its connection).
// `earlier` (null: none) is what a lost hold of this server left behind: a
// session of it found holding the lock is this server's own, never another
// server, and is ended instead of refused. Any other holder is another
// server's and is never ended, whatever its process number.
bool take(Held& h, const Holder& me, const std::string& url_setting, Earlier* earlier) {
  db::ConnectParams params = connect_params(h.url);
  params.keywords.emplace_back("application_name");
  params.values.emplace_back(kApplicationName);
  PGconn* pg = PQconnectdbParams(params.keyword_array().data(), params.value_array().data(), 0);
  h.conn.pg = pg;
  if (!pg || PQstatus(pg) != CONNECTION_OK) throw NotReady(hide_password(message_of(pg), h.url));
  // The database's word that it ends the session comes as a notice: kept
  // for the one sentence that tells the loss.
  PQsetNoticeProcessor(
      pg,
      [](void* notice, const char* m) {
        if (m && std::string_view(m).rfind("FATAL:", 0) == 0) *static_cast<std::string*>(notice) = one_line(m);
      },
      &h.notice);
  value_of(h.conn, kSessionSettings);
  h.session = value_of(h.conn, kThisSession).value_or("");
  const std::string lock = kTryLock + words_of(me);
  const std::string host = me.host;
  const auto until = Clock::now() + kGoneHolderWait;
  bool end_asked = false;  // this attempt has asked the database to end the earlier session
  while (true) {
    if (value_of(h.conn, lock) == "true") return true;
    const std::optional<Row> found = row_of(h.conn, kHolder);
    const std::optional<std::string> session = found ? (*found)[0] : std::nullopt;
    const std::string process = found && (*found)[1] ? *(*found)[1] : "";
    std::optional<std::string> text;
    if (found && (*found)[2] && !(*found)[2]->empty()) text = (*found)[2];
    const std::optional<Holder> holder = text ? holder_in(*text) : std::nullopt;
    if (earlier && earlier->own(session)) {
      if (Clock::now() >= until)
        throw NotReady("the database still holds this server's earlier session (server process " + process + ")");
      if (!end_asked) end_earlier_session(h.conn, *session, *earlier);
      end_asked = true;
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if ((!found || !text || (holder && gone_from_this_host(*holder, host))) && Clock::now() < until) {
      // Let go meanwhile, or on its way out.
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    throw Refused(refusal(holder, url_setting));
  }
}

}  // namespace

std::string words_of(const Holder& h) {
  return std::string(kMarker) + encode(h.host) + " pid=" + std::to_string(h.pid) + " data=" + encode(h.data_dir) +
         " end";
}

std::optional<Holder> holder_in(const std::string& statement) {
  const std::size_t at = statement.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(statement).substr(at + std::string_view(kMarker).size());
  // host pid=N data=D end: a text cut short (the database keeps the first
  // kilobyte of a statement) has no end and says nothing.
  const std::size_t pid_at = rest.find(" pid="), data_at = rest.find(" data="), end_at = rest.find(" end");
  if (pid_at == std::string_view::npos || data_at == std::string_view::npos || end_at == std::string_view::npos ||
      !(pid_at < data_at && data_at < end_at))
    return std::nullopt;
  const std::string_view pid_text = rest.substr(pid_at + 5, data_at - pid_at - 5);
  long long pid = 0;
  if (pid_text.empty() || pid_text.size() > 12) return std::nullopt;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  auto host = decode(rest.substr(0, pid_at));
  auto dir = decode(rest.substr(data_at + 6, end_at - data_at - 6));
  if (!host || !dir || host->empty()) return std::nullopt;
  return Holder{*host, pid, *dir};
}

std::string refusal(const std::optional<Holder>& h, const std::string& url_setting) {
  std::string who;
  if (h)
    who = " (host " + h->host + ", process " + std::to_string(h->pid) + ", data folder " + h->data_dir + ")";
  return "Another Corvance server already serves this database" + who +
         ". Stop it first, or point this one at a database of its own (" + url_setting + ").";
}

std::string lost(const std::string& why, const std::string& refused) {
  return "This server's hold on its database was lost (" + why + ") and could not be taken again: " + refused +
         " This one stops, so that two servers never write to one database.";
}

namespace {

// Asks the database, on a connection of its own, whether the hold's
// session still lives. One it no longer has is a lost hold: the watch is
// told at once and takes the hold again, or stops the server when another
// has taken the database; the caller (the thread that found a pooled
// connection lost, with the pool handing out nothing meanwhile) waits for
// that, so that nothing is written after another server's first write.
void check_own_session() {
  std::string url, session;
  unsigned now = 0;
  {
    std::lock_guard lock(mu);
    if (!held || held->session.empty()) return;
    url = held->url;
    session = held->session;
    now = taken;
  }
  const Activity said = activity_asked(connect_params(url), kSessionState, session, pool::answer_probe());
  if (said != Activity::none) return;  // it lives, lock and all, or can't be told: the watch goes on
  {
    std::lock_guard lock(mu);
    if (taken != now) return;  // taken again meanwhile
    told = "a connection of the pool was lost, and the database no longer has its session";
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
  std::unique_lock lock(mu);
  retaken.wait_for(lock, kRetakeWait, [&] { return taken != now; });
}

}  // namespace

void hold(const std::string& url, const std::string& data_dir, const Options& o) {
  std::lock_guard lock(mu);
  if (held && held->url == url) return;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(data_dir, ec);
  const Holder me{host_name(), ::getpid(), ec ? data_dir : dir.lexically_normal().string()};
  auto h = std::make_unique<Held>();
  h->url = url;
  try {
    if (take(*h, me, o.url_setting)) {
      h->probe = kProbe + words_of(me);
      held = h.release();
      if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      pool::on_connection_lost(check_own_session);
      std::thread(watch, held, me, o.url_setting, o.probe_every, o.pause).detach();
      return;
    }
  } catch (const NotReady& e) {
    throw NotReady(std::string("Could not connect to the database: ") + e.what());
  }
  throw NotReady("Could not connect to the database");
}

}  // namespace corvance::db::server_lock
