/*
 * Stores, lists, streams and deletes item photos, one SQL statement per step. Functions that write
 * or may need several statements run inside db::with_session, which works in the caller's session
 * or in one of its own; photo_file and photo_piece call the session directly, or db::read_once
 * when there is none. read_photo is built on those two: photo_file gives the length and the first
 * bytes, then photo_piece is asked for the rest until that length is reached. Listing and
 * photo_refs leave the bytes in the database, while get_photo and get_photo_blobs load them whole.
 */
#include "db/repository/item_photo_repo.h"

namespace corvance::item_photo_repo {

namespace {

using db::ItemPhoto;
using db::Session;

constexpr std::string_view kById = "SELECT * FROM item_photos WHERE id = $1";
// Listing never fetches the bytes.
constexpr std::string_view kList =
    "SELECT id, item_id, content_type, filename, byte_size, created_at FROM item_photos "
    "WHERE item_id = $1 ORDER BY id";
constexpr std::string_view kBlobs =
    "SELECT image_data, content_type FROM item_photos WHERE item_id = $1 ORDER BY id";
// octet_length gives the full stored size while substring cuts off the first $2 bytes, so one row
// tells both what is there and how it begins.
constexpr std::string_view kFile =
    "SELECT id, content_type, octet_length(image_data), substring(image_data from 1 for $2::int) "
    "FROM item_photos WHERE id = $1";
// The bytes are never changed once stored, so the length alone tells that
// the row is the one the download began with.
constexpr std::string_view kPiece =
    "SELECT substring(image_data from $2::int for $3::int) FROM item_photos "
    "WHERE id = $1 AND octet_length(image_data) = $4::int";
constexpr std::string_view kRefs =
    "SELECT id, content_type, octet_length(image_data) FROM item_photos "
    "WHERE item_id = $1 ORDER BY id LIMIT $2";
constexpr std::string_view kDelete = "DELETE FROM item_photos WHERE id = $1";

}  // namespace

ItemPhoto add_photo(long long item_id, std::string image_data, const std::string& content_type,
                    const std::optional<std::string>& filename, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // A braced list is evaluated left to right, so byte_size reads image_data.size() before the
    // last member moves the string away. Behind the move the size could come out as 0.
    ItemPhoto stored = db::insert(s, ItemPhoto{.item_id = item_id,
                                               .content_type = content_type,
                                               .filename = filename,
                                               .byte_size = static_cast<int>(image_data.size()),
                                               .image_data = std::move(image_data)});
    s.commit();
    return stored;
  });
}

std::vector<ItemPhoto> list_photos(long long item_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    std::vector<ItemPhoto> out;
    for (db::Row r : s.exec(kList, item_id)) {
      ItemPhoto p;
      p.id = r["id"].int64();
      p.item_id = r["item_id"].int64();
      p.content_type = r["content_type"].text();
      p.filename = r["filename"].opt_str();
      // A NULL byte_size leaves the field at its default instead of failing the whole listing.
      if (auto n = r["byte_size"].opt_int64()) p.byte_size = static_cast<int>(*n);
      p.created_at = r["created_at"].opt_timestamp();
      out.push_back(std::move(p));
    }
    return out;
  });
}

std::optional<ItemPhoto> get_photo(long long photo_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<ItemPhoto> {
    db::Result res = s.exec(kById, photo_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<ItemPhoto>(res[0]);
  });
}

std::vector<std::pair<std::string, std::string>> get_photo_blobs(long long item_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (db::Row r : s.exec(kBlobs, item_id)) out.emplace_back(r[0].bytes(), r[1].text());
    return out;
  });
}

std::optional<PhotoFile> photo_file(long long photo_id, std::int64_t first_bytes, Session* db) {
  const long long first = first_bytes;
  const db::Result res = db ? db->exec(kFile, photo_id, first) : db::read_once(kFile, photo_id, first);
  if (res.empty()) return std::nullopt;
  return PhotoFile{res[0][0].int64(), res[0][1].text(), res[0][2].int64(), res[0][3].bytes()};
}

std::optional<std::string> photo_piece(const PhotoFile& file, std::int64_t offset, std::int64_t count,
                                       Session* db) {
  // From 1 in SQL.
  const long long from = offset + 1, n = count, id = file.id, whole = file.length;
  // SQL counts bytes from 1: offset 0 becomes from 1, and offset 393216 becomes from 393217. The
  // length seen by photo_file goes along as $4, so a row of another size yields no row at all.
  const db::Result res = db ? db->exec(kPiece, id, from, n, whole) : db::read_once(kPiece, id, from, n, whole);
  if (res.empty()) return std::nullopt;
  return res[0][0].bytes();
}

std::vector<PhotoRef> photo_refs(long long item_id, std::size_t limit, Session* db) {
  return db::with_session(db, [&](Session& s) {
    std::vector<PhotoRef> out;
    for (db::Row r : s.exec(kRefs, item_id, static_cast<long long>(limit)))
      out.push_back(PhotoRef{.id = r[0].int64(),
                             .content_type = r[1].text(),
                             .bytes = static_cast<std::uint64_t>(r[2].opt_int64().value_or(0))});
    return out;
  });
}

bool read_photo(long long photo_id, const std::function<void(std::string_view)>& take,
                Session* db) {
  return db::with_session(db, [&](Session& s) {
    // The first piece arrives with the length. A photo of 1,000,000 bytes is handed over as
    // 393216, 393216 and 213568 bytes, in three statements.
    auto file = photo_file(photo_id, static_cast<std::int64_t>(kPhotoPiece), &s);
    if (!file) return false;
    std::int64_t at = static_cast<std::int64_t>(file->first.size());
    // An empty photo exists but has nothing to hand over: take is not called and the result is
    // still true.
    if (at > 0) take(file->first);
    // Swapping with a temporary gives the buffer back now; clear() may keep its capacity, and the
    // first piece would stay in memory beside each later one.
    std::string().swap(file->first);
    while (at < file->length) {
      const auto piece = photo_piece(*file, at, static_cast<std::int64_t>(kPhotoPiece), &s);
      // Deleted after some pieces were taken.
      if (!piece || piece->empty()) return false;
      take(*piece);
      // Advances by what really came, which may be less than was asked for at the end. An empty
      // piece has already ended the loop above, since it would leave `at` where it is and repeat
      // the same request forever.
      at += static_cast<std::int64_t>(piece->size());
    }
    return true;
  });
}

bool delete_photo(long long photo_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // An unknown id returns before the commit, so a caller's session with other pending work is
    // not committed by a delete that found nothing.
    if (s.exec(kDelete, photo_id).affected_rows() == 0) return false;
    s.commit();
    return true;
  });
}

}  // namespace corvance::item_photo_repo
