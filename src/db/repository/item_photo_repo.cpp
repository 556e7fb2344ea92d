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
constexpr std::string_view kRefs =
    "SELECT id, content_type, octet_length(image_data) FROM item_photos "
    "WHERE item_id = $1 ORDER BY id LIMIT $2";
// substring counts from 1.
constexpr std::string_view kPiece =
    "SELECT substring(image_data FROM $2 FOR $3) FROM item_photos WHERE id = $1";
constexpr std::string_view kDelete = "DELETE FROM item_photos WHERE id = $1";

}  // namespace

ItemPhoto add_photo(long long item_id, std::string_view image_data, const std::string& content_type,
                    const std::optional<std::string>& filename, Session* db) {
  return db::with_session(db, [&](Session& s) {
    ItemPhoto stored = db::insert(s, ItemPhoto{.item_id = item_id,
                                               .content_type = content_type,
                                               .filename = filename,
                                               .byte_size = static_cast<int>(image_data.size()),
                                               .image_data = std::string(image_data)});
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
    for (long long from = 1;; from += static_cast<long long>(kPhotoPiece)) {
      db::Result piece = s.exec(kPiece, photo_id, from, static_cast<long long>(kPhotoPiece));
      if (piece.empty()) return false;
      const std::string bytes = piece[0][0].opt_bytes().value_or(std::string());
      if (!bytes.empty()) take(bytes);
      if (bytes.size() < kPhotoPiece) return true;
    }
  });
}

bool delete_photo(long long photo_id, Session* db) {
  return db::with_session(db, [&](Session& s) {
    if (s.exec(kDelete, photo_id).affected_rows() == 0) return false;
    s.commit();
    return true;
  });
}

}  // namespace corvance::item_photo_repo
