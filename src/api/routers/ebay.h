#pragma once
// eBay over HTTP, mounted at /api/ebay.
//
// Listing drafts (any signed-in employee): which draft writers can run, an
// item's draft, writing a draft from uploaded or saved photos (eBay's
// preview service or Claude), editing it, and publishing it to eBay (or
// recording it locally when eBay is not connected).
//
// The shop's eBay connection (admins only): the app keyset and environment,
// the consent address, the code exchange, disconnecting, and the seller
// set-up (business policies and shipping-from location).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/json.h"
#include "api/router.h"
#include "db/schema.h"

namespace corvance::api::routers::ebay {

Router router();

// Which draft writers can run now: ebay, ebay_reason, claude, default,
// connected.
Json _sources();
// A listing draft as the routes answer it.
Json serialize_listing(const db::EbayListing& listing);
// What the shop knows of the item, in the writers' order.
Json _item_context(const db::Item& item);
// eBay picture addresses of the item's saved photos (none without photos or
// a usable token). What hosting them holds is given to `hold` before the
// first is read.
std::vector<std::string> _eps_urls(long long item_id,
                                   const std::function<void(std::uint64_t)>& hold = {});

}  // namespace corvance::api::routers::ebay
