#include "integrations/ebay/media.h"

#include <pugixml.hpp>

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

// eBay's picture addresses run to about a hundred characters; 2,048 is the
// longest URL the web's software is generally held to carry (and the
// address goes back to eBay in the listing). A longer one is a broken
// reply, not an address to publish.
constexpr std::size_t kLongestPictureUrl = 2048;
// An error text kept whole up to here, cut beyond: it is audited and
// answered to the clerk.
constexpr std::size_t kLongestMessage = 1000;

std::string checked_url(std::string url, const std::string& failure) {
  if (url.size() > kLongestPictureUrl)  // a URL is ASCII: bytes are characters
    throw MediaError(failure + ": the picture address in eBay's reply is longer than " +
                     std::to_string(kLongestPictureUrl) + " characters.");
  return url;
}

// The text of the first element named `name` (any namespace prefix) that
// has some. pugixml parses and walks without recursion, so a reply's size
// or depth can't exhaust the stack.
std::string element_text(pugi::xml_document& doc, std::string_view name) {
  struct Walker : pugi::xml_tree_walker {
    std::string_view name;
    std::string found;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string_view tag = n.name();
      if (const auto colon = tag.rfind(':'); colon != std::string_view::npos)
        tag.remove_prefix(colon + 1);
      if (tag != name) return true;
      found = n.text().get();
      return found.empty();
    }
  } walker;
  walker.name = name;
  doc.traverse(walker);
  return walker.found;
}

// Past this a reply is none to read, so what it may hold is known before
// the upload goes.
constexpr std::size_t kMostReply = kMostReplyBytes;

http::Request upload_request(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                             std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.limits = http::api_call(kTimeout, kMostReply);
  return req;
}

std::optional<std::string> upload_sandbox(std::uint64_t bytes, const std::string& content_type,
                                          const ebay_common::WriteData& write, const std::string& token) {
  std::string ct = effective_type(content_type);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><UploadSiteHostedPicturesRequest "
      "xmlns=\"urn:ebay:apis:eBLBaseComponents\"><PictureName>item photo</PictureName>"
      "<PictureSet>Supersize</PictureSet></UploadSiteHostedPicturesRequest>";
  auto made = ebay_common::multipart({{"XML Payload", "", "text/xml", xml}},
                                     {"image", "photo." + extension(ct), ct, ""}, bytes, write);
  if (!made) return std::nullopt;
  auto& [body, type] = *made;
  const http::Request req = upload_request(ebay_config::api_base("sandbox") + "/ws/api.dll",
                                           {{"X-EBAY-API-CALL-NAME", "UploadSiteHostedPictures"},
                                            {"X-EBAY-API-SITEID", "0"},
                                            {"X-EBAY-API-COMPATIBILITY-LEVEL", kTradingCompat},
                                            {"X-EBAY-API-IAF-TOKEN", token},
                                            {"Content-Type", type}},
                                           std::move(body));
  http::Response res = ebay_common::send(req);

  // Entities such as &amp; come back decoded; a reply that isn't XML holds
  // neither element.
  pugi::xml_document doc;
  const bool readable = doc.load_buffer(res.body.data(), res.body.size());
  const std::string failed = "eBay sandbox photo upload failed";
  std::string url = readable ? element_text(doc, "FullURL") : "";
  if (res.status >= 300 || url.empty()) {
    std::string msg = readable ? element_text(doc, "LongMessage") : "";
    if (!msg.empty()) throw MediaError(failed + ": " + ebay_common::cut(msg, kLongestMessage));
    throw MediaError(failed + " (" + std::to_string(res.status) +
                     "): " + ebay_common::cut(res.body, 300));
  }
  return checked_url(std::move(url), failed);
}

// One image hosted, its bytes appended to the upload by `write`; none when
// the image is gone.
std::optional<std::string> upload_one(std::uint64_t bytes, const std::string& content_type,
                                      const ebay_common::WriteData& write, const std::string& token,
                                      db::Session* db) {
  if (ebay_config::environment(db) != "production") return upload_sandbox(bytes, content_type, write, token);
  std::string ct = effective_type(content_type);
  auto made = ebay_common::multipart({}, {"image", "photo." + extension(ct), ct, ""}, bytes, write);
  if (!made) return std::nullopt;
  auto& [body, type] = *made;
  const http::Request req =
      upload_request(ebay_config::media_base() + "/image/create_image_from_file",
                     {{"Authorization", "Bearer " + token}, {"Content-Type", type}}, std::move(body));
  http::Response res = ebay_common::send(req);
  if (res.status >= 300)
    throw MediaError("eBay photo upload failed (" + std::to_string(res.status) +
                     "): " + ebay_common::cut(res.body, 300));
  std::string url = ebay_common::text_of(ebay_common::parse_body(res.body), "imageUrl");
  if (url.empty()) throw MediaError("eBay accepted the photo but returned no image URL.");
  return checked_url(std::move(url), "eBay photo upload failed");
}

}  // namespace

std::uint64_t upload_holds(std::uint64_t image_bytes) {
  // The body's own parts and headers; the reply, and what reading it
  // builds (a tree of XML or JSON nodes runs to some tens of bytes for each
  // byte of a reply of empty elements).
  return image_bytes + 16 * 1024 + 48 * kMostReply;
}

std::string upload_image(const std::string& data, const std::string& content_type,
                         const std::string& token, db::Session* db) {
  return *upload_one(
      data.size(), content_type,
      [&](std::string& body) {
        body += data;
        return true;
      },
      token, db);
}

std::vector<std::string> upload_images(const std::vector<Image>& images, const std::string& token,
                                       std::size_t limit, db::Session* db) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < images.size() && i < limit; ++i)
    out.push_back(upload_image(images[i].first, images[i].second, token, db));
  return out;
}

std::vector<std::string> upload_images(const std::vector<ImageSource>& images, const std::string& token,
                                       std::size_t limit, db::Session* db) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < images.size() && i < limit; ++i) {
    const ImageSource& image = images[i];
    auto url = upload_one(
        image.bytes, image.content_type,
        [&](std::string& body) {
          return image.read([&](std::string_view piece) { body.append(piece); });
        },
        token, db);
    if (url) out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace corvance::ebay_media
