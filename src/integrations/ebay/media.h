#pragma once
// Item photos hosted on eBay's picture service: the Media API in
// production, the Trading API's UploadSiteHostedPictures in sandbox (the
// Media API has none). The caller hands in the seller's access token.
#include <stdexcept>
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
std::string upload_image(const std::string& data, const std::string& content_type,
                         const std::string& token, db::Session* db = nullptr);

}  // namespace corvance::ebay_media
