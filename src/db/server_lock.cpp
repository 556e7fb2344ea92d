#include "db/server_lock.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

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
// The holder's last statement: its lock or its probe, both carrying its
// words. Visible to sessions of the same role, which two servers on one
// DATABASE_URL are.
// Its server process first: "<pid> <statement>".
constexpr const char* kHolderStatement =
    "SELECT l.pid::text || ' ' || coalesce(a.query, '') FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 1131377270 AND l.objid = 1 "
    "AND l.objsubid = 2 AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "LIMIT 1";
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
constexpr milliseconds kRetryPause{200};

constexpr const char* kMarker = "corvance-server host=";

// Another server holds the lock.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Held {
  std::string url;
  std::string probe;
  // The server process of the hold's session at the database's end: once
  // its connection is given up here, that session may live on there, lock
  // and all, and is this server's own to end.
  int backend = 0;
  // The database's reason when it ends the session, told unasked.
  std::string notice;
  Connection conn;  // last: it closes before the rest goes
};

std::mutex mu;
Held* held = nullptr;  // never freed: the hold ends with the process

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

// The one value of a statement's answer; NotReady when the connection
// broke under it, DbError when the database refused it.
std::optional<std::string> value_of(Connection& c, const std::string& sql) {
  PGresult* r = PQsendQuery(c.pg, sql.c_str()) == 1 ? last_result(c) : PQmakeEmptyPGresult(c.pg, PGRES_FATAL_ERROR);
  if (PQstatus(c.pg) != CONNECTION_OK) {
    PQclear(r);
    throw NotReady(message_of(c.pg));
  }
  if (failed(r)) throw statement_error(r, c.pg);
  std::optional<std::string> out;
  if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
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

bool take(Held& h, const Holder& me, const std::string& url_setting, int earlier_backend = 0);

// Waits on the held connection until it is lost: what the database sends
// unasked (its word that it ends the session, or the socket's end) is read
// at once, and every `every` the connection is asked for an answer, which
// await_answer bounds like any other. Returns how it was lost.
std::string lost_after_watching(Held* h, milliseconds every) {
  PGconn* pg = h->conn.pg;
  std::string why;
  while (why.empty()) {
    const int fd = PQsocket(pg);
    if (fd < 0) {
      why = message_of(pg);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(every.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) {
      if (!PQconsumeInput(pg) || PQstatus(pg) != CONNECTION_OK) why = message_of(pg);
      while (PGnotify* x = PQnotifies(pg)) PQfreemem(x);
      continue;
    }
    try {
      value_of(h->conn, h->probe);
    } catch (const NotReady& e) {
      why = e.what();
    } catch (const std::exception&) {
      // Refused (cancelled from outside, say) on a session that lives on:
      // the lock is still ours.
    }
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
    for (int attempt = 1;; ++attempt) {
      auto next = std::make_unique<Held>();
      next->url = h->url;
      next->probe = h->probe;
      try {
        if (take(*next, me, url_setting, h->backend)) {
          log_line("db", "the hold on the database was lost (" + why + ") and is taken again");
          {
            std::lock_guard lock(mu);
            held = next.release();
          }
          // The old connection is closed; its record stays (a few bytes a loss).
          PQfinish(h->conn.pg);
          h->conn.pg = nullptr;
          h = held;
          break;
        }
      } catch (const NotReady& e) {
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
        if (attempt == 1 || attempt % 10 == 0)
          log_line("db", "the hold on the database was lost (" + why + "); taking it again failed (attempt " +
                             std::to_string(attempt) + "): " + one_line(e.what()));
        std::this_thread::sleep_for(pause);
      }
    }
  }
}

// Ends this server's earlier session `backend` from `c`, waiting a moment
// for it to go. A refusal (a role that may not) leaves it to end by itself.
// Returns whether it was asked; true too when it may not be (logged once),
// so that it is then waited out.
bool end_earlier_session(Connection& c, int backend) {
  try {
    // Waits up to 5 s for the process to exit; false when it takes longer.
    return value_of(c, "SELECT pg_terminate_backend(" + std::to_string(backend) + ", 5000)::text") == "true";
  } catch (const DbError& e) {
    log_line("db", "this server's earlier session (server process " + std::to_string(backend) +
                       ") could not be ended (" + one_line(e.what()) + "); waiting for it to end");
    return true;
  }
}

// One attempt: true once the lock is ours (and `h` holds its connection).
// `earlier_backend` is the server process of this server's own hold before
// it was lost (0: none): found holding the lock, it is this server's own
// session, never another server, and is ended instead of refused.
bool take(Held& h, const Holder& me, const std::string& url_setting, int earlier_backend) {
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
  const std::string lock = kTryLock + words_of(me);
  const std::string host = me.host;
  const auto until = Clock::now() + kGoneHolderWait;
  bool ended = false;  // the earlier session was asked to end, or may not be
  while (true) {
    if (value_of(h.conn, lock) == "true") {
      h.backend = PQbackendPID(h.conn.pg);
      return true;
    }
    const std::optional<std::string> found = value_of(h.conn, kHolderStatement);
    std::optional<std::string> text;
    int backend = 0;
    if (found) {
      const std::size_t space = found->find(' ');
      backend = std::atoi(found->substr(0, space).c_str());
      if (space != std::string::npos && space + 1 < found->size()) text = found->substr(space + 1);
    }
    const std::optional<Holder> holder = text ? holder_in(*text) : std::nullopt;
    // Its own words, or none readable (the statement text not tracked):
    // the server process is the one this server held the lock with.
    const bool own = earlier_backend > 0 && backend == earlier_backend &&
                     (!holder || (holder->host == host && holder->pid == me.pid));
    if (own) {
      if (Clock::now() >= until)
        throw NotReady("the database still holds this server's earlier session (server process " +
                       std::to_string(backend) + ")");
      if (!ended) ended = end_earlier_session(h.conn, backend);
      if (!ended) std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if ((!text || (holder && gone_from_this_host(*holder, host))) && Clock::now() < until) {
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
      std::thread(watch, held, me, o.url_setting, o.probe_every, o.pause).detach();
      return;
    }
  } catch (const NotReady& e) {
    throw NotReady(std::string("Could not connect to the database: ") + e.what());
  }
  throw NotReady("Could not connect to the database");
}

}  // namespace corvance::db::server_lock
