#pragma once
// Secret keys kept as small raw files (the at-rest key, the token-signing
// key): created once from the secure random source, owner-only, written
// whole to a temporary file and moved into place without replacing anything,
// then read as they are on every later start.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvance::key_file {

// A key file that is there but can't be used (unreadable, or not exactly
// the key's length). The message names the file. Such a file is never
// replaced: the data sealed under it would be lost.
class KeyFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The `len` bytes of the key file at `path`. A missing file is created (its
// folder too) with fresh random bytes, mode 0600; when another process
// creates it at the same moment, whichever file landed first is kept and
// read. Throws KeyFileError as above, std::system_error when the file can't
// be created.
std::string read_or_create(const std::filesystem::path& path, std::size_t len);

// The key of an existing file; KeyFileError when it is missing or unusable.
std::string read(const std::filesystem::path& path, std::size_t len);

}  // namespace corvance::key_file
