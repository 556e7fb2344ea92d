/*
 * Loads a fixed-length secret from disk, or makes one when the path is free. A new key goes
 * through a temporary file that is synced before it gets its final name, so a reader finds either
 * no file or a complete one. If two processes race, the loser drops its own bytes and reads the
 * winner's, and both end up with the same key.
 */
#include "core/key_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace corvance::key_file {

namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Throwing here keeps the zero-filled buffer from being used as a key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write key file");
    }
    done += static_cast<std::size_t>(n);
  }
}

// A symbolic link whose target is missing counts as present, so read then reports an error and no
// new key is made.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

// Written whole to a temporary file in the same folder, then moved into
// place without replacing anything. Returns false when a file was already
// there (another process's key, which the caller reads).
bool create(const fs::path& path, const std::string& key) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The same folder means the same file system, which both the rename and the link need.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // created 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create key file " + path.string());
  const std::string tmp(name.data());
  try {
    ::fchmod(fd, 0600);  // a refusal is ignored: mkstemp made it 0600 already
    write_all(fd, key);
    // The bytes must reach the disk before the name does, or a power cut could leave a named but
    // empty key.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "sync key file");
    ::close(fd);
    // Marks the descriptor as closed, so the handler below doesn't close it a second time.
    fd = -1;
    int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // File system without RENAME_NOREPLACE: link() is just as exclusive.
      rc = ::link(tmp.c_str(), path.c_str());
      ::unlink(tmp.c_str());
    }
    if (rc != 0) {
      // Saved first, since unlink may overwrite errno.
      int err = errno;
      ::unlink(tmp.c_str());
      if (err == EEXIST) return false;
      throw std::system_error(err, std::generic_category(), "place key file " + path.string());
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The new name must survive a power cut as well as the bytes.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

std::string read(const fs::path& path, std::size_t len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw KeyFileError("The key file " + path.string() + " can't be read (" + std::strerror(errno) +
                       "). Fix its owner or permissions, or restore it from a backup; it is never replaced.");
  // One byte more than the key, so a longer file shows up: with len 32, a 40-byte file gives 33
  // and fails the length test.
  std::string buf(len + 1, '\0');
  std::size_t got = 0;
  int err = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0)
    throw KeyFileError("The key file " + path.string() + " can't be read (" + std::strerror(err) +
                       "). Fix its owner or permissions, or restore it from a backup; it is never replaced.");
  if (got != len)
    throw KeyFileError("The key file " + path.string() + " is damaged: it must hold exactly " +
                       std::to_string(len) + " bytes. Restore it from a backup; it is never replaced.");
  buf.resize(len);
  return buf;
}

std::string read_or_create(const fs::path& path, std::size_t len) {
  if (present(path)) return read(path, len);
  std::string key = random_bytes(len);
  // A true result means this key is the one on disk; otherwise it is discarded for the file that
  // got there first.
  if (create(path, key)) return key;
  return read(path, len);
}

}  // namespace corvance::key_file
