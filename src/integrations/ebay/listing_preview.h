#pragma once
// Listing drafts written by eBay's own listing-preview service (Inventory
// Mapping GraphQL API, production only) on the shop's connected account:
// the photos are hosted on eBay, a preview task is started and polled.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.h"
#include "integrations/ebay/media.h"

namespace corvance::listing_preview {

// The longest answer read: an AI draft of a listing (a title, a
// description of a few KiB, its aspects), with generous room.
inline constexpr std::size_t kMostReplyBytes = 256u << 10;

class PreviewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MARKETPLACE = "EBAY_US";

// Why eBay drafts can't run now, in shop words; absent when they can.
std::optional<std::string> unavailable_reason(db::Session* db = nullptr);
bool is_available(db::Session* db = nullptr);

// The listing draft of the first preview, with `_model` and `_image_urls`.
// Reads `description` and `category` of the item context.
nlohmann::ordered_json generate_listing(const std::vector<std::pair<std::string, std::string>>& images,
                                        const nlohmann::ordered_json& item_context,
                                        const std::string& sku, double timeout_s = 90,
                                        db::Session* db = nullptr);
// The same from images read as each is hosted: one image's upload held at
// a time (ebay_media::upload_images).
nlohmann::ordered_json generate_listing(const std::vector<ebay_media::ImageSource>& images,
                                        const nlohmann::ordered_json& item_context,
                                        const std::string& sku, double timeout_s = 90,
                                        db::Session* db = nullptr);

// {name, value} rows of a preview's aspects: the PREFILL values, else the
// first value alone.
nlohmann::ordered_json _specifics(const nlohmann::ordered_json& aspects);

}  // namespace corvance::listing_preview
