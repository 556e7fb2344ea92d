#pragma once
// Item photos, kept as bytes in the database so every backup carries them.
// Rows are inserted and deleted, never changed. add_photo and delete_photo
// commit the session they work in, the caller's included.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/schema.h"

namespace corvance::item_photo_repo {

// Stores the bytes as given (no checks: an unknown item is refused by the
// database), commits, and returns the stored row.
// The bytes are moved into the row, never copied on the way.
db::ItemPhoto add_photo(long long item_id, std::string image_data,
                        const std::string& content_type,
                        const std::optional<std::string>& filename = std::nullopt,
                        db::Session* db = nullptr);
// The item's photos in the order stored, without their bytes (image_data
// stays empty).
std::vector<db::ItemPhoto> list_photos(long long item_id, db::Session* db = nullptr);
// One photo with its bytes.
std::optional<db::ItemPhoto> get_photo(long long photo_id, db::Session* db = nullptr);
// (bytes, content type) of each of the item's photos, in the order stored.
std::vector<std::pair<std::string, std::string>> get_photo_blobs(long long item_id,
                                                                 db::Session* db = nullptr);
// What a download needs: the photo's type, how many bytes it holds and the
// first `first_bytes` of them, in one statement.
struct PhotoFile {
  long long id = 0;
  std::string content_type;
  std::int64_t length = 0;
  std::string first;
};
std::optional<PhotoFile> photo_file(long long photo_id, std::int64_t first_bytes, db::Session* db = nullptr);
// Up to `count` of the photo's bytes from `offset` (from 0), one statement
// of their own; none when the photo is gone or no longer holds
// `file.length` bytes.
std::optional<std::string> photo_piece(const PhotoFile& file, std::int64_t offset, std::int64_t count,
                                       db::Session* db = nullptr);
// An item's photo as it is before its bytes are read: enough to reserve
// what reading it will hold, and to read it in pieces.
struct PhotoRef {
  long long id = 0;
  std::string content_type;
  std::uint64_t bytes = 0;  // the stored length, as the database counts it
};
// The first `limit` of the item's photos, oldest first, without their bytes.
std::vector<PhotoRef> photo_refs(long long item_id, std::size_t limit, db::Session* db = nullptr);
// The most one piece of read_photo holds.
inline constexpr std::size_t kPhotoPiece = 384 * 1024;
// Hands the photo's bytes to `take` in order, a piece of at most
// kPhotoPiece at a time, so a large photo is never held whole (nor as the
// hex text it comes in) on the way. False when no photo has that id, also
// when it was deleted after some pieces were taken.
bool read_photo(long long photo_id, const std::function<void(std::string_view)>& take,
                db::Session* db = nullptr);
// False when no photo has that id (nothing changed).
bool delete_photo(long long photo_id, db::Session* db = nullptr);

}  // namespace corvance::item_photo_repo
