#include "api/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "api/heavy_answers.h"
#include "core/errors.h"
#include "core/log.h"

namespace corvance::api::spool {

namespace fs = std::filesystem;

namespace {

std::mutex dir_mutex;
std::string chosen_dir;

// What the open files take, per person and in all.
struct Person {
  std::uint64_t bytes = 0;
  int files = 0;
};
struct Usage {
  std::mutex m;
  std::map<std::string, Person, std::less<>> by_person;
  std::uint64_t total = 0;
  int files = 0;
};
// Never destroyed: a file an answer still holds past main is counted back.
Usage& usage() {
  static Usage* u = new Usage;
  return *u;
}

void make_private(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A file with no name in `dir`, open for reading and writing.
int open_unnamed(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == ENOENT && attempt == 0) {
      // The folder went (swept by hand): made again once.
      make_private(dir);
      continue;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot make an export's file");
    // A file system without unnamed files: a name, removed at once (one
    // left by a crash in between goes at the next start).
    std::string name = (fs::path(dir) / "export-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot make an export's file");
    ::unlink(name.c_str());
    return fd;
  }
}

}  // namespace

// One file's count in the usage, given back when the last of the file and
// its body goes.
namespace {
enum class Counted { given, share_full, full };
}  // namespace

struct File::Share {
  explicit Share(std::string who, bool alone_in_process = false) : holder(std::move(who)), alone(alone_in_process) {
    Usage& u = usage();
    std::lock_guard lock(u.m);
    ++u.files;
    first = u.by_person[holder].files++ == 0;
  }
  ~Share() {
    Usage& u = usage();
    std::lock_guard lock(u.m);
    --u.files;
    u.total -= bytes;
    Person& p = u.by_person[holder];
    p.bytes -= bytes;
    if (--p.files == 0) u.by_person.erase(holder);
  }
  // Counts the file as `n` bytes in all (nothing when as many are counted
  // already), unless the person's or the process's bound would be passed.
  Counted count_to(std::uint64_t n) {
    Usage& u = usage();
    std::lock_guard lock(u.m);
    if (n <= bytes) return Counted::given;
    const std::uint64_t more = n - bytes;
    Person& mine = u.by_person[holder];
    if (!alone && mine.bytes + more > PER_PERSON_BYTES) return Counted::share_full;
    // The last of the disk is kept for a first file.
    if (u.total + more > TOTAL_BYTES - (first ? 0 : KEPT_BYTES)) return Counted::full;
    mine.bytes += more;
    u.total += more;
    bytes = n;
    return Counted::given;
  }
  const std::string holder;
  // Held to the process's bound alone.
  const bool alone;
  bool first = false;
  std::uint64_t bytes = 0;  // counted: what is written, or more when expected
};

void use_dir(const std::string& dir) {
  make_private(dir);
  int left = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
    if (!ec) ++left;
  }
  if (left > 0) log_line("spool", "removed " + std::to_string(left) + " export file(s) an earlier run left in " + dir);
  std::lock_guard lock(dir_mutex);
  chosen_dir = dir;
}

std::string dir() {
  std::lock_guard lock(dir_mutex);
  if (chosen_dir.empty()) {
    const fs::path fallback = fs::temp_directory_path() / ("corvance-spool-" + std::to_string(::getuid()));
    make_private(fallback);
    chosen_dir = fallback.string();
  }
  return chosen_dir;
}

File::File(std::string holder) : share_(std::make_shared<Share>(std::move(holder))) { fd_ = open_unnamed(dir()); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

void refuse_if(Counted counted) {
  if (counted == Counted::given) return;
  throw HttpError(503, counted == Counted::share_full ? SHARE_BUSY : BUSY,
                  {{"Retry-After", std::to_string(RETRY_AFTER_SECONDS)}});
}

// Writes all of `bytes` at the file's end.
void write_all(int fd, std::string_view bytes, std::uint64_t& size, const char* what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void File::expect(std::uint64_t bytes) { refuse_if(share_->count_to(bytes)); }

void File::append(std::string_view bytes) {
  if (bytes.empty()) return;
  refuse_if(share_->count_to(size_ + bytes.size()));
  write_all(fd_, bytes, size_, "cannot write an export's file");
}

std::shared_ptr<const FileBody> File::body() && {
  const int fd = fd_;
  fd_ = -1;
  auto body = FileBody::adopt(fd, share_);
  if (!body) throw std::runtime_error("an export's file can't be sent");
  return body;
}

BodyFile::BodyFile(std::string holder, bool alone)
    : share_(std::make_shared<File::Share>(std::move(holder), alone)) {
  fd_ = open_unnamed(dir());
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

BodyFile::Room BodyFile::make_room(std::uint64_t bytes) {
  switch (share_->count_to(bytes)) {
    case Counted::given: return Room::given;
    case Counted::share_full: return Room::share_taken;
    case Counted::full: break;
  }
  return Room::full;
}

void BodyFile::append(const char* bytes, std::size_t n) {
  write_all(fd_, std::string_view(bytes, n), size_, "cannot write a request body's file");
}

std::shared_ptr<const FileBody> BodyFile::body() && {
  const int fd = fd_;
  fd_ = -1;
  auto body = FileBody::adopt(fd, share_);
  if (!body) throw std::runtime_error("a request body's file can't be read");
  return body;
}

std::string holder_of(std::string_view sender) {
  constexpr std::string_view employee = "employee:";
  if (sender.substr(0, employee.size()) == employee)
    return heavy_answers::Holder::employee(std::stoll(std::string(sender.substr(employee.size())))).key;
  return std::string(sender);
}

Stats stats() {
  Usage& u = usage();
  std::lock_guard lock(u.m);
  return {.bytes = u.total, .files = u.files};
}

}  // namespace corvance::api::spool
