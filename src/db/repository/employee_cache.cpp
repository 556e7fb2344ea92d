#include "db/repository/employee_cache.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "db/connect.h"
#include "db/repository/employee_repo.h"
#include "db/session.h"

namespace corvance::employee_cache {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTag = "db";
constexpr const char* kApplicationName = "corvance-employee-cache";
// A plain NOTIFY statement: backups screen function bodies for pg_* names.
constexpr const char* kFunctionBody = R"(
BEGIN
    NOTIFY employees_changed;
    RETURN NULL;
END;
)";

// Whether the function and both triggers stand as trigger_sql() makes them.
// Then the listener changes nothing, so a reconnect (a restore's, say)
// takes no lock on employees.
constexpr const char* kTriggerInPlace = R"(SELECT count(*) = 2
FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid
WHERE t.tgrelid = to_regclass('employees')
  AND p.oid = to_regprocedure('employees_notify_change()')
  AND p.prosrc = $1
  AND t.tgenabled <> 'D' AND t.tgqual IS NULL AND t.tgnargs = 0
  AND ((t.tgname = 'employees_notify_change' AND t.tgtype = 28)
    OR (t.tgname = 'employees_notify_truncate' AND t.tgtype = 32)))";

constexpr milliseconds kConnectTimeout{10000};
// How long what we send may sit unsent (a peer that takes in nothing).
constexpr milliseconds kSendTimeout{30000};
// The listener's connection is idle by design, so nothing would show that
// it went silent: at least once per the pool's silence bound (10 s) it
// sends a trivial statement, whose answer must come as a request's would,
// only sooner: after 2 s of silence the database is asked, within 3 s,
// whether it is at work on it. A silent listener is known within 15 s, and
// a false alarm costs only a reconnect and a cache filled anew.
constexpr const char* kAlive = "SELECT 1";
constexpr milliseconds kAliveSilence{2000};
constexpr milliseconds kAliveProbe{3000};
constexpr milliseconds kMaxPause{10000};
// A connection that lived this long starts the next streak of pauses anew.
constexpr milliseconds kSettled{10000};

struct State {
  std::shared_mutex mu;
  std::unordered_map<long long, std::optional<db::Employee>> rows;
  std::uint64_t generation = 0;  // grows whenever the rows are forgotten
  std::uint64_t epoch = 0;       // grows when the listener must connect anew
  bool listening = false;
  bool stopping = false;

  std::mutex thread_mu;  // start and stop
  std::thread thread;
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::mutex hook_mu;
  std::function<void(long long)> after_read;
  std::function<void()> before_connect;
  std::function<void(const std::string&)> after_notice;

  // Under mu, exclusively.
  void forget() {
    rows.clear();
    ++generation;
  }
};

// Never destroyed: a request thread may still look up during exit.
State& state() {
  static State* s = new State;
  return *s;
}

void wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state().wake_fd, &one, sizeof one);
}

void drain_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(state().wake_fd, &count, sizeof count);
}

// The pool now points at a database (maybe another one): nothing read
// before counts, and the listener must connect there anew.
void reconnect() {
  State& s = state();
  {
    std::unique_lock lock(s.mu);
    s.listening = false;
    ++s.epoch;
    s.forget();
  }
  wake();
}

// Whether the listener may carry on with the connection of `epoch`.
bool current(std::uint64_t epoch) {
  State& s = state();
  std::shared_lock lock(s.mu);
  return !s.stopping && s.epoch == epoch;
}

bool go_live(std::uint64_t epoch) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.stopping || s.epoch != epoch) return false;
  s.listening = true;
  s.forget();  // changes made before LISTEN sent no notice to us
  return true;
}

void go_dark() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.listening = false;
  s.forget();
}

std::string message_of(PGconn* pg) {
  std::string m = pg ? PQerrorMessage(pg) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

enum class Wait { Ready, Interrupted, TimedOut };

// Waits for `events` on `fd` (or only for the timeout when fd < 0), giving
// up when the listener is stopped or sent to another database.
Wait wait_for(int fd, short events, milliseconds timeout, std::uint64_t epoch) {
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? milliseconds(0) : timeout);
  while (true) {
    if (!current(epoch)) return Wait::Interrupted;
    int left = -1;
    if (!forever)
      left = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count()));
    pollfd fds[2] = {{state().wake_fd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, fd >= 0 ? 2 : 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Ready;  // let libpq find out what is wrong
    if (fds[0].revents) drain_wake();
    if (!current(epoch)) return Wait::Interrupted;
    if (fd >= 0 && fds[1].revents) return Wait::Ready;
    if (n == 0) return Wait::TimedOut;
  }
}

// An asynchronous connect, so stopping never waits for a slow server.
// `plain`: the address with our time-outs, for the database to be asked
// about this connection on another.
PGconn* open_connection(std::uint64_t epoch, db::ConnectParams& plain, std::string& error) {
  // The time-outs of every connection of ours; this one has a name of its
  // own as well, seen in pg_stat_activity.
  try {
    plain = db::connect_params(db::pool::database_url());
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  db::ConnectParams params = plain;
  params.keywords.emplace_back("application_name");
  params.values.emplace_back(kApplicationName);
  PGconn* pg = PQconnectStartParams(params.keyword_array().data(), params.value_array().data(), 0);
  PostgresPollingStatusType st =
      pg && PQstatus(pg) != CONNECTION_BAD ? PGRES_POLLING_WRITING : PGRES_POLLING_FAILED;
  while (st != PGRES_POLLING_OK) {
    Wait w = Wait::Ready;
    if (st != PGRES_POLLING_FAILED)
      w = wait_for(PQsocket(pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, kConnectTimeout, epoch);
    if (st == PGRES_POLLING_FAILED || w != Wait::Ready) {
      error = w == Wait::TimedOut ? "timed out connecting" : message_of(pg);
      if (pg) PQfinish(pg);
      return nullptr;
    }
    st = PQconnectPoll(pg);
  }
  return pg;
}

// Finishes the query just sent; false with `error` when a statement was
// refused, the connection failed or went silent, or the listener was told
// to leave it. `first_value`: the first value of the last result.
bool exchange(PGconn* pg, int sent, const db::AnswerCheck& check, std::uint64_t epoch, std::string& error,
              std::string* first_value = nullptr) {
  if (!sent) {
    error = message_of(pg);
    return false;
  }
  for (int f = PQflush(pg); f != 0; f = PQflush(pg)) {
    Wait w = f < 0 ? Wait::Ready : wait_for(PQsocket(pg), POLLIN | POLLOUT, kSendTimeout, epoch);
    if (w != Wait::Ready || f < 0 || !PQconsumeInput(pg)) {
      error = w == Wait::TimedOut      ? "the database took in nothing"
              : w == Wait::Interrupted ? "interrupted"
                                       : message_of(pg);
      return false;
    }
  }
  std::string silence;
  PGresult* r = db::last_result(pg, check, &silence);
  if (!r) {
    error = "interrupted";
    return false;
  }
  const auto st = PQresultStatus(r);
  const bool ok = silence.empty() && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
  if (!silence.empty())
    error = "the database stopped answering: " + silence;
  else if (!ok)
    error = *PQresultErrorMessage(r) ? PQresultErrorMessage(r) : message_of(pg);
  else if (first_value && st == PGRES_TUPLES_OK && PQntuples(r) > 0)
    *first_value = PQgetvalue(r, 0, 0);
  PQclear(r);
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  return ok;
}

// The pool's check on the listener's connection, given up on when the
// listener is stopped or sent to another database.
db::AnswerCheck check_for(const db::ConnectParams& params, std::uint64_t epoch) {
  db::AnswerCheck check;
  check.ask = params;
  check.wake_fd = state().wake_fd;
  check.interrupted = [epoch] {
    drain_wake();
    return !current(epoch);
  };
  return check;
}

// Makes sure of the trigger, then LISTENs.
bool set_up(PGconn* pg, const db::AnswerCheck& check, std::uint64_t epoch, std::string& error) {
  // The server's word that it ended the connection arrives as a notice;
  // the loss is reported once, by us, in our own form.
  PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(pg, 1) != 0) {
    error = message_of(pg);
    return false;
  }
  std::string in_place;
  const char* params[] = {kFunctionBody};
  if (!exchange(pg, PQsendQueryParams(pg, kTriggerInPlace, 1, nullptr, params, nullptr, nullptr, 0), check,
                epoch, error, &in_place))
    return false;
  // One implicit transaction; the lock timeout keeps a busy employees table
  // from holding writers up behind us.
  std::string sql;
  if (in_place != "t") {
    sql = "SET lock_timeout = '5s';\n";
    sql += trigger_sql();
  }
  sql += "LISTEN ";
  sql += kChannel;
  sql += ";";
  return exchange(pg, PQsendQuery(pg, sql.c_str()), check, epoch, error);
}

// Forgets the cache at every notice, each notice taken in, and proves the
// connection alive between them. Returns true when the connection was lost
// or went silent (`error` says which), false when the listener was told to
// leave it.
bool watch(PGconn* pg, db::AnswerCheck check, std::uint64_t epoch, std::string& error) {
  const milliseconds every = db::pool::answer_silence();
  check.silence = std::min(kAliveSilence, every);
  check.probe = std::min(kAliveProbe, db::pool::answer_probe());
  auto next_proof = Clock::now() + every;
  while (true) {
    if (PQsocket(pg) < 0) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(next_proof - Clock::now());
    const Wait w = left.count() > 0 ? wait_for(PQsocket(pg), POLLIN, left, epoch) : Wait::TimedOut;
    if (w == Wait::Interrupted) return false;
    if (w == Wait::TimedOut) {
      // Notices that come meanwhile wait in libpq's queue.
      if (!exchange(pg, PQsendQuery(pg, kAlive), check, epoch, error)) return current(epoch);
      next_proof = Clock::now() + every;
    } else if (!PQconsumeInput(pg)) {
      error = message_of(pg);
      return true;
    }
    std::vector<std::string> payloads;
    while (PGnotify* n = PQnotifies(pg)) {
      payloads.emplace_back(n->extra ? n->extra : "");
      PQfreemem(n);
    }
    if (!payloads.empty()) {
      invalidate();
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(state().hook_mu);
        hook = state().after_notice;
      }
      if (hook)
        for (const auto& p : payloads) hook(p);
    }
    if (PQstatus(pg) != CONNECTION_OK) {
      error = message_of(pg);
      return true;
    }
  }
}

void run_listener() {
  State& s = state();
  int failures = 0;
  bool reported = false;  // a failure was printed; print the recovery too
  while (true) {
    std::uint64_t epoch;
    {
      std::shared_lock lock(s.mu);
      if (s.stopping) return;
      epoch = s.epoch;
    }
    std::string error;
    try {
      std::function<void()> hook;
      {
        std::lock_guard lock(s.hook_mu);
        hook = s.before_connect;
      }
      if (hook) hook();
      db::ConnectParams params;
      PGconn* pg = open_connection(epoch, params, error);
      const db::AnswerCheck check = check_for(params, epoch);
      if (pg && set_up(pg, check, epoch, error) && go_live(epoch)) {
        if (reported) log_line(kTag, "employee cache: listening for changes again");
        reported = false;
        const auto since = Clock::now();
        const bool lost = watch(pg, check, epoch, error);
        // Whatever was cached may have missed a notice: gone at once.
        go_dark();
        PQfinish(pg);
        // Often the first to find the way to the database frozen or the
        // session ended there: the hold asks about its own.
        if (lost && current(epoch)) db::pool::connection_lost();
        if (Clock::now() - since >= kSettled) failures = 0;
        if (!lost) continue;
        if (error.empty()) error = "connection lost";
      } else if (pg) {
        PQfinish(pg);
      }
    } catch (const std::exception& e) {
      go_dark();
      error = e.what();
    } catch (...) {
      go_dark();
      error = "unknown error";
    }
    if (!current(epoch)) continue;  // stopped, or a new database: no pause
    if (!reported) {
      log_line(kTag, "employee cache: not listening for changes (" + error +
                         "); signed-in lookups read the database until it is back");
      reported = true;
    }
    const milliseconds pause =
        failures == 0 ? milliseconds(0) : std::min(kMaxPause, milliseconds(250) * (1 << std::min(failures - 1, 6)));
    ++failures;
    if (pause.count() > 0) wait_for(-1, 0, pause, epoch);
  }
}

std::function<void(long long)> after_read_hook() {
  State& s = state();
  std::lock_guard lock(s.hook_mu);
  return s.after_read;
}

}  // namespace

// The trigger is made here, by the listener, and not by a revision of the
// schema history. The history and its version row are shared with every
// earlier build and with the backups they made (migrations/runner.h): a
// revision of our own would put each database, and every backup taken
// after it, at a revision no earlier build knows, so an earlier build would
// refuse to start on that database ("made by a newer version") and refuse
// those backups at a restore. Restores are whole this way too: a backup
// carries the trigger, and a database restored from one made before the
// trigger existed gets it when the listener connects there anew after the
// pool's dispose().
std::string trigger_sql() {
  std::string sql =
      "CREATE OR REPLACE FUNCTION employees_notify_change() RETURNS trigger\n"
      "LANGUAGE plpgsql\nAS $$";
  sql += kFunctionBody;
  sql +=
      "$$;\n"
      "CREATE OR REPLACE TRIGGER employees_notify_change\n"
      "AFTER INSERT OR UPDATE OR DELETE ON employees\n"
      "FOR EACH STATEMENT EXECUTE FUNCTION employees_notify_change();\n"
      "CREATE OR REPLACE TRIGGER employees_notify_truncate\n"
      "AFTER TRUNCATE ON employees\n"
      "FOR EACH STATEMENT EXECUTE FUNCTION employees_notify_change();\n";
  return sql;
}

std::optional<db::Employee> get_employee(long long employee_id) {
  State& s = state();
  std::uint64_t seen = 0;
  bool cached = false;
  {
    std::shared_lock lock(s.mu);
    if (s.listening) {
      if (auto it = s.rows.find(employee_id); it != s.rows.end()) return it->second;
      seen = s.generation;
      cached = true;
    }
  }
  auto row = employee_repo::get_employee_by_id(employee_id);
  if (!cached) return row;
  if (auto hook = after_read_hook()) hook(employee_id);
  // Stored only when nothing was forgotten since the generation was read
  // (before the database read): a notice in between means the row may
  // already be stale.
  std::unique_lock lock(s.mu);
  if (s.listening && s.generation == seen) s.rows.emplace(employee_id, row);
  return row;
}

void invalidate() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.forget();
}

void start_listener() {
  State& s = state();
  std::lock_guard lock(s.thread_mu);
  if (s.thread.joinable()) return;
  static std::once_flag hooked;
  std::call_once(hooked, [] { db::pool::on_dispose(reconnect); });
  {
    std::unique_lock state_lock(s.mu);
    s.stopping = false;
  }
  s.thread = std::thread(run_listener);
}

void stop_listener() {
  State& s = state();
  std::lock_guard lock(s.thread_mu);
  if (!s.thread.joinable()) return;
  {
    std::unique_lock state_lock(s.mu);
    s.stopping = true;
    s.listening = false;
    s.forget();
  }
  wake();
  s.thread.join();
}

bool listening() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.listening;
}

std::uint64_t generation() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.generation;
}

void set_after_read_hook(std::function<void(long long)> hook) {
  State& s = state();
  std::lock_guard lock(s.hook_mu);
  s.after_read = std::move(hook);
}

void set_before_connect_hook(std::function<void()> hook) {
  State& s = state();
  std::lock_guard lock(s.hook_mu);
  s.before_connect = std::move(hook);
}

void set_after_notice_hook(std::function<void(const std::string&)> hook) {
  State& s = state();
  std::lock_guard lock(s.hook_mu);
  s.after_notice = std::move(hook);
}

}  // namespace corvance::employee_cache
