#pragma once
// Listing drafts: one `ebay_listings` row per item, written by a draft
// writer, edited by employees and marked published (which also lists the
// item as `listed_ebay`). The writing operations commit the session they
// work in, the caller's included, and return the row as stored.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/schema.h"

namespace corvance::ebay_repo {

// `fields` keys: title, ebay_category, condition, description,
// item_specifics, keywords, suggested_price; others are ignored and a key
// not given leaves its column alone. Texts longer than their column are cut
// to it; a null price never clears a stored one.
using Fields = nlohmann::ordered_json;

std::optional<db::EbayListing> get_by_item(long long item_id, db::Session* db = nullptr);
std::optional<db::EbayListing> get_draft(long long listing_id, db::Session* db = nullptr);
db::EbayListing upsert_draft(long long item_id, const Fields& fields,
                             const std::optional<std::string>& ai_model = std::nullopt,
                             db::Session* db = nullptr);
std::optional<db::EbayListing> update_draft(long long listing_id, const Fields& fields,
                                            db::Session* db = nullptr);
// Marks the listing published and its item `listed_ebay` (copying a non-empty
// description into the item's ai_description), in one transaction. Throws
// DomainError, writing nothing, when the item may not be offered for sale.
std::optional<db::EbayListing> publish(long long listing_id, db::Session* db = nullptr,
                                       const std::optional<std::string>& ebay_item_id = std::nullopt);

// A draft writer's suggested price as the store would keep it (a number,
// or numeric text), or why it can't be kept: it is not a number, not above
// zero at the cent, or past what the column holds (99,999,999.99). A
// writer is an outside service, so its price is checked here rather than
// refused by the store as an employee's would be.
struct WriterPrice {
  std::optional<Decimal> price;
  std::optional<std::string> refusal;
};
WriterPrice writer_price(const nlohmann::ordered_json& value);

// Why an item in this status may not go up for sale, or absent when it may
// (available, or already listed).
std::optional<std::string> publish_refusal(db::ItemStatus status);

}  // namespace corvance::ebay_repo
