#include "integrations/ebay/media.h"

#include <regex>

#include "core/text.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/config.h"

namespace corvance::ebay_media {

namespace {

constexpr double kTimeout = 60;
constexpr const char* kTradingCompat = "1331";

std::string effective_type(const std::string& content_type) {
  return text::lower(content_type.empty() ? "image/jpeg" : content_type);
}

std::string extension(const std::string& ct) {
  if (ct == "image/png") return "png";
  if (ct == "image/webp") return "webp";
  return "jpg";
}

std::string first_match(const std::string& text, const std::regex& re) {
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

std::string upload_sandbox(const std::string& data, const std::string& content_type,
                           const std::string& token) {
  std::string ct = effective_type(content_type);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><UploadSiteHostedPicturesRequest "
      "xmlns=\"urn:ebay:apis:eBLBaseComponents\"><PictureName>item photo</PictureName>"
      "<PictureSet>Supersize</PictureSet></UploadSiteHostedPicturesRequest>";
  auto [body, type] = ebay_common::multipart(
      {{"XML Payload", "", "text/xml", xml}, {"image", "photo." + extension(ct), ct, data}});
  http::Request req;
  req.method = "POST";
  req.url = ebay_config::api_base("sandbox") + "/ws/api.dll";
  req.headers = {{"X-EBAY-API-CALL-NAME", "UploadSiteHostedPictures"},
                 {"X-EBAY-API-SITEID", "0"},
                 {"X-EBAY-API-COMPATIBILITY-LEVEL", kTradingCompat},
                 {"X-EBAY-API-IAF-TOKEN", token},
                 {"Content-Type", type}};
  req.body = std::move(body);
  req.limits = http::api_call(kTimeout);
  http::Response res = ebay_common::send(req);

  static const std::regex full_url("<FullURL>([^<]+)</FullURL>");
  static const std::regex long_message("<LongMessage>([^<]+)</LongMessage>");
  std::string url = first_match(res.body, full_url);
  if (res.status >= 300 || url.empty()) {
    std::string msg = first_match(res.body, long_message);
    if (!msg.empty()) throw MediaError("eBay sandbox photo upload failed: " + msg);
    throw MediaError("eBay sandbox photo upload failed (" + std::to_string(res.status) +
                     "): " + ebay_common::cut(res.body, 300));
  }
  for (std::size_t p; (p = url.find("&amp;")) != std::string::npos;) url.replace(p, 5, "&");
  return url;
}

}  // namespace

std::string upload_image(const std::string& data, const std::string& content_type,
                         const std::string& token, db::Session* db) {
  if (ebay_config::environment(db) != "production") return upload_sandbox(data, content_type, token);
  std::string ct = effective_type(content_type);
  auto [body, type] = ebay_common::multipart({{"image", "photo." + extension(ct), ct, data}});
  http::Request req;
  req.method = "POST";
  req.url = ebay_config::media_base() + "/image/create_image_from_file";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", type}};
  req.body = std::move(body);
  req.limits = http::api_call(kTimeout);
  http::Response res = ebay_common::send(req);
  if (res.status >= 300)
    throw MediaError("eBay photo upload failed (" + std::to_string(res.status) +
                     "): " + ebay_common::cut(res.body, 300));
  std::string url = ebay_common::text_of(ebay_common::parse_body(res.body), "imageUrl");
  if (url.empty()) throw MediaError("eBay accepted the photo but returned no image URL.");
  return url;
}

std::vector<std::string> upload_images(const std::vector<Image>& images, const std::string& token,
                                       std::size_t limit, db::Session* db) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < images.size() && i < limit; ++i)
    out.push_back(upload_image(images[i].first, images[i].second, token, db));
  return out;
}

}  // namespace corvance::ebay_media
