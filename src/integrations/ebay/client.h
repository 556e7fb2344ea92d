#pragma once
// One listing on eBay through the Sell Inventory API: create or replace the
// inventory item under the SKU, create or update its offer, publish it.
// Listings that cannot go out (not connected, seller set-up incomplete, no
// price, no category) are refused before any call.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.h"

namespace corvance::ebay_client {

// The longest answer of the Inventory API read: an inventory item, an offer
// or a SKU's few offers, a listing's id, or a list of errors, each tens of
// KiB at most.
inline constexpr std::size_t kMostReplyBytes = 256u << 10;

class EbayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MARKETPLACE = "EBAY_US";
inline constexpr const char* NOT_CONNECTED_MESSAGE =
    "eBay is not connected \xE2\x80\x94 connect the shop's eBay account on the Integrations page.";

struct Listing {
  std::string sku;  // URL-path safe ("item-<id>")
  std::string title;
  std::string description;
  std::string condition;  // the shop's grade, e.g. "very_good"
  std::optional<double> price;
  std::optional<std::string> category_id = std::nullopt;
  std::vector<std::string> image_urls = {};
  nlohmann::ordered_json item_specifics = nlohmann::ordered_json::array();
};

// eBay's listing id, or absent when the publish answer carries none.
// Throws EbayError for every refusal and failed eBay answer, and
// ebay_common::ServiceCallError when eBay can't be reached or answers with
// nothing usable (ReplyError).
std::optional<std::string> publish_listing(const Listing& listing, db::Session* db = nullptr);

// name -> distinct values, from {name, value} records (trimmed, cut to 65).
nlohmann::ordered_json _aspects(const nlohmann::ordered_json& item_specifics);

}  // namespace corvance::ebay_client
