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

#include "integrations/http_client.h"

namespace corvance::ebay_lister {

const nlohmann::ordered_json& LISTING_SCHEMA();

// Photos after the sixth are not sent.
inline constexpr std::size_t kMaxPhotos = 6;
// The most of Claude's reply to a draft read: a draft of at most 2,048
// tokens is some KiB of text, escaped in its JSON.
inline constexpr std::size_t kMostReply = 1u << 20;
// What generate_listing answers a shop with no key.
inline constexpr const char* kNotConfigured =
    "Anthropic is not configured. Add the shop's API key on the Integrations page (or set "
    "ANTHROPIC_API_KEY) to enable AI features.";

// A photo to send, read while the request is sent, so that what the draft
// holds of its photos is one piece of one of them and that piece's base64.
struct PhotoSource {
  std::uint64_t bytes = 0;  // its length
  std::string content_type;
  // Reads the photo from its start, a piece at a time; a reader that fails
  // is a photo gone (it is then left out).
  std::function<http::NextPiece()> open;
};
// What a draft holds beside the photo piece being read: the message's text
// (the prompt, the schema), the request's piece on its way and Claude's
// reply read at kMostReply (a block grown to it from half of it).
std::uint64_t request_holds();
// What parsing a reply of `reply_bytes` builds: the reply as a document,
// the text it carries, and that text as the draft's document.
std::uint64_t reply_holds(std::uint64_t reply_bytes);

bool is_configured();
std::string _prompt(const nlohmann::ordered_json& item_context);
// The listing draft as Claude wrote it, plus `_model`.
nlohmann::ordered_json generate_listing(const std::vector<std::pair<std::string, std::string>>& images,
                                        const nlohmann::ordered_json& item_context,
                                        const std::optional<std::string>& model = std::nullopt);
// The same from photos read as the request is sent (the first kMaxPhotos
// of them; none read before the key is found). A photo found gone while it
// is sent is left out and the request sent again without it. `hold` is
// given what parsing the reply builds (reply_holds) before it is parsed.
nlohmann::ordered_json generate_listing_from(
    const std::vector<PhotoSource>& photos, const nlohmann::ordered_json& item_context,
    const std::optional<std::string>& model = std::nullopt,
    const std::function<void(std::uint64_t)>& hold = nullptr);

}  // namespace corvance::ebay_lister
