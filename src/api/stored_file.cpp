#include "api/stored_file.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace corvance::api::stored_file {

Response pieces(std::int64_t length, ReadPiece read, std::string type) {
  struct State {
    std::int64_t length;
    ReadPiece read;
    std::int64_t at = 0;
  };
  auto state = std::make_shared<State>(State{length, std::move(read)});
  return Response::send_stream(
      [state](std::string& piece) {
        State& s = *state;
        if (s.at >= s.length) return false;
        const std::int64_t want = std::min(kPieceBytes, s.length - s.at);
        std::optional<std::string> got = s.read(s.at, want);
        if (!got || static_cast<std::int64_t>(got->size()) != want)
          throw std::runtime_error("the stored file changed or went away while it was sent");
        piece = std::move(*got);
        s.at += want;
        return s.at < s.length;
      },
      std::move(type));
}

}  // namespace corvance::api::stored_file
