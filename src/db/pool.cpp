// The process's connection pool: at most 15 connections, opened lazily,
// handed out first come first served, and the report of a thread that asks
// for a second one while it holds one.
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/log.h"
#include "db/connection.h"
#include "db/nested_acquire.h"

namespace corvance::db {

namespace {

// Connections the calling thread holds now. A thread that holds one and
// waits for another can wait for ever once every connection is held the
// same way, so asking twice is a fault wherever it happens.
thread_local std::atomic<int> tl_held{0};
// Live pool::NestedAllowed guards of the calling thread.
thread_local int tl_nested_allowed = 0;

enum class NestedPolicy { log, abort };

// CORVANCE_NESTED_ACQUIRE=abort (set for every test) stops the process at
// the first nested acquire, with a backtrace: a thrown error could be
// swallowed by a best-effort step and the fault go unseen. Otherwise one
// line is logged (at most once a minute) and the request goes on; it may
// still be served.
NestedPolicy nested_policy() {
  static const NestedPolicy p = [] {
    const char* v = std::getenv("CORVANCE_NESTED_ACQUIRE");
    return v && std::string_view(v) == "abort" ? NestedPolicy::abort : NestedPolicy::log;
  }();
  return p;
}

void report_nested_acquire(int held) {
  const std::string msg = "a connection was asked for by a thread that holds " +
                          std::to_string(held) + " already";
  if (nested_policy() == NestedPolicy::abort) {
    log_line("db", msg + "; stopping (CORVANCE_NESTED_ACQUIRE=abort)");
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::abort();
  }
  static std::atomic<long long> last_logged{0};
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long last = last_logged.load();
  if ((last == 0 || now - last >= 60) && last_logged.compare_exchange_strong(last, now))
    log_line("db", msg);
}

// The check a lost pooled connection sets off (pool::on_connection_lost):
// while it runs, no connection is handed out.
std::mutex g_loss_mu;
std::condition_variable g_loss_cv;
std::function<void()> g_loss_hook;
bool g_loss_checking = false;

void wait_for_loss_check(std::chrono::milliseconds at_most) {
  std::unique_lock lock(g_loss_mu);
  g_loss_cv.wait_for(lock, at_most, [] { return !g_loss_checking; });
}

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // At exit: the closing thread is stopped and waited for.
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    reaper_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // A copy: configure() may replace the URL while a caller still uses it.
  std::string url() {
    std::lock_guard lock(mu_);
    if (!url_) {
      env::load_default_env_file();
      url_ = env::require("DATABASE_URL");
    }
    return *url_;
  }

  void configure(const std::string& url) {
    dispose();
    std::lock_guard lock(mu_);
    url_ = url;
  }

  void set_overflow_idle(std::chrono::milliseconds idle) {
    {
      std::lock_guard lock(mu_);
      overflow_idle_ = idle;
    }
    reaper_cv_.notify_all();
  }

  void set_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    wait_ = wait;
  }
  std::chrono::milliseconds wait_now() {
    std::lock_guard lock(mu_);
    return wait_;
  }

  std::unique_ptr<Connection> acquire(std::optional<std::chrono::milliseconds> wait) {
    if (const int held = tl_held.load(std::memory_order_relaxed); held > 0 && tl_nested_allowed == 0)
      report_nested_acquire(held);
    wait_for_loss_check(wait.value_or(wait_now()));
    auto c = take(wait);
    c->holder = &tl_held;
    tl_held.fetch_add(1, std::memory_order_relaxed);
    return c;
  }

  // Returns a connection (or a failed slot when c is null).
  void give_back(std::unique_ptr<Connection> c) {
    if (c) c->let_go();
    put_back(std::move(c));
  }

  void dispose() {
    std::deque<std::unique_ptr<Connection>> drop;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      drop.swap(idle_);
    }
    reaper_cv_.notify_all();
  }

 private:
  // Waiters are served first come, first served: a returned connection (or
  // a free slot) goes straight to the oldest waiter, so a busy server can't
  // starve one request while newer ones barge in.
  std::unique_ptr<Connection> take(std::optional<std::chrono::milliseconds> wait) {
    std::string url = this->url();
    std::unique_lock lock(mu_);
    std::unique_ptr<Connection> got;
    if (waiters_.empty() && !idle_.empty()) {
      got = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      return got;
    }
    if (waiters_.empty() && in_use_ < pool::kMaxConnections) {
      ++in_use_;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      bool served = me.cv.wait_for(lock, wait.value_or(wait_), [&] { return me.served; });
      if (!served) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        throw PoolTimeout("Timed out waiting for a free database connection.");
      }
      if (me.conn) return std::move(me.conn);
      // Handed a free slot: open a new connection below.
    }
    unsigned gen = generation_;
    lock.unlock();
    // Connect outside the lock: a slow server must not block other callers.
    auto c = std::make_unique<Connection>();
    c->generation = gen;
    c->pg = connect(url);
    if (PQstatus(c->pg) != CONNECTION_OK) {
      std::string msg = hide_password(trim_message(PQerrorMessage(c->pg)), url);
      put_back(nullptr);
      throw DbError("Could not connect to the database: " + msg, "08001");
    }
    c->pooled = true;
    return c;
  }

  void put_back(std::unique_ptr<Connection> c) {
    std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is released
    std::lock_guard lock(mu_);
    if (c) {
      bool healthy = PQstatus(c->pg) == CONNECTION_OK && !c->retire &&
                     PQtransactionStatus(c->pg) == PQTRANS_IDLE && c->generation == generation_;
      if (!healthy) closing.push_back(std::move(c));
    }
    if (!waiters_.empty()) {
      // Hand over the connection, or the slot when there is none to reuse.
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(c);
      w->served = true;
      w->cv.notify_one();
      return;
    }
    --in_use_;
    if (c) {
      c->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(std::move(c));
    }
    take_overflow(closing);
    // Those left beyond the five close when their time is up, whether or
    // not another is given back by then.
    if (idle_.size() > static_cast<std::size_t>(pool::kMaxIdle)) {
      if (!reaper_.joinable()) reaper_ = std::thread([this] { close_when_due(); });
      reaper_cv_.notify_all();
    }
  }

  // Five stay open between uses. The overflow connections close once they
  // have sat unused for a while, so a busy spell doesn't pay a new
  // connection per request. Idle ones are reused newest first, so the
  // oldest at the front are the ones that go. Called with mu_ held; the
  // caller closes them once it has let go of it.
  template <class Out>
  void take_overflow(Out& closing) {
    auto cutoff = std::chrono::steady_clock::now() - overflow_idle_;
    while (idle_.size() > static_cast<std::size_t>(pool::kMaxIdle) &&
           idle_.front()->idle_since <= cutoff) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  // The pool's own thread, started with the first overflow connection
  // given back and stopped at exit: it sleeps until the oldest overflow
  // connection's time is up (or for good while there is none), so a quiet
  // spell closes them even when nothing is given back.
  void close_when_due() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      std::vector<std::unique_ptr<Connection>> closing;
      take_overflow(closing);
      if (!closing.empty()) {
        lock.unlock();
        closing.clear();  // closed outside the lock
        lock.lock();
        continue;
      }
      if (idle_.size() > static_cast<std::size_t>(pool::kMaxIdle))
        reaper_cv_.wait_until(lock, idle_.front()->idle_since + overflow_idle_);
      else
        reaper_cv_.wait(lock);
    }
  }

  struct Waiter {
    std::condition_variable cv;
    bool served = false;
    std::unique_ptr<Connection> conn;
  };

  std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::optional<std::string> url_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int in_use_ = 0;
  unsigned generation_ = 0;
  std::chrono::milliseconds wait_{30000};
  std::chrono::milliseconds overflow_idle_{10000};
  std::condition_variable reaper_cv_;
  std::thread reaper_;
  bool stopping_ = false;
};

Pool& the_pool() {
  static Pool p;
  return p;
}

}  // namespace

namespace pool {
namespace {
std::mutex g_dispose_hook_mu;
std::function<void()> g_dispose_hook;

void after_dispose() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_dispose_hook_mu);
    hook = g_dispose_hook;
  }
  if (hook) hook();
}
}  // namespace

std::string database_url() { return the_pool().url(); }
void configure(const std::string& url) {
  the_pool().configure(url);
  after_dispose();
}
void dispose() {
  the_pool().dispose();
  after_dispose();
}
void on_dispose(std::function<void()> hook) {
  std::lock_guard lock(g_dispose_hook_mu);
  g_dispose_hook = std::move(hook);
}
void set_wait_timeout(std::chrono::milliseconds wait) { the_pool().set_wait(wait); }
NestedAllowed::NestedAllowed() { ++tl_nested_allowed; }
NestedAllowed::~NestedAllowed() { --tl_nested_allowed; }
void set_overflow_idle(std::chrono::milliseconds idle) { the_pool().set_overflow_idle(idle); }
std::unique_ptr<Connection> acquire() { return the_pool().acquire(std::nullopt); }
std::unique_ptr<Connection> acquire(std::chrono::milliseconds wait) { return the_pool().acquire(wait); }
void give_back(std::unique_ptr<Connection> c) { the_pool().give_back(std::move(c)); }

void on_connection_lost(std::function<void()> hook) {
  std::lock_guard lock(g_loss_mu);
  g_loss_hook = std::move(hook);
}

void connection_lost() {
  std::function<void()> hook;
  {
    std::unique_lock lock(g_loss_mu);
    if (!g_loss_hook) return;
    if (g_loss_checking) {
      // One check tells for every connection lost meanwhile.
      g_loss_cv.wait(lock, [] { return !g_loss_checking; });
      return;
    }
    g_loss_checking = true;
    hook = g_loss_hook;
  }
  try {
    hook();
  } catch (...) {
    // A check that fails decides nothing: the hold's own watch goes on.
  }
  {
    std::lock_guard lock(g_loss_mu);
    g_loss_checking = false;
  }
  g_loss_cv.notify_all();
}
}  // namespace pool

}  // namespace corvance::db
