// Item photos: uploads with their type and size rules, listing, serving and
// deleting, and the repository's byte hand-off to the listing code.
#include <gtest/gtest.h>

#include "api/routers/items.h"
#include "api/stored_file.h"
#include "db/repository/item_photo_repo.h"
#include "items/fixtures.h"
#include "support/answer_check.h"

namespace corvance {
namespace {

using namespace items_test;

// One part of a multipart upload. Without a type the part carries no Content-Type line at all;
// name is the form field, and the route expects "files".
struct Upload {
  std::string data;
  std::optional<std::string> type;
  std::string name = "files";
};

// Shared by form() and the request header in upload(), which must agree. It must not occur in any
// file data sent, or the body would split there.
constexpr const char* kBoundary = "itemPhotoBoundary7";

// Builds the multipart body by hand. File names come from the position, p0.img, p1.img and so on,
// which lets a test tell from the stored name which part was kept.
std::string form(const std::vector<Upload>& files) {
  std::string body;
  for (std::size_t i = 0; i < files.size(); ++i) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            files[i].name + "\"; filename=\"p" + std::to_string(i) + ".img\"\r\n";
    if (files[i].type) body += "Content-Type: " + *files[i].type + "\r\n";
    body += "\r\n" + files[i].data + "\r\n";
  }
  // The closing boundary has two extra dashes at its end; without them the body counts as
  // unfinished.
  return body + "--" + kBoundary + "--\r\n";
}

// Signs client_ in as an associate and stores one item for the photos to hang on. Tests either
// upload through the route or add photos through item_photo_repo, which allows rows such as one
// with no type.
class Photos : public ItemsDb {
 protected:
  void SetUp() override {
    ItemsDb::SetUp();
    // A skip raised in the base SetUp ends that function only, so this one must return by itself
    // before it uses the database.
    if (IsSkipped()) return;
    clerk_ = sign_in(client_, EmployeeRole::associate);
    item_id_ = item({.description = "Camera"}).id;
  }
  // Sends the raw body with its boundary in the header, since the usual post() takes JSON.
  testing::TestResponse upload(long long item_id, const std::vector<Upload>& files) {
    return client_.send_raw("POST", "/api/items/" + std::to_string(item_id) + "/photos", form(files),
                            {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  long long photo_count() { return count("SELECT count(*) FROM item_photos"); }
  testing::SignedIn clerk_;
  TestClient client_;
  long long item_id_ = 0;
};

TEST_F(Photos, UploadStoresValidFilesInOrderAndAudits) {
  // The empty first part is passed over without an error because valid files follow it. The first
  // photo stored is therefore p1.img, with 7 bytes and its type in lower case.
  auto r = upload(item_id_, {{"", "image/png"}, {"PNGDATA", "IMAGE/PNG"}, {"JPG", "image/jpeg"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["content_type"], "image/png");
  EXPECT_EQ(j[0]["filename"], "p1.img");
  EXPECT_EQ(j[0]["byte_size"], 7);
  EXPECT_EQ(j[0]["item_id"], item_id_);
  EXPECT_TRUE(j[0]["created_at"].is_string());
  EXPECT_LT(j[0]["id"].get<long long>(), j[1]["id"].get<long long>());
  auto events = audits("item.photo_add");
  // One upload leaves one event with the number of photos saved, not one event per photo.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "Saved 2 photo(s) to item #" + std::to_string(item_id_));
  EXPECT_EQ(events[0].employee_id, clerk_.employee.id);

  auto listed = client_.get("/api/items/" + std::to_string(item_id_) + "/photos").json();
  // The listing must give the same objects in the same order as the upload answered.
  EXPECT_EQ(listed, j);
  auto image = client_.get("/api/items/photos/" + std::to_string(j[0]["id"].get<long long>()) + "/image");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "PNGDATA");
  EXPECT_EQ(image.header("Content-Type"), "image/png");
}

TEST_F(Photos, UploadRefusals) {
  // An empty detail means that just the status is checked.
  struct Case {
    std::vector<Upload> files;
    int status;
    std::string detail;
  };
  // Exactly the largest size allowed. One more "x" makes the too-large case, and the bare string
  // is used again at the end as the largest upload that passes.
  const std::string max(api::routers::items::MAX_IMAGE_BYTES, 'x');
  const Case cases[] = {
      {{{"GIF", "image/gif"}}, 400, "Unsupported image type: image/gif (use JPEG/PNG/WebP)."},
      {{{"JPG", "Image/JPG"}}, 400, "Unsupported image type: image/jpg (use JPEG/PNG/WebP)."},
      {{{"RAW", std::nullopt}}, 400, "Unsupported image type: unknown (use JPEG/PNG/WebP)."},
      {{{"", "image/png"}}, 400, "No valid image provided."},
      {{{max + "x", "image/png"}}, 400, "Image too large (max 10 MB)."},
      {{{"JPG", "image/jpeg", "other"}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = upload(item_id_, c.files);
    // The message is cut to 200 characters to keep a failure readable.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  // None of the refused uploads may leave a row behind.
  EXPECT_EQ(photo_count(), 0);
  EXPECT_EQ(upload(item_id_ + 1000, {{"JPG", "image/jpeg"}}).detail(), "Item not found");

  // A refusal after a stored file keeps that file but writes no event.
  EXPECT_EQ(upload(item_id_, {{"JPG", "image/jpeg"}, {"GIF", "image/gif"}}).status, 400);
  // The JPEG came before the refused GIF and was already stored.
  EXPECT_EQ(photo_count(), 1);
  EXPECT_TRUE(audits("item.photo_add").empty());
  // Exactly the limit is fine.
  EXPECT_EQ(upload(item_id_, {{max, "image/webp"}}).status, 200);
}

TEST_F(Photos, DeleteOnceThenNotFound) {
  // The photo is stored with an empty type, and the image route must then serve it as image/jpeg.
  auto p = item_photo_repo::add_photo(item_id_, "abc", "", std::nullopt);
  const std::string img = "/api/items/photos/" + std::to_string(p.id);
  EXPECT_EQ(client_.get(img + "/image").header("Content-Type"), "image/jpeg");
  // Listing photos for an unknown item gives an empty list, while uploading to one answers "Item
  // not found".
  EXPECT_EQ(client_.get("/api/items/" + std::to_string(item_id_ + 1000) + "/photos").json(),
            Json::array());

  auto r = client_.del(img);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"deleted", true}}));
  EXPECT_EQ(audits("item.photo_delete")[0].detail, "Deleted item photo #" + std::to_string(p.id));
  EXPECT_EQ(client_.del(img).detail(), "Photo not found");
  EXPECT_EQ(client_.get(img + "/image").status, 404);
  // The repository reports a photo that is already gone by returning false, not by throwing.
  EXPECT_FALSE(item_photo_repo::delete_photo(p.id));
  // The photo no longer exists, so a 401 shows that sign-in is checked before the photo is looked
  // up.
  EXPECT_EQ(TestClient().get(img + "/image").status, 401);
}

// A photo of several pieces goes out whole and as stored, over the socket
// too; one deleted while it goes out ends its answer with a throw (the
// transport then cuts it), never short as if whole.
TEST_F(Photos, DownloadsGoInPiecesAndAPhotoGoneMidwayCutsTheAnswer) {
  // Two full pieces and a short third of 1000 bytes, so the tail is covered as well.
  std::string bytes(2 * api::stored_file::kPieceBytes + 1000, '\0');
  // The values run 0, 131, 11 and so on, repeating after 251 bytes. Swapped or shifted pieces are
  // likely to show up, and the zero bytes would expose code that treats the data as a C string.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  auto p = item_photo_repo::add_photo(item_id_, bytes, "image/png", std::nullopt);
  const std::string img = "/api/items/photos/" + std::to_string(p.id) + "/image";
  // A copy of the signed-in client, switched to a real socket, so both ways of sending are
  // compared on the same photo.
  TestClient socket = client_;
  socket.over_loopback();
  for (const TestClient* c : {&client_, &socket}) {
    auto r = c->get(img);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not the whole
    // photo.
    EXPECT_TRUE(r.body == bytes) << r.body.size();
  }
  EXPECT_EQ(socket.head(img).status, 200);

  constexpr auto kPiece = api::stored_file::kPieceBytes;
  // From here the stream is driven by hand, which lets the delete fall exactly between two pieces;
  // a client call would read the answer to its end.
  auto file = item_photo_repo::photo_file(p.id, kPiece);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length, static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(file->first == bytes.substr(0, kPiece));
  // The lambda keeps its own copy of the file record, so it does not depend on the local variable
  // while the stream runs.
  api::Response res = api::stored_file::pieces(
      file->length, "", [f = *file](std::int64_t at, std::int64_t n) { return item_photo_repo::photo_piece(f, at, n); },
      "image/png");
  ASSERT_TRUE(res.stream);
  std::string piece;
  ASSERT_TRUE(res.stream(piece));
  EXPECT_TRUE(piece == bytes.substr(0, kPiece));
  // The first piece is out and two are still owed when the row disappears.
  ASSERT_TRUE(item_photo_repo::delete_photo(p.id));
  piece.clear();
  EXPECT_THROW(res.stream(piece), std::runtime_error);
}

TEST_F(Photos, BlobsComeInStoredOrder) {
  EXPECT_TRUE(item_photo_repo::get_photo_blobs(item_id_).empty());
  for (const char* data : {"one", "two", "three"})
    item_photo_repo::add_photo(item_id_, data, "image/png", "f.png");
  auto blobs = item_photo_repo::get_photo_blobs(item_id_);
  ASSERT_EQ(blobs.size(), 3u);
  // Each blob pairs the bytes with the content type, in that order.
  EXPECT_EQ(blobs[0], (std::pair<std::string, std::string>{"one", "image/png"}));
  EXPECT_EQ(blobs[2].first, "three");
  auto listed = item_photo_repo::list_photos(item_id_);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[0].image_data.empty());  // listing leaves the bytes behind
  // The size is still given although the bytes were not loaded.
  EXPECT_EQ(listed[0].byte_size, 3);
}

// The photo answers match their described schemas, a photo stored without
// a file name or type included.
TEST_F(Photos, AnswersMatchTheirDescribedSchemas) {
  testing::AnswerCheck check(client_);
  check.add("POST", "/api/items/{item_id}/photos", upload(item_id_, {{"PNG", "image/png"}}));
  // Added before the listing is fetched, so the listing holds both a complete photo and a bare
  // one; the delete comes after it for the same reason.
  auto bare = item_photo_repo::add_photo(item_id_, "abc", "", std::nullopt);
  check.add("GET", "/api/items/{item_id}/photos",
            client_.get("/api/items/" + std::to_string(item_id_) + "/photos"));
  check.add("DELETE", "/api/items/photos/{photo_id}",
            client_.del("/api/items/photos/" + std::to_string(bare.id)));
  check.expect_all_match();
}

}  // namespace
}  // namespace corvance
