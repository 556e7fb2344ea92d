#include "integrations/ebay/client.h"

#include <cmath>
#include <cstdio>

#include "core/json_outside.h"
#include "core/text.h"
#include "core/unicode.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/config.h"
#include "integrations/ebay/oauth.h"
#include "integrations/ebay/taxonomy.h"

namespace corvance::ebay_client {

namespace {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr double kTimeout = 30;
constexpr std::size_t kMaxListingId = 64;

Headers headers(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"},
          {"Content-Language", "en-US"},
          {"Accept", "application/json"}};
}

http::Response call(const std::string& method, const std::string& url, const Headers& h,
                    const std::optional<Json>& body) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = h;
  if (body) req.body = body->dump();
  req.limits = http::api_call(kTimeout, kMostReplyBytes);
  return ebay_common::send(req);
}

EbayError err(const std::string& step, const http::Response& r) {
  std::vector<std::string> words;
  Json body = parse_outside_json(r.body);
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const auto& e : body["errors"]) {
      if (!e.is_object() || e.empty()) continue;
      std::string w = ebay_common::text_of(e, "longMessage");
      if (w.empty()) w = ebay_common::text_of(e, "message");
      if (!w.empty()) words.push_back(w);
    }
  }
  std::string detail;
  for (std::size_t i = 0; i < words.size(); ++i) detail += (i ? "; " : "") + words[i];
  if (detail.empty()) detail = r.body;
  return EbayError("eBay " + step + " failed (" + std::to_string(r.status) +
                   "): " + ebay_common::cut(detail, 400));
}

std::optional<std::string> find_offer_id(const std::string& api, const Headers& h,
                                         const std::string& sku) {
  http::Response r = call("GET", api + "/sell/inventory/v1/offer?sku=" + ebay_common::form_encode(sku),
                          h, std::nullopt);
  if (r.status >= 300) return std::nullopt;
  Json body = ebay_common::parse_body(r.body);
  if (!body.is_object() || !body.contains("offers") || !body["offers"].is_array() ||
      body["offers"].empty())
    return std::nullopt;
  std::string id = ebay_common::text_of(body["offers"][0], "offerId");
  return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

std::string setup_value(const std::vector<std::pair<std::string, std::string>>& setup,
                        const std::string& key) {
  for (const auto& [k, v] : setup)
    if (k == key) return v;
  return "";
}

// The eBay condition value of a shop grade.
std::string ebay_condition(const std::string& grade) {
  std::string g = text::lower(grade);
  if (g == "excellent") return "USED_EXCELLENT";
  if (g == "very_good") return "USED_VERY_GOOD";
  if (g == "fair" || g == "poor") return "USED_ACCEPTABLE";
  return "USED_GOOD";
}

}  // namespace

Json _aspects(const Json& item_specifics) {
  Json out = Json::object();
  if (!item_specifics.is_array()) return out;
  for (const auto& e : item_specifics) {
    if (!e.is_object()) continue;
    std::string name = ebay_common::cut(unicode::strip(ebay_common::text_of(e, "name")), 65);
    std::string value = ebay_common::cut(unicode::strip(ebay_common::text_of(e, "value")), 65);
    if (name.empty() || value.empty()) continue;
    Json& list = out[name];
    if (list.is_null()) list = Json::array();
    if (std::find(list.begin(), list.end(), Json(value)) == list.end()) list.push_back(value);
  }
  return out;
}

std::optional<std::string> publish_listing(const Listing& l, db::Session* db) {
  auto token = ebay_oauth::valid_access_token(db);
  if (!token || token->empty())
    throw EbayError(NOT_CONNECTED_MESSAGE);
  auto missing = ebay_config::selling_setup_missing(db);
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    throw EbayError("Finish the eBay seller setup on the Integrations page first \xE2\x80\x94 it still needs " +
                    names + ".");
  }
  if (!l.price || !(*l.price > 0) || !std::isfinite(*l.price))
    throw EbayError("Set a price on the listing before publishing.");
  std::optional<std::string> category = l.category_id;
  if (!category || category->empty()) category = ebay_taxonomy::suggest_category_id(l.title, db);
  if (!category || category->empty())
    throw EbayError(
        "This listing has no eBay category number. Put one at the front of the category field (e.g. "
        "\"164332 - Rings\") \xE2\x80\x94 eBay's own drafts fill it in.");

  const std::string api = ebay_config::endpoints(db).api;
  const Headers h = headers(*token);
  const auto setup = ebay_config::selling_setup(db);

  Json product = {{"title", ebay_common::cut(l.title, 80)}, {"description", l.description}};
  if (!l.image_urls.empty()) product["imageUrls"] = l.image_urls;
  Json aspects = _aspects(l.item_specifics);
  if (!aspects.empty()) product["aspects"] = aspects;
  Json item = {{"availability", {{"shipToLocationAvailability", {{"quantity", 1}}}}},
               {"condition", ebay_condition(l.condition)},
               {"product", product}};
  http::Response r = call("PUT", api + "/sell/inventory/v1/inventory_item/" + ebay_common::path_segment(l.sku, "SKU"), h, item);
  if (r.status >= 300) throw err("inventory_item", r);

  char price[64];
  std::snprintf(price, sizeof price, "%.2f", *l.price);
  Json offer = {
      {"sku", l.sku},
      {"marketplaceId", MARKETPLACE},
      {"format", "FIXED_PRICE"},
      {"availableQuantity", 1},
      {"categoryId", *category},
      {"listingDescription", l.description.empty() ? l.title : l.description},
      {"pricingSummary", {{"price", {{"value", price}, {"currency", "USD"}}}}},
      {"listingPolicies",
       {{"fulfillmentPolicyId", setup_value(setup, "ebay_fulfillment_policy_id")},
        {"paymentPolicyId", setup_value(setup, "ebay_payment_policy_id")},
        {"returnPolicyId", setup_value(setup, "ebay_return_policy_id")}}},
      {"merchantLocationKey", setup_value(setup, "ebay_location_key")},
  };

  // The offer's id is eBay's: it goes into the next paths as one segment.
  std::optional<std::string> offer_id = find_offer_id(api, h, l.sku);
  std::string offer_path;
  if (offer_id) {
    offer_path = ebay_common::path_segment(*offer_id, "offer id");
    r = call("PUT", api + "/sell/inventory/v1/offer/" + offer_path, h, offer);
    if (r.status >= 300) throw err("offer update", r);
  } else {
    r = call("POST", api + "/sell/inventory/v1/offer", h, offer);
    if (r.status >= 300) throw err("offer", r);
    std::string id = ebay_common::text_of(ebay_common::parse_body(r.body), "offerId");
    if (id.empty()) throw EbayError("eBay accepted the offer but returned no offer id.");
    offer_path = ebay_common::path_segment(id, "offer id");
  }

  r = call("POST", api + "/sell/inventory/v1/offer/" + offer_path + "/publish", h, std::nullopt);
  if (r.status >= 300) throw err("publish", r);
  std::string listing_id = ebay_common::text_of(ebay_common::parse_body(r.body), "listingId");
  // The id is kept in a column of 64 characters, and an id cut short names
  // another listing.
  if (unicode::decode_utf8(listing_id).size() > kMaxListingId)
    throw ebay_common::ReplyError("eBay's publish answer could not be used: its listing id is longer than " +
                                  std::to_string(kMaxListingId) + " characters.");
  return listing_id.empty() ? std::nullopt : std::optional<std::string>(listing_id);
}

}  // namespace corvance::ebay_client
