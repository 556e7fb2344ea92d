/*
 * Streams a file through a callback that hands out the piece already read, then reads the rest in
 * order. The position lives in state the callback shares, and a piece of the wrong size throws
 * instead of sending bytes that don't fit the announced length.
 */
#include "api/stored_file.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/allocator.h"

namespace corvance::api::stored_file {

Response pieces(std::int64_t length, std::string first, ReadPiece read, std::string type) {
  // Once the last piece is read (or the answer cut), what the pieces of a
  // file of several left in the arenas goes back.
  struct State {
    std::int64_t length;
    std::string first;
    ReadPiece read;
    std::int64_t at = 0;
  };
  auto state = std::make_shared<State>(State{length, std::move(first), std::move(read)});
  return Response::send_stream(
      [state](std::string& piece) {
        State& s = *state;
        // An empty file ends here without a read.
        if (s.at >= s.length) return false;
        if (s.at == 0 && !s.first.empty()) {
          if (static_cast<std::int64_t>(s.first.size()) > s.length)
            throw std::runtime_error("the stored file changed while it was sent");
          piece = std::move(s.first);
          s.at = static_cast<std::int64_t>(piece.size());
          // False marks the piece just filled as the last one, so a file that fits in `first`
          // never calls `read`.
          return s.at < s.length;
        }
        // With 1,000,000 bytes and an empty `first`, the reads are 523,264 bytes at 0, then
        // 476,736.
        const std::int64_t want = std::min(kPieceBytes, s.length - s.at);
        std::optional<std::string> got = s.read(s.at, want);
        if (!got || static_cast<std::int64_t>(got->size()) != want) {
          if (s.length > kPieceBytes) allocator::give_back_freed();
          throw std::runtime_error("the stored file changed or went away while it was sent");
        }
        piece = std::move(*got);
        s.at += want;
        if (s.at < s.length) return true;
        if (s.length > kPieceBytes) allocator::give_back_freed();
        return false;
      },
      std::move(type));
}

}  // namespace corvance::api::stored_file
