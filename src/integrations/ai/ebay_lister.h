#pragma once
// Listing drafts written by Claude vision on the shop's Anthropic key: up to
// six photos inline and what the shop knows of the item, one Messages API
// call with JSON-schema structured output.
//
// Failures: std::invalid_argument for no photos; std::runtime_error with a
// sentence for the user when Claude is not set up or the reply is not a
// listing; ebay_common::ServiceCallError when the call itself fails or the
// service refuses it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvance::ebay_lister {

const nlohmann::ordered_json& LISTING_SCHEMA();

bool is_configured();
std::string _prompt(const nlohmann::ordered_json& item_context);
// The listing draft as Claude wrote it, plus `_model`.
nlohmann::ordered_json generate_listing(const std::vector<std::pair<std::string, std::string>>& images,
                                        const nlohmann::ordered_json& item_context,
                                        const std::optional<std::string>& model = std::nullopt);

}  // namespace corvance::ebay_lister
