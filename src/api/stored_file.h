#pragma once
// A file stored in the database (a photo, a plain ID document), answered a
// piece at a time: each piece is read by a statement of its own on a pooled
// connection taken for that piece alone, so a slow reader holds neither a
// connection nor a snapshot while its answer goes out. A piece that can't
// be read as it was (the row gone or changed since the download began)
// cuts the answer, which then ends as not whole.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/http.h"

namespace corvance::api::stored_file {

// Bytes read per piece. The database sends them as hex text, twice their
// size, so a piece's result stays under the megabyte past which the pool
// closes a connection rather than keep its grown buffer.
inline constexpr std::int64_t kPieceBytes = 512 * 1024 - 1024;

// Up to `count` bytes from `offset`; none when the file is no longer the
// one the download began with.
using ReadPiece = std::function<std::optional<std::string>(std::int64_t offset, std::int64_t count)>;

// 200 with `length` bytes, of this type: `first` (read with what named the
// file, up to a piece; may be empty), then the rest read through `read`.
Response pieces(std::int64_t length, std::string first, ReadPiece read, std::string type);

}  // namespace corvance::api::stored_file
