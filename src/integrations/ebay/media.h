#pragma once
// Item photos hosted on eBay's picture service: the Media API in
// production, the Trading API's UploadSiteHostedPictures in sandbox (the
// Media API has none). The caller hands in the seller's access token.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "db/session.h"

namespace corvance::ebay_media {

class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Image = std::pair<std::string, std::string>;  // bytes, content type

// The first `limit` images, one after another; their addresses in order.
std::vector<std::string> upload_images(const std::vector<Image>& images, const std::string& token,
                                       std::size_t limit = 24, db::Session* db = nullptr);
// An image read as its upload is written: its length (the room set aside
// for it), its type, and a reader handing its bytes to `take` in order, in
// pieces; false when the image is gone (it is then left out).
struct ImageSource {
  std::uint64_t bytes = 0;
  std::string content_type;
  std::function<bool(const std::function<void(std::string_view)>& take)> read;
};
// The same, each image read straight into its upload only when its turn
// comes: one image's upload is held at a time.
std::vector<std::string> upload_images(const std::vector<ImageSource>& images, const std::string& token,
                                       std::size_t limit = 24, db::Session* db = nullptr);
// The longest reply of the picture service read: its record names a few
// addresses in a few KB.
inline constexpr std::size_t kMostReplyBytes = 64 * 1024;
// The most hosting one image of `image_bytes` holds beside its reading:
// the upload with the image in it, and the reply.
std::uint64_t upload_holds(std::uint64_t image_bytes);

std::string upload_image(const std::string& data, const std::string& content_type,
                         const std::string& token, db::Session* db = nullptr);

}  // namespace corvance::ebay_media
