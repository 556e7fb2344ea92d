#pragma once
// The temporary files the exports are produced into before they are sent:
// an export is written out whole at the database's pace, holding its turn
// and its snapshot only meanwhile, then sent from its file, which a slow
// reader may take as long over as it likes. Beside them, the request bodies
// the transport writes to disk as they arrive (BodyFile), counted on the
// same bounds.
//
// Each file is made in the spool folder with no name (O_TMPFILE; where the
// file system can't, a name removed at once), so it goes when the last
// descriptor on it closes: when its answer has gone out, is cut or its
// client leaves, and at a crash. The folder is emptied at start all the
// same. The disk the files take is bounded per person and for the process,
// the last KEPT_BYTES of it only for a person with no other file; a file
// that would pass either is refused with HttpError 503 (SHARE_BUSY, or
// BUSY, Retry-After RETRY_AFTER_SECONDS), before it is begun when its size
// can be told from its rows, and a disk that is full throws
// std::system_error (ENOSPC), which the application answers 507.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"

namespace corvance::api::spool {

// One person's exports being sent at once (4 of them) stay well within
// this, at some 70 bytes a row; the process's bound keeps the rest of the
// data folder's disk for the database's dumps and the LEADS files.
inline constexpr std::uint64_t PER_PERSON_BYTES = 512ull << 20;
inline constexpr std::uint64_t TOTAL_BYTES = 2ull << 30;
// Room for one person's first file whatever the others' take.
inline constexpr std::uint64_t KEPT_BYTES = PER_PERSON_BYTES;
inline constexpr int RETRY_AFTER_SECONDS = 10;
inline constexpr const char* BUSY =
    "The exports being sent right now take all the disk set aside for them. Try again once they have gone out.";
inline constexpr const char* SHARE_BUSY =
    "Your exports being sent right now take all the disk one person may have, and this one would not fit. Try "
    "again once they have gone out.";

// The folder ("spool" in the data folder at start): made private, and what
// an earlier run left in it removed. Until it is called, a folder of the
// system's temporary folder is used (tests, tools).
void use_dir(const std::string& dir);
std::string dir();

// A file being written for one person (the heavy answers' holder key).
class File {
 public:
  explicit File(std::string holder);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Counts the file as at least `bytes` against the bounds (the least its
  // rows will take), before they are written. Refused as append is.
  void expect(std::uint64_t bytes);
  // Appends `bytes`, counted against the bounds first (what expect counted
  // first).
  void append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // The file as an answer's body, from its first byte; its disk stays
  // counted until the body is let go.
  std::shared_ptr<const FileBody> body() &&;

 private:
  friend class BodyFile;
  struct Share;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::shared_ptr<Share> share_;
};

// A request body being written to disk as it arrives, for one person (the
// same person's key as their exports': holder_of), read by its handler
// from the file. Its disk is counted before each piece is written, on the
// exports' bounds (the person's and the process's, the last KEPT_BYTES only
// for a person with no other file); a body `alone` (the bodies budget's
// room of its own, one such request at a time) is held to the process's
// bound only.
class BodyFile {
 public:
  // Throws std::system_error when the folder can't take a file.
  BodyFile(std::string holder, bool alone);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  enum class Room {
    given,
    share_taken,  // the person's other files hold their part
    full,         // everyone's files hold the process's bound
  };
  // Counts the file as at least `bytes` against the bounds, before they
  // are written; nothing is counted when it is refused.
  Room make_room(std::uint64_t bytes);
  // Appends `n` bytes, counted first (make_room); throws std::system_error
  // when they can't be written (ENOSPC: the disk is full).
  void append(const char* bytes, std::size_t n);
  std::uint64_t size() const { return size_; }
  // The file as the request's body, from its first byte; its disk stays
  // counted until the body is let go.
  std::shared_ptr<const FileBody> body() &&;
  // The most one body may ever take on disk: a person's bound, or for a
  // body alone the process's.
  static std::uint64_t most(bool alone) { return alone ? TOTAL_BYTES : PER_PERSON_BYTES; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::shared_ptr<File::Share> share_;
};
inline constexpr const char* BODY_BUSY =
    "The uploads and exports under way take all the disk set aside for them. Try again in a moment.";
inline constexpr const char* BODY_SHARE_BUSY =
    "Your uploads and exports under way take all the disk one person may have, and this upload would not fit. "
    "Try again once they are done.";

// The spool's person for a sender the bodies budget knows
// (request_budget::Sender::person): an employee is the same person as
// their exports' holder.
std::string holder_of(std::string_view sender);

struct Stats {
  std::uint64_t bytes = 0;  // taken by the files open now
  int files = 0;
};
Stats stats();

}  // namespace corvance::api::spool
