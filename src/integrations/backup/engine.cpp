#include "integrations/backup/engine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_number.h"
#include "core/time.h"
#include "core/unicode.h"
#include "db/connect.h"
#include "db/session.h"
#include "integrations/backup/pgtools.h"

namespace corvance::backup_engine {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::optional<std::string> g_backup_dir;
std::optional<std::string> g_database_url;
std::function<std::string()> g_slug;

std::string default_slug() {
  std::string name;
  try {
    db::Session s;
    auto r = s.exec("SELECT value FROM settings WHERE key = $1", "shop_name");
    if (!r.empty() && !r[0][0].is_null()) name = r[0][0].text();
  } catch (const std::exception&) {
    name.clear();
  }
  if (name.empty()) name = env::get("SHOP_NAME").value_or("");
  std::string slug = slugify(name);
  return slug.empty() ? "backup" : slug;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return buf;
}

// Holds the new file's lock, or throws; the file is emptied only once the
// lock is held, so a run never empties a file another process is writing.
// A file swept away between its creation and its lock (by another
// process's start-up, which locks a file before it removes it) is made
// again.
int lock_new(const std::string& path, const std::function<int()>& create) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = create();
    if (fd < 0) throw std::runtime_error("Could not write " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool swept = ::fstat(fd, &st) == 0 && st.st_nlink == 0;
      ::close(fd);
      if (swept) continue;
      throw std::runtime_error("Could not write " + path + ": another backup or restore is using it");
    }
    // Dumps hold customer records: owner-only whatever the process umask,
    // also when a file of that name was there.
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("Could not write " + path + ": " + std::strerror(err));
    }
    if (st.st_nlink > 0) return fd;
    ::close(fd);
  }
  throw std::runtime_error("Could not write " + path + ": it keeps being removed");
}

void gzip_file(const std::string& from, int to_fd, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + from);
  // zlib closes what it is given: a second descriptor, so the work file
  // keeps its own (and its lock).
  int fd = ::fcntl(to_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("Could not write " + to + ": " + std::strerror(errno));
  gzFile gz = gzdopen(fd, "wb9");
  if (!gz) {
    ::close(fd);
    throw std::runtime_error("Could not write " + to + ": out of memory");
  }
  // Why zlib stopped: the system's reason for a failed write (a full disk),
  // else zlib's own; taken at once, before anything else touches errno.
  auto reason = [&](int code) {
    if (code == Z_ERRNO) return std::string(std::strerror(errno));
    int ignored = 0;
    const char* msg = gzerror(gz, &ignored);
    return std::string(msg && *msg ? msg : "compression failed");
  };
  std::vector<char> buf(1 << 16);
  std::string why;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0 && gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      int code = Z_OK;
      gzerror(gz, &code);
      why = reason(code);
      break;
    }
  }
  const bool unread = in.bad();
  const int closed = gzclose(gz);
  if (why.empty() && closed != Z_OK)
    why = closed == Z_ERRNO ? std::string(std::strerror(errno)) : "compression failed";
  if (!why.empty()) throw std::runtime_error("Could not write " + to + ": " + why);
  if (unread) throw std::runtime_error("Could not read " + from);
}

std::optional<int> g_retention_days;

void escape_text(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  auto u16 = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
  };
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') { out += "\\\""; ++i; continue; }
    if (c == '\\') { out += "\\\\"; ++i; continue; }
    if (c == '\b') { out += "\\b"; ++i; continue; }
    if (c == '\f') { out += "\\f"; ++i; continue; }
    if (c == '\n') { out += "\\n"; ++i; continue; }
    if (c == '\r') { out += "\\r"; ++i; continue; }
    if (c == '\t') { out += "\\t"; ++i; continue; }
    if (c >= 0x20 && c < 0x7f) { out += static_cast<char>(c); ++i; continue; }
    // One UTF-8 sequence as the well-formedness ranges read it: an
    // ill-formed one (an overlong form, a surrogate, past U+10FFFF) is one
    // U+FFFD for each maximal subpart, never the character it would spell.
    const unicode::Utf8Step step = unicode::utf8_step(s, i);
    unsigned cp = step.code_point;
    const std::size_t len = step.length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u16(0xD800 + (cp >> 10));
      u16(0xDC00 + (cp & 0x3FF));
    } else {
      u16(cp);
    }
    i += len;
  }
  out += '"';
}

std::string manifest_path() { return (fs::path(backup_dir()) / MANIFEST_FILE).string(); }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes `path` when no process holds its lock (its run has ended without
// cleaning up); a file that can't be opened is left alone.
bool remove_if_unowned(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace

WorkFile::WorkFile(std::string path) : path_(std::move(path)) {
  fd_ = lock_new(path_, [&] { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
}

WorkFile WorkFile::unique(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  fs::create_directories(dir);
  std::string name;
  int fd = lock_new(dir, [&] {
    std::string tmpl = (fs::path(dir) / (prefix + "XXXXXX")).string() + suffix;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int made = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    name = buf.data();
    return made;
  });
  return WorkFile(std::move(name), fd);
}

WorkFile::WorkFile(WorkFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.path_.clear();
  other.fd_ = -1;
}

WorkFile::~WorkFile() { remove(); }

void WorkFile::remove() {
  // Unlinked before the lock goes, so no sweep ever sees it unowned.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  path_.clear();
  fd_ = -1;
}

void WorkFile::keep_as(const std::string& final_path) {
  if (::fsync(fd_) != 0 || ::rename(path_.c_str(), final_path.c_str()) != 0)
    throw std::runtime_error("Could not write " + final_path + ": " + std::strerror(errno));
  ::close(fd_);
  path_.clear();
  fd_ = -1;
}

std::string scratch_dir() { return (fs::path(backup_dir()) / "restore_scratch").string(); }

std::vector<std::string> remove_abandoned_files() {
  std::vector<std::string> removed;
  auto sweep = [&](const fs::path& dir, bool partial_only) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      if (partial_only && !ends_with(p.filename().string(), PARTIAL_SUFFIX)) continue;
      if (remove_if_unowned(p)) {
        removed.push_back(p.string());
        log_line("backup", "removed " + p.string() + ", left by an interrupted backup or restore");
      }
    }
  };
  try {
    sweep(backup_dir(), true);
    sweep(scratch_dir(), false);
  } catch (const std::exception& e) {
    log_line("backup", std::string("could not look for files left by an interrupted run: ") + e.what());
  }
  return removed;
}

std::string backup_dir() {
  {
    std::lock_guard lock(g_mutex);
    if (g_backup_dir) return *g_backup_dir;
  }
  std::string dir = env::get("BACKUP_DIR").value_or("");
  if (!dir.empty()) return dir;
  return (fs::path(env::program_dir()) / "backups").string();
}

void set_backup_dir(std::optional<std::string> dir) {
  std::lock_guard lock(g_mutex);
  g_backup_dir = std::move(dir);
}

std::string database_url() {
  {
    std::lock_guard lock(g_mutex);
    if (g_database_url) return *g_database_url;
  }
  return env::get("DATABASE_URL").value_or("");
}

void set_database_url(std::optional<std::string> url) {
  std::lock_guard lock(g_mutex);
  g_database_url = std::move(url);
}

void set_store_slug(std::function<std::string()> slug) {
  std::lock_guard lock(g_mutex);
  g_slug = std::move(slug);
}

std::string store_slug() {
  std::function<std::string()> f;
  {
    std::lock_guard lock(g_mutex);
    f = g_slug;
  }
  return f ? f() : default_slug();
}

std::string slugify(const std::string& name) {
  std::string out;
  bool run = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 128) {
      out += static_cast<char>(c);
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

DbTarget parse_database_url(const std::string& url) {
  std::string rest;
  for (const char* scheme : {"postgresql+psycopg2://", "postgresql+psycopg://", "postgresql://", "postgres://"}) {
    if (url.rfind(scheme, 0) == 0) {
      rest = url.substr(std::strlen(scheme));
      break;
    }
  }
  if (rest.empty()) throw std::invalid_argument("DATABASE_URL is not a PostgreSQL URL");
  DbTarget t;
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const std::size_t query = path.find('?');
  if (query != std::string::npos) {
    std::string_view q = std::string_view(path).substr(query + 1);
    while (!q.empty()) {
      const std::string_view pair = q.substr(0, q.find('&'));
      q.remove_prefix(std::min(q.size(), pair.size() + 1));
      const std::size_t eq = pair.find('=');
      if (eq == 0 || eq == std::string_view::npos) continue;
      t.options.emplace_back(text::percent_decode(pair.substr(0, eq)), text::percent_decode(pair.substr(eq + 1)));
    }
  }
  path = path.substr(0, query);
  t.dbname = text::percent_decode(path);
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    t.user = text::percent_decode(userinfo.substr(0, colon));
    if (colon != std::string::npos) t.password = text::percent_decode(userinfo.substr(colon + 1));
  }
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    t.host = authority.substr(1, close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      t.port = authority.substr(close + 2);
  } else {
    std::size_t colon = authority.rfind(':');
    t.host = text::percent_decode(authority.substr(0, colon));
    if (colon != std::string::npos && colon + 1 < authority.size()) t.port = authority.substr(colon + 1);
  }
  if (t.dbname.empty()) throw std::invalid_argument("DATABASE_URL names no database");
  return t;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Silence: a dump of a large table writes on without a pause, and a lock
// or a long index build keeps the database at work; 30 s of neither is a
// connection that carries nothing. The question gets what the pool's
// answer check gets.
std::atomic<long long> g_silence_ms{30000};
std::atomic<long long> g_probe_ms{5000};
// A child asked to end is killed when it hasn't after this.
constexpr milliseconds kEndGrace{5000};

std::atomic<unsigned> g_runs{0};

// Everything the child has read and written (files and sockets alike), as
// the kernel counts it; 0 where that can't be read.
std::uint64_t io_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::uint64_t total = 0;
  for (std::string key; in >> key;) {
    std::uint64_t n = 0;
    if (!(in >> n)) break;
    if (key == "rchar:" || key == "wchar:") total += n;
  }
  return total;
}

// The processor time the child has used, in clock ticks: a child sorting
// what it read is busy, not waiting on a silent socket.
std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(line.substr(name_end + 1));
  std::string field;
  std::uint64_t total = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) total += std::strtoull(field.c_str(), nullptr, 10);
  return total;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A key=value connection string, every value quoted.
std::string conninfo_text(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += keys[i] + "='";
    for (char c : values[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

std::string program_name(const std::string& path) { return fs::path(path).filename().string(); }

// Why a child was ended, as the error text's last sentence.
std::string stop_sentence(const std::string& program, const ChildWatch& w, milliseconds silence,
                          db::Activity said) {
  const std::string quiet = program + " made no progress for " + std::to_string(silence.count() / 1000) + " s";
  const std::string why = said == db::Activity::unreachable
                              ? " and the database at " + w.server + " could not be reached"
                              : " while the database at " + w.server + " was doing nothing for it";
  return quiet + why +
         ", so it was stopped (the connection to the database may be cut). Check the database server and the "
         "network to it, then try again.";
}

}  // namespace

void set_progress_check(milliseconds silence, milliseconds probe) {
  g_silence_ms = silence.count();
  g_probe_ms = probe.count();
}

ClientLogin client_login(const DbTarget& target, const std::string& dbname) {
  std::vector<std::pair<std::string, std::string>> given = {{"dbname", dbname}};
  std::string password = target.password;
  for (const auto& [key, value] : target.options) {
    // The password goes through the environment, never the command line.
    if (key == "password") {
      if (password.empty()) password = value;
      continue;
    }
    if (key != "dbname") given.emplace_back(key, value);
  }
  ClientLogin out;
  db::ConnectParams child = db::connect_params(given);
  bool named = false;
  for (const auto& k : child.keywords) named = named || k == "application_name";
  // Found by this name in pg_stat_activity, unless the URL names its
  // connections itself.
  if (!named) {
    child.keywords.emplace_back("application_name");
    child.values.push_back("corvance backup " + std::to_string(::getpid()) + "-" + std::to_string(++g_runs));
  }
  out.conninfo = conninfo_text(child.keywords, child.values);
  for (std::size_t i = 0; i < child.keywords.size(); ++i)
    if (child.keywords[i] == "application_name") out.watch.application_name = child.values[i];
  if (!password.empty()) out.env.push_back("PGPASSWORD=" + password);
  // Our own connections honour it, so the child does too.
  if (const char* t = std::getenv("PGCONNECT_TIMEOUT")) out.env.push_back(std::string("PGCONNECT_TIMEOUT=") + t);

  // The question goes to the live database under the same login; the
  // server's processes of every database show in pg_stat_activity.
  std::vector<std::string> keys, values;
  auto add = [&](const std::string& k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    values.push_back(v);
  };
  add("host", target.host);
  add("port", target.port);
  add("user", target.user);
  add("password", password);
  add("dbname", target.dbname);
  for (const auto& [key, value] : target.options)
    if (key != "password" && key != "dbname" && key != "application_name") add(key, value);
  out.watch.probe = conninfo_text(keys, values);
  out.watch.server = (target.host.empty() ? std::string("localhost") : target.host) + ":" + target.port;
  return out;
}

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      bool capture_stdout, const ChildWatch* watch) {
  ChildResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Standard output goes to a temporary file when kept, so that neither
  // pipe can fill up while the other is read.
  FILE* out_file = capture_stdout ? std::tmpfile() : nullptr;
  if (capture_stdout && !out_file) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    throw std::runtime_error(std::string("tmpfile: ") + std::strerror(errno));
  }

  // Never the database URLs or other secrets of this process; the child's
  // own password comes in `extra_env`.
  std::vector<std::string> env_store = child_env::minimal(extra_env);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_file) posix_spawn_file_actions_adddup2(&fa, ::fileno(out_file), 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    if (out_file) std::fclose(out_file);
    throw std::runtime_error("Could not run " + argv[0] + ": " + std::strerror(rc));
  }

  const milliseconds silence(std::max(1LL, g_silence_ms.load()));
  const milliseconds probe(std::max(1LL, g_probe_ms.load()));
  const int tick = static_cast<int>(std::clamp<long long>(silence.count() / 4, 1, 1000));
  auto progress = [&] {
    return io_count(pid) + cpu_ticks(pid) + result.stderr_text.size() + (watch ? file_size(watch->output) : 0);
  };
  std::uint64_t seen = progress();
  auto quiet_since = Clock::now();
  auto next_look = quiet_since;
  bool open = true;
  int status = 0;
  char buf[4096];
  while (true) {
    // Its error output as it comes (it must never fill the pipe), and its
    // end looked for at least every tick.
    if (open) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (::poll(&p, 1, tick) > 0) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) result.stderr_text.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
      }
    } else {
      ::poll(nullptr, 0, 10);  // its error output closes as it exits: soon reaped
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (!watch || Clock::now() < next_look) continue;
    next_look = Clock::now() + milliseconds(tick);
    const std::uint64_t now_seen = progress();
    if (now_seen != seen || Clock::now() - quiet_since < silence) {
      if (now_seen != seen) quiet_since = Clock::now();
      seen = now_seen;
      continue;
    }
    const db::Activity said = db::activity_of(watch->probe, watch->application_name, probe);
    // At work (a lock, a long statement), or the question turned away at
    // once: the database is there, and TCP's own time-outs cover the rest.
    const bool stalled = said == db::Activity::idle || said == db::Activity::none ||
                         said == db::Activity::unreachable;
    if (!stalled || progress() != seen) {
      seen = progress();
      quiet_since = Clock::now();
      continue;
    }
    ::kill(pid, SIGTERM);
    const auto give_up = Clock::now() + kEndGrace;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= give_up) {
        ::kill(pid, SIGKILL);
        // Killed, it is reaped at once, unless the kernel holds it in an
        // uninterruptible wait (a dead network disk): then it is left, and
        // the run still answers.
        const auto reaped_by = Clock::now() + kEndGrace;
        while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < reaped_by) ::poll(nullptr, 0, 50);
        break;
      }
      ::poll(nullptr, 0, 50);
    }
    result.stopped = true;
    const std::string sentence = stop_sentence(program_name(argv[0]), *watch, silence, said);
    log_line("backup", sentence);
    result.stderr_text = text::trim(result.stderr_text);
    result.stderr_text += (result.stderr_text.empty() ? "" : "\n") + sentence;
    break;
  }
  // What it wrote before it ended; a descendant holding the pipe open is
  // not waited for.
  while (open && !result.stopped) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  result.exit_code = result.stopped ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out_file) {
    std::rewind(out_file);
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, out_file)) > 0) result.stdout_text.append(buf, n);
    std::fclose(out_file);
  }
  return result;
}

BackupRecord create_backup() {
  ensure_backup_dir();  // throws filesystem_error with the reason
  std::string dir = backup_dir();
  DbTarget target = parse_database_url(database_url());
  std::string started = to_iso(utc_now());
  std::string base = store_slug() + "_" + local_stamp();
  std::string gz_name = base + ".sql.gz";
  std::string gz_path = (fs::path(dir) / gz_name).string();
  // pg_dump truncates and writes the file made here, keeping its mode.
  WorkFile plain((fs::path(dir) / (base + ".sql" + PARTIAL_SUFFIX)).string());

  ClientLogin login = client_login(target, target.dbname);
  login.watch.output = plain.path();
  std::vector<std::string> argv = {pgtools::pg_tool("pg_dump")};
  if (!target.host.empty()) argv.insert(argv.end(), {"-h", target.host});
  argv.insert(argv.end(), {"-p", target.port});
  if (!target.user.empty()) argv.insert(argv.end(), {"-U", target.user});
  argv.insert(argv.end(), {"-d", login.conninfo, "-f", plain.path(), "--clean", "--if-exists",
                           "--no-owner", "--no-privileges"});

  ChildResult child = run_child(argv, login.env, false, &login.watch);
  if (child.exit_code != 0) {
    plain.remove();
    std::string error = text::trim(child.stderr_text);
    Json rec;
    rec["timestamp"] = started;
    rec["status"] = "FAILED";
    rec["error"] = error;
    rec["filename"] = nullptr;
    append_manifest(rec);
    throw BackupFailed("Backup failed: " + error);
  }

  WorkFile gz(gz_path + PARTIAL_SUFFIX);
  gzip_file(plain.path(), gz.fd(), gz.path());
  plain.remove();
  BackupRecord record;
  record.timestamp = started;
  record.status = "SUCCESS";
  record.filename = gz_name;
  record.sha256 = hash_file(gz.path());
  record.size_bytes = static_cast<long long>(fs::file_size(gz.path()));
  record.database = target.dbname;
  gz.keep_as(gz_path);
  Json rec;
  rec["timestamp"] = record.timestamp;
  rec["status"] = record.status;
  rec["filename"] = record.filename;
  rec["size_bytes"] = record.size_bytes;
  rec["sha256"] = record.sha256;
  rec["database"] = record.database;
  append_manifest(rec);
  return record;
}

// ---- manifest

int parse_retention_days(const std::string& raw) {
  const auto v = whole_number(raw);
  if (!v) throw std::invalid_argument("BACKUP_RETENTION_DAYS must be a whole number of days, not '" + raw + "'");
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    throw std::invalid_argument("BACKUP_RETENTION_DAYS must be a whole number of days, not '" + raw +
                                "' (too large)");
  return static_cast<int>(*v);
}

int retention_days() {
  {
    std::lock_guard lock(g_mutex);
    if (g_retention_days) return *g_retention_days;
  }
  static const int from_env = parse_retention_days(env::get("BACKUP_RETENTION_DAYS").value_or("30"));
  return from_env;
}

void check_environment() { parse_retention_days(env::get("BACKUP_RETENTION_DAYS").value_or("30")); }

void set_retention_days(std::optional<int> days) {
  std::lock_guard lock(g_mutex);
  g_retention_days = days;
}

bool is_backup_name(std::string_view name) {
  constexpr std::string_view suffix = ".sql.gz";
  return name.ends_with(suffix) && text::word_chars(name.substr(0, name.size() - suffix.size()), "._-");
}

void ensure_backup_dir() { fs::create_directories(backup_dir()); }

std::string hash_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(8192);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("Could not read " + path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string manifest_line(const Json& entry) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entry.items()) {
    if (!first) out += ", ";
    first = false;
    escape_text(out, key);
    out += ": ";
    if (value.is_string()) escape_text(out, value.get<std::string>());
    else out += value.dump(-1, ' ', true);
  }
  return out + "}";
}

void append_manifest(const Json& entry) {
  ensure_backup_dir();  // a restore test can be the first record of a new folder
  std::string path = manifest_path();
  std::string line = manifest_line(entry) + "\n";
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Could not write the backup manifest " + path + ": " + std::strerror(errno));
  // Held from the look at the last byte to the end of the write, so two
  // appends never both mend the same cut line (closing the file lets go).
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // A last line cut short (a crash or a full disk mid-write) stays alone:
  // this entry starts a line of its own, whole and readable once that one
  // is mended or dropped.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  // One write of the whole line, so concurrent appends never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("Could not write the backup manifest " + path + ": " + std::strerror(err));
}

namespace {
// The manifest in file order.
std::optional<std::vector<Json>> read_manifest() {
  std::string path = manifest_path();
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read the backup manifest " + path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(Json::parse(line));  // a damaged line fails the read
  }
  return out;
}

std::string member_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::vector<Json> list_backups() {
  auto entries = read_manifest();
  if (!entries) return {};
  return std::vector<Json>(entries->rbegin(), entries->rend());
}

std::optional<Json> get_last_successful_backup() {
  for (auto& e : list_backups())
    if (member_text(e, "status") == "SUCCESS") return e;
  return std::nullopt;
}

namespace {
// The hash the last SUCCESS entry of `filename` recorded; empty without one.
std::string recorded_hash(const std::vector<Json>& entries, const std::string& filename) {
  std::string recorded;
  for (const auto& e : entries)
    if (member_text(e, "status") == "SUCCESS" && e.contains("filename") && e["filename"].is_string() &&
        e["filename"].get<std::string>() == filename)
      recorded = member_text(e, "sha256");
  return recorded;
}
}  // namespace

bool is_recorded(const std::string& filename) {
  auto entries = read_manifest();
  return entries && !recorded_hash(*entries, filename).empty();
}

Json verify_backup(const std::string& filename) {
  auto entries = read_manifest();
  if (!entries) return Json{{"valid", false}, {"reason", "No manifest found"}};
  const std::string recorded = recorded_hash(*entries, filename);
  if (recorded.empty()) return Json{{"valid", false}, {"reason", "No manifest record for this file"}};
  fs::path path = fs::path(backup_dir()) / filename;
  if (!fs::exists(path)) return Json{{"valid", false}, {"reason", "Backup file missing from disk"}};
  std::string current = hash_file(path.string());
  bool valid = current == recorded;
  return Json{{"valid", valid},
              {"filename", filename},
              {"recorded_hash", recorded},
              {"current_hash", current},
              {"reason", valid ? "Hash match" : "HASH MISMATCH \xE2\x80\x94 file may be corrupted or tampered with"}};
}

namespace {

// The folder as an absolute, normal path without a trailing separator.
fs::path normal_dir(const std::string& dir) {
  fs::path p = fs::absolute(dir).lexically_normal();
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The file a manifest entry's name stands for, when it is a backup directly
// in `dir`; an entry naming anything else (a path, a file of another kind)
// is no backup of ours, whatever its status says.
std::optional<fs::path> backup_file(const fs::path& dir, const std::string& name) {
  if (!is_backup_name(name)) return std::nullopt;
  fs::path path = (dir / name).lexically_normal();
  if (path.parent_path() != dir) return std::nullopt;
  return path;
}

// Says once per process that retention left the entry `name` of `dir`: the
// same manifest is gone through at every backup.
void note_left_entry(const fs::path& dir, const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mu);
    if (!told.insert(dir.string() + '\n' + name).second) return;
  }
  log_line("backup", "retention left the manifest entry '" + name + "' alone: it names no backup file in " +
                         dir.string());
}

}  // namespace

Json apply_retention_policy() {
  ensure_backup_dir();
  const fs::path dir = normal_dir(backup_dir());
  const int days = retention_days();
  const Timestamp cutoff = utc_now() - std::chrono::days(days);
  Json deleted = Json::array();
  int kept = 0;
  for (const auto& e : list_backups()) {
    if (member_text(e, "status") != "SUCCESS") continue;
    if (kept < RETENTION_KEEP_MIN) {
      ++kept;
      continue;
    }
    std::string ts = member_text(e, "timestamp");
    auto when = parse_timestamp(ts);
    if (!when) throw std::runtime_error("Unreadable backup timestamp in the manifest: '" + ts + "'");
    if (!(*when < cutoff)) continue;
    std::string name = member_text(e, "filename");
    if (name.empty()) continue;
    const auto path = backup_file(dir, name);
    if (!path) {
      note_left_entry(dir, name);
      continue;
    }
    if (!fs::exists(*path)) continue;
    fs::remove(*path);
    deleted.push_back(name);
    append_manifest(Json{{"timestamp", to_iso(utc_now())},
                         {"status", "PRUNED"},
                         {"filename", name},
                         {"reason", "Exceeded " + std::to_string(days) + " day retention"}});
  }
  return Json{{"deleted_count", deleted.size()}, {"deleted", deleted}};
}

}  // namespace corvance::backup_engine
