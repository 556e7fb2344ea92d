// Waiting on the database's answers with an eye on the peer: a database
// that stops answering without closing its socket (a cut cable, a switched
// off host, a tunnel or proxy whose far side is gone) would otherwise hold
// the request waiting on it for as long as TCP takes to notice, which is
// never when the silent peer is a proxy on this host: its kernel
// acknowledges our data and answers keep-alive probes. A time limit on the
// answer itself would cut real long statements (a report over years), so
// the database is asked instead, on a connection of its own, whether it is
// still at work for the silent connection.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "core/log.h"
#include "db/connection.h"

namespace corvance::db {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<long long> g_silence_ms{10000};
std::atomic<long long> g_probe_ms{5000};

// Whether `fd` has something for `events` (or an error) before `deadline`.
bool ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return true;  // ready, or an error libpq will report
    if (left <= 0) return false;
  }
}

enum class Said { at_work, not_at_work, unreachable, unknown, absent };

// The state of the server process that serves the silent connection, and
// what it waits for: a process that has answered (idle) or waits to read
// from or write to a client that hears nothing (ClientRead, ClientWrite) is
// not at work for it.
constexpr const char* kBackendState =
    "SELECT state, wait_event FROM pg_stat_activity WHERE pid = $1::int";

struct Finish {
  PGconn* pg;
  ~Finish() { PQfinish(pg); }
};

// What the database at `where` says of the server process that `sql`
// picks by its one parameter (its first row: state, wait_event), asked on
// a connection of its own within `within`.
Said ask(const ConnectParams& where, const char* sql, const std::string& param, milliseconds within) {
  const auto deadline = Clock::now() + within;
  PGconn* pg = PQconnectStartParams(where.keyword_array().data(), where.value_array().data(), 0);
  Finish finish{pg};
  if (!pg || PQstatus(pg) == CONNECTION_BAD) return Said::unknown;
  for (auto st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(pg)) {
    // Turned away at once (refused, too many clients, a password): the
    // database, or the way to it, is not silent.
    if (st == PGRES_POLLING_FAILED) return Said::unknown;
    if (!ready(PQsocket(pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) return Said::unreachable;
  }
  const char* values[] = {param.c_str()};
  if (PQsetnonblocking(pg, 1) != 0 || PQsendQueryParams(pg, sql, 1, nullptr, values, nullptr, nullptr, 0) != 1)
    return Said::unknown;
  for (int f = PQflush(pg); f != 0; f = PQflush(pg)) {
    if (f < 0) return Said::unknown;
    if (!ready(PQsocket(pg), POLLOUT, deadline)) return Said::unreachable;
  }
  while (PQisBusy(pg)) {
    if (!ready(PQsocket(pg), POLLIN, deadline)) return Said::unreachable;
    if (!PQconsumeInput(pg)) return Said::unknown;
  }
  PGresult* r = PQgetResult(pg);
  Said said = Said::unknown;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 0) said = Said::absent;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) >= 1 && !PQgetisnull(r, 0, 0)) {
    const std::string_view state = PQgetvalue(r, 0, 0);
    const std::string_view waits = PQgetisnull(r, 0, 1) ? "" : PQgetvalue(r, 0, 1);
    if (state == "active")
      said = waits == "ClientRead" || waits == "ClientWrite" ? Said::not_at_work : Said::at_work;
    else if (state.rfind("idle", 0) == 0)
      said = Said::not_at_work;
  }
  PQclear(r);
  return said;
}

// What the database at `where` says of its server process `backend`.
Said ask_about(const ConnectParams& where, int backend, milliseconds within) {
  const Said said = ask(where, kBackendState, std::to_string(backend), within);
  // No row: the process is gone, or the pid is a stand-in (a connection
  // pooler's): TCP will tell.
  return said == Said::absent ? Said::unknown : said;
}

std::string span(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// Waits until the next result on `pg` can be read without blocking. When
// nothing comes for `silence`, asks the database at where() (nullopt: it
// can't be told) whether it is still at work for `pg`; when it says not,
// or can't be reached within `probe`, shuts `pg` down and says why. With
// `wake_fd`, a readable descriptor lets `interrupted()` end the wait.
template <class Where, class Interrupted>
Waited wait_on(PGconn* pg, milliseconds silence, milliseconds probe, const Where& where, int wake_fd,
               const Interrupted& interrupted, std::string* why) {
  Waited out = Waited::answered;
  while (PQisBusy(pg)) {
    const int fd = PQsocket(pg);
    if (fd < 0) break;
    const auto deadline = Clock::now() + silence;
    bool heard;
    if (wake_fd < 0) {
      heard = ready(fd, POLLIN, deadline);
    } else {
      while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(std::max<long long>(0, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && p[1].revents && interrupted()) return Waited::interrupted;
        if (n != 0 && (n < 0 || p[0].revents)) {
          heard = true;
          break;
        }
        if (left <= 0) {
          heard = false;
          break;
        }
      }
    }
    if (!heard) {
      const int backend = PQbackendPID(pg);
      const std::optional<ConnectParams> at = where();
      const Said said = at ? ask_about(*at, backend, probe) : Said::unknown;
      if (said != Said::not_at_work && said != Said::unreachable) continue;  // at work: wait on
      if (ready(fd, POLLIN, Clock::now())) continue;  // the answer came meanwhile
      const std::string reason = said == Said::unreachable
                                     ? "could not be reached in " + std::to_string(probe.count()) + " ms"
                                     : std::string("says it is not at work on it");
      log_line("db", "no answer from server process " + std::to_string(backend) + " for " +
                         std::to_string(silence.count()) + " ms, and the database " + reason +
                         "; the connection is dropped");
      if (why)
        *why = "nothing came for " + span(silence) + ", and the database " +
               (said == Said::unreachable ? "could not be reached within " + span(probe) + " to ask"
                                          : std::string("says it is not at work on it"));
      // What libpq reads next is the end of the stream: the connection is
      // broken for it, as for a database that closed it.
      ::shutdown(fd, SHUT_RDWR);
      out = Waited::given_up;
    }
    if (!PQconsumeInput(pg)) break;  // broken: PQgetResult says so
  }
  return out;
}

// PQexec's rule over `await`: the last result, or the first failure.
template <class Await>
PGresult* collect(PGconn* pg, const Await& await) {
  PGresult* out = nullptr;
  while (true) {
    if (!await()) {
      PQclear(out);
      return nullptr;
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r);
    if (out && PQresultStatus(out) == PGRES_FATAL_ERROR) {
      PQclear(r);
    } else {
      PQclear(out);
      out = r;
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) break;
  }
  return out ? out : PQmakeEmptyPGresult(pg, PGRES_FATAL_ERROR);
}

milliseconds own_or(milliseconds own, const std::atomic<long long>& pools) {
  const milliseconds p(pools.load(std::memory_order_relaxed));
  return own.count() > 0 ? own : p;
}

// The busiest of the server processes serving connections of one name,
// this question's own left out (it may carry the same name).
constexpr const char* kNamedState =
    "SELECT state, wait_event FROM pg_stat_activity WHERE application_name = $1 AND pid <> pg_backend_pid() "
    "ORDER BY coalesce(state = 'active' AND wait_event IS DISTINCT FROM 'ClientRead' "
    "AND wait_event IS DISTINCT FROM 'ClientWrite', false) DESC LIMIT 1";

Activity activity(Said said) {
  switch (said) {
    case Said::at_work: return Activity::at_work;
    case Said::not_at_work: return Activity::idle;
    case Said::absent: return Activity::none;
    case Said::unreachable: return Activity::unreachable;
    case Said::unknown: break;
  }
  return Activity::unknown;
}

}  // namespace

Activity activity_of(const std::string& conninfo, const std::string& application_name,
                     std::chrono::milliseconds within) {
  ConnectParams where;
  try {
    where = connect_params(conninfo);
  } catch (const std::exception&) {
    return Activity::unknown;
  }
  return activity(ask(where, kNamedState, application_name, within));
}

Activity activity_asked(const ConnectParams& where, const char* sql, const std::string& param,
                        std::chrono::milliseconds within) {
  return activity(ask(where, sql, param, within));
}

void await_answer(Connection& c) {
  const auto pool_url = []() -> std::optional<ConnectParams> {
    try {
      return connect_params(pool::database_url());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const milliseconds silence(g_silence_ms.load(std::memory_order_relaxed));
  const milliseconds probe(g_probe_ms.load(std::memory_order_relaxed));
  if (wait_on(c.pg, silence, probe, pool_url, -1, [] { return false; }, nullptr) == Waited::given_up)
    c.stalled = true;
}

PGresult* last_result(Connection& c) {
  PGresult* r = collect(c.pg, [&] {
    await_answer(c);
    return true;
  });
  note_result_size(c, r);
  return r;
}

Waited await_answer(PGconn* pg, const AnswerCheck& check, std::string* why) {
  return wait_on(
      pg, own_or(check.silence, g_silence_ms), own_or(check.probe, g_probe_ms),
      [&] { return std::optional<ConnectParams>(check.ask); }, check.wake_fd,
      [&] { return check.interrupted && check.interrupted(); }, why);
}

PGresult* last_result(PGconn* pg, const AnswerCheck& check, std::string* why) {
  return collect(pg, [&] { return await_answer(pg, check, why) != Waited::interrupted; });
}

std::string address_of(PGconn* pg) {
  const char* host = PQhost(pg);
  const char* port = PQport(pg);
  const char* name = PQdb(pg);
  std::string out = host && *host ? host : "localhost";
  if (port && *port) out += std::string(":") + port;
  if (name && *name) out += std::string("/") + name;
  return out;
}

namespace pool {
void set_answer_check(milliseconds silence, milliseconds probe) {
  g_silence_ms = silence.count();
  g_probe_ms = probe.count();
}
milliseconds answer_silence() { return milliseconds(g_silence_ms.load(std::memory_order_relaxed)); }
milliseconds answer_probe() { return milliseconds(g_probe_ms.load(std::memory_order_relaxed)); }
}  // namespace pool

}  // namespace corvance::db
