#include "integrations/backup/engine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/time.h"
#include "core/text.h"
#include "db/session.h"
#include "server/paths.h"

extern char** environ;

namespace corvance::backup_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "backup_manifest.jsonl";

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

void append_manifest(const std::string& dir, const nlohmann::ordered_json& record) {
  std::ofstream out(fs::path(dir) / kManifest, std::ios::app | std::ios::binary);
  if (!out) throw std::runtime_error("Could not write the backup manifest in " + dir);
  out << record.dump() << '\n';
  if (!out) throw std::runtime_error("Could not write the backup manifest in " + dir);
}

// Dumps hold customer records: owner-only from the moment they exist,
// whatever the process umask, also when a file of that name was there.
int open_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Could not write " + path + ": " + std::strerror(errno));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("Could not write " + path + ": " + std::strerror(err));
  }
  return fd;
}

void gzip_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + from);
  int fd = open_private(to);
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    ::close(fd);
    throw std::runtime_error("Could not write " + to);
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0 && gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK || !ok || in.bad()) throw std::runtime_error("Could not write " + to);
}

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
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

}  // namespace

std::string backup_dir() {
  {
    std::lock_guard lock(g_mutex);
    if (g_backup_dir) return *g_backup_dir;
  }
  std::string dir = env::get("BACKUP_DIR").value_or("");
  if (!dir.empty()) return dir;
  return (fs::path(server::program_dir()) / "backups").string();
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
  path = path.substr(0, path.find('?'));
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

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  ChildResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra_env)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env_store.push_back(std::move(entry));
  }
  for (const auto& x : extra_env) env_store.push_back(x);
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
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw std::runtime_error("Could not run " + argv[0] + ": " + std::strerror(rc));
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

BackupRecord create_backup() {
  std::string dir = backup_dir();
  fs::create_directories(dir);  // throws filesystem_error with the reason
  DbTarget target = parse_database_url(database_url());
  std::string base = store_slug() + "_" + local_stamp();
  std::string sql_path = (fs::path(dir) / (base + ".sql")).string();
  std::string gz_name = base + ".sql.gz";
  std::string gz_path = (fs::path(dir) / gz_name).string();

  std::vector<std::string> argv = {"pg_dump"};
  if (!target.host.empty()) argv.insert(argv.end(), {"-h", target.host});
  argv.insert(argv.end(), {"-p", target.port});
  if (!target.user.empty()) argv.insert(argv.end(), {"-U", target.user});
  argv.insert(argv.end(), {"-d", target.dbname, "-f", sql_path, "--clean", "--if-exists",
                           "--no-owner", "--no-privileges"});
  std::vector<std::string> extra_env;
  if (!target.password.empty()) extra_env.push_back("PGPASSWORD=" + target.password);
  // pg_dump truncates and writes the file we made, keeping its mode.
  ::close(open_private(sql_path));

  ChildResult child = run_child(argv, extra_env);
  if (child.exit_code != 0) {
    std::error_code ec;
    fs::remove(sql_path, ec);
    std::string error = text::trim(child.stderr_text);
    nlohmann::ordered_json rec;
    rec["timestamp"] = to_iso(utc_now());
    rec["status"] = "FAILED";
    rec["error"] = error;
    rec["filename"] = nullptr;
    append_manifest(dir, rec);
    throw BackupFailed("Backup failed: " + error);
  }

  gzip_file(sql_path, gz_path);
  fs::remove(sql_path);
  BackupRecord record;
  record.timestamp = to_iso(utc_now());
  record.status = "SUCCESS";
  record.filename = gz_name;
  record.size_bytes = static_cast<long long>(fs::file_size(gz_path));
  record.sha256 = sha256_file(gz_path);
  record.database = target.dbname;
  nlohmann::ordered_json rec;
  rec["timestamp"] = record.timestamp;
  rec["status"] = record.status;
  rec["filename"] = record.filename;
  rec["size_bytes"] = record.size_bytes;
  rec["sha256"] = record.sha256;
  rec["database"] = record.database;
  append_manifest(dir, rec);
  return record;
}

}  // namespace corvance::backup_engine
