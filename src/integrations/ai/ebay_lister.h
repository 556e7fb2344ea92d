#pragma once
// Listing drafts written by Claude vision on the shop's Anthropic key: up to
// six photos inline and what the shop knows of the item, one Messages API
// call with JSON-schema structured output.
//
// Failures: std::invalid_argument for no photos; std::runtime_error with a
// sentence for the user when Claude is not set up or the reply is not a
// listing; ebay_common::ServiceCallError when the call itself fails or the
// service refuses it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvance::ebay_lister {

const nlohmann::ordered_json& LISTING_SCHEMA();

// Photos after the sixth are not sent.
inline constexpr std::size_t kMaxPhotos = 6;
// What generate_listing answers a shop with no key.
inline constexpr const char* kNotConfigured =
    "Anthropic is not configured. Add the shop's API key on the Integrations page (or set "
    "ANTHROPIC_API_KEY) to enable AI features.";

// A photo to send, read while the request is written, so that only the
// request (the photos as base64) is held whole, never the photos beside it.
struct PhotoSource {
  std::uint64_t bytes = 0;  // its length, for the room the request sets aside
  std::string content_type;
  // Hands the photo's bytes to `take` in order, in pieces of any size; false
  // when the photo is gone (it is then left out).
  std::function<bool(const std::function<void(std::string_view)>& take)> read;
};
// What the request to the writer holds for these photos: their base64 text
// and the rest of the message (the prompt, the schema).
std::uint64_t request_bytes(const std::vector<PhotoSource>& photos);

bool is_configured();
std::string _prompt(const nlohmann::ordered_json& item_context);
// The listing draft as Claude wrote it, plus `_model`.
nlohmann::ordered_json generate_listing(const std::vector<std::pair<std::string, std::string>>& images,
                                        const nlohmann::ordered_json& item_context,
                                        const std::optional<std::string>& model = std::nullopt);
// The same from photos read as the request is written (the first
// kMaxPhotos of them; none read before the key is found).
nlohmann::ordered_json generate_listing_from(
    const std::vector<PhotoSource>& photos, const nlohmann::ordered_json& item_context,
    const std::optional<std::string>& model = std::nullopt);

}  // namespace corvance::ebay_lister
