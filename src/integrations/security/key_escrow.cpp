#include "integrations/security/key_escrow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/doc_crypto.h"
#include "core/env.h"
#include "core/time.h"
#include "db/repository/settings_repo.h"

namespace corvance::key_escrow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMismatchMessage =
    "This data was encrypted with a DIFFERENT recovery key. Everything else restored normally, "
    "but stored ID photos cannot be opened until the original key is entered.";
constexpr std::string_view kUnverifiableMessage =
    "This data has encrypted ID photos from before recovery keys were checked, so we cannot "
    "confirm the key on this machine opens them. Open one ID photo to find out: if it fails, "
    "enter the recovery key from the original install.";
constexpr std::string_view kNoKeyMessage =
    "This data has encrypted ID photos but no recovery key is configured on this machine. "
    "Enter the recovery key from your card to open them.";
constexpr std::string_view kNoKeyProvided = "No key provided.";
constexpr std::string_view kNotOneLine =
    "The recovery key must be one line of text without control characters. Check the key "
    "and enter it again.";

constexpr std::string_view kCountEncrypted =
    "SELECT count(id) FROM customer_documents WHERE encrypted = true";

// Serialises key entries so the key in force and the key in the file always
// come from the same entry.
std::mutex persist_mu;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// C0 and C1 controls, DEL, and the Unicode line and paragraph separators:
// any of them would split or corrupt the key's line in the file.
bool breaks_line(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7f) return true;
    const auto next = i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;  // U+0080..U+009F
    if (c == 0xe2 && next == 0x80 && i + 2 < key.size()) {
      const auto third = static_cast<unsigned char>(key[i + 2]);
      if (third == 0xa8 || third == 0xa9) return true;  // U+2028, U+2029
    }
  }
  return false;
}

// The env-file reader takes a leading quote as the start of a quoted value
// and " #" as the start of a comment; such keys are written single-quoted so
// the next start reads back exactly the key entered.
std::string key_line(std::string_view key) {
  bool needs_quotes = key.front() == '\'' || key.front() == '"';
  for (std::size_t i = 1; i < key.size() && !needs_quotes; ++i)
    needs_quotes = key[i] == '#' && is_blank(key[i - 1]);
  std::string line;
  line.reserve(key.size() * 2 + 24);
  line.append(ENV_VAR).push_back('=');
  if (!needs_quotes) return line.append(key);
  line += '\'';
  for (char c : key) {
    if (c == '\'' || c == '\\') line += '\\';
    line += c;
  }
  return line + '\'';
}

// A line that the env-file reader takes as the key's definition:
// optional "export ", the name, optional blanks, "=".
bool defines_key(std::string_view line) {
  line = trim(line);
  if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
  const std::string_view name = ENV_VAR;
  if (line.substr(0, name.size()) != name) return false;
  line.remove_prefix(name.size());
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  return !line.empty() && line.front() == '=';
}

// Replaces every definition of the key in `text`, keeping every other line
// byte for byte; appends one when there was none.
std::string rewrite(std::string_view text, std::string_view key) {
  const std::string new_line = key_line(key);
  std::string out;
  out.reserve(text.size() + new_line.size() + 1);
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (defines_key(line)) {
      out += new_line;
      if (!line.empty() && line.back() == '\r') out += '\r';  // keep the file's line ends
      replaced = true;
    } else {
      out += line;
    }
    if (nl != std::string_view::npos) out += '\n';
    pos = end + 1;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += new_line;
    out += '\n';
  }
  return out;
}

[[noreturn]] void fail_errno(int err) { throw std::system_error(err, std::generic_category()); }

std::string read_existing(const fs::path& path, bool& exists) {
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    fail_errno(errno);
  }
  exists = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
    ::close(fd);
    fail_errno(err);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes `text` to a new 0600 file beside `path` and renames it into place,
// so the key is never readable by others and a failed write leaves the old
// file whole.
void replace_file(const fs::path& path, const std::string& text) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) fail_errno(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    fail_errno(err);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) abandon(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    fail_errno(errno);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail_errno(err);
  }
}

void write_key_to(const std::string& path_text, std::string_view key) {
  fs::path path(path_text);
  // Write through a link to the file it names, so the link stays.
  if (fs::is_symlink(path)) path = fs::weakly_canonical(path);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  bool exists = false;
  const std::string text = read_existing(path, exists);
  // A file the owner made read-only stays untouched: the rename would
  // otherwise replace it behind their back.
  if (exists && ::access(path.c_str(), W_OK) != 0) fail_errno(errno);
  replace_file(path, rewrite(text, key));
}

std::string error_text(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
      return fe->code().message() + ": " + fe->path1().string();
    return se->code().message();
  }
  return e.what();
}

std::string setting_text(const char* key, db::Session* db) {
  return settings_repo::get_setting(key, std::string(), db).value_or(std::string());
}

}  // namespace

std::string env_file_path() {
  const std::string configured(trim(env::get("ENV_FILE").value_or("")));
  if (!configured.empty()) return configured;
  std::error_code ec;
  fs::path p = fs::path(env::program_dir()) / ".env";
  fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return (ec ? p : resolved).string();
}

PersistResult persist_passphrase(const std::optional<std::string>& value) {
  const std::string key(trim(value.value_or("")));
  PersistResult out;
  if (key.empty()) {
    out.reason = kNoKeyProvided;
    return out;
  }
  if (breaks_line(key)) {
    out.reason = kNotOneLine;
    return out;
  }

  std::lock_guard lock(persist_mu);
  doc_crypto::apply_passphrase(key);
  out.applied = true;
  out.env_file = env_file_path();
  try {
    write_key_to(*out.env_file, key);
    out.persisted = true;
  } catch (const std::exception& e) {
    out.reason = "Key is active now but could not be written to " + *out.env_file + ": " + error_text(e);
  }
  return out;
}

std::string stored_check_value(db::Session* db) { return setting_text(CHECK_KEY, db); }

long long encrypted_document_count(db::Session* db) {
  if (!db) {
    try {
      db::Session own;
      return own.exec(kCountEncrypted)[0][0].int64();
    } catch (...) {
      return 0;
    }
  }
  // In the caller's transaction a failing statement must not poison the
  // rest of its work: fence the count with a savepoint.
  try {
    db->exec("SAVEPOINT key_escrow_count");
  } catch (...) {
    return 0;
  }
  try {
    long long n = db->exec(kCountEncrypted)[0][0].int64();
    db->exec("RELEASE SAVEPOINT key_escrow_count");
    return n;
  } catch (...) {
    try {
      db->exec("ROLLBACK TO SAVEPOINT key_escrow_count");
    } catch (...) {
    }
    return 0;
  }
}

CheckValueResult record_check_value(db::Session* db) {
  const auto running = doc_crypto::check_value();
  CheckValueResult out;
  if (!running) {
    out.reason = "no_key";
    return out;
  }
  const std::string stored = stored_check_value(db);
  if (!stored.empty()) {
    out.reason = "already_recorded";
    out.matches = stored == *running;
    return out;
  }
  if (encrypted_document_count(db) > 0) {
    out.reason = "unverifiable_legacy_data";
    return out;
  }
  settings_repo::set_setting(CHECK_KEY, *running, db);
  out.recorded = true;
  return out;
}

void record_before_sealing() {
  if (doc_crypto::is_enabled()) record_check_value();
}

KeyState key_state(db::Session* db) {
  const auto running = doc_crypto::check_value();
  const std::string stored = stored_check_value(db);
  if (running && !stored.empty()) {
    if (*running == stored) return {"ok", true, ""};
    return {"mismatch", false, std::string(kMismatchMessage)};
  }
  if (running) {
    if (encrypted_document_count(db) > 0)
      return {"unverifiable", false, std::string(kUnverifiableMessage)};
    return {"unrecorded", true, ""};
  }
  if (!stored.empty()) return {"no_key", false, std::string(kNoKeyMessage)};
  return {"unknown", true, ""};
}

Acknowledgement acknowledgement(db::Session* db) {
  Acknowledgement out;
  out.acknowledged_at = setting_text(ACK_KEY, db);
  out.acknowledged_by = setting_text(ACK_BY_KEY, db);
  return out;
}

Acknowledgement record_acknowledgement(const std::optional<std::string>& who, db::Session* db) {
  Acknowledgement out{.acknowledged_at = to_iso(utc_now()) + "+00:00",
                      .acknowledged_by = who.value_or("")};
  settings_repo::set_setting(ACK_KEY, out.acknowledged_at, db);
  settings_repo::set_setting(ACK_BY_KEY, out.acknowledged_by, db);
  return out;
}

RecoveryStatus status(db::Session* db) {
  RecoveryStatus out;
  const auto st = doc_crypto::status();
  const auto pass = doc_crypto::passphrase();
  out.enabled = st.enabled;
  out.source = st.source;
  out.escrowable = pass && !pass->empty();
  out.machine_bound = st.enabled && st.source == "keyfile";
  out.key_state = key_state(db);
  out.acknowledgement = acknowledgement(db);
  return out;
}

}  // namespace corvance::key_escrow
