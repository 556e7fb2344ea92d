#include "integrations/ebay/listing_preview.h"

#include <chrono>
#include <thread>

#include "core/unicode.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/config.h"
#include "integrations/ebay/media.h"
#include "integrations/ebay/oauth.h"

namespace corvance::listing_preview {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kStart =
    "mutation StartPreview($input: StartListingPreviewsCreationInput!) { "
    "startListingPreviewsCreation(input: $input) { errors { errorDescription } "
    "listingPreviewsCreationTask { id } } }";
constexpr const char* kPoll =
    "query PreviewTask($input: ListingPreviewsCreationTaskByIdInput!) { "
    "listingPreviewsCreationTaskById(input: $input) { listingPreviewsCreationTask { id result { "
    "completionStatus listingPreviews { mappingReferenceId title description category { categoryId "
    "name } aspects { name values { value confidence } } images } invalidProducts { description } } "
    "} } }";

const char* category_hint(const std::string& category) {
  if (category == "jewelry") return "Jewelry & Watches";
  if (category == "watches") return "Wristwatches";
  if (category == "electronics") return "Consumer Electronics";
  if (category == "tools") return "Tools & Workshop Equipment";
  if (category == "musical_instruments") return "Musical Instruments & Gear";
  if (category == "coins") return "Coins & Paper Money";
  return nullptr;
}

// The object member, or {} when absent, null or not an object.
Json member(const Json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_object()) return obj[key];
  return Json::object();
}
Json list_member(const Json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_array()) return obj[key];
  return Json::array();
}

std::string joined(const Json& entries, const char* key) {
  std::string out;
  bool first = true;
  for (const auto& e : entries) {
    out += (first ? "" : "; ") + ebay_common::text_of(e, key);
    first = false;
  }
  return out;
}

Json gql(const std::string& token, const char* query, const Json& variables) {
  http::Request req;
  req.method = "POST";
  req.url = ebay_config::graphql_url();
  req.headers = {{"Authorization", "Bearer " + token},
                 {"X-EBAY-C-MARKETPLACE-ID", MARKETPLACE},
                 {"Content-Type", "application/json"}};
  req.body = Json{{"query", query}, {"variables", variables}}.dump();
  req.limits = http::api_call(60, kMostReplyBytes);
  http::Response res = ebay_common::send(req);
  if (res.status >= 300)
    throw PreviewError("eBay AI draft request failed (" + std::to_string(res.status) +
                       "): " + ebay_common::cut(res.body, 300));
  Json body = ebay_common::parse_body(res.body);
  Json errors = list_member(body, "errors");
  if (!errors.empty())
    throw PreviewError("eBay AI draft request failed: " +
                       ebay_common::cut(joined(errors, "message"), 300));
  return member(body, "data");
}

}  // namespace

std::optional<std::string> unavailable_reason(db::Session* db) {
  if (!ebay_config::is_connected(db))
    return "Connect the shop's eBay account on the Integrations page to use eBay's free AI drafts.";
  if (ebay_config::environment(db) != "production")
    return "eBay's AI drafts only work on the production eBay environment, not sandbox.";
  return std::nullopt;
}

bool is_available(db::Session* db) { return !unavailable_reason(db).has_value(); }

Json _specifics(const Json& aspects) {
  Json rows = Json::array();
  if (!aspects.is_array()) return rows;
  for (const auto& a : aspects) {
    std::vector<std::string> kept, sure;
    for (const auto& v : list_member(a, "values")) {
      std::string value = ebay_common::text_of(v, "value");
      if (value.empty()) continue;
      kept.push_back(value);
      if (v.is_object() && v.contains("confidence") && v["confidence"] == "PREFILL")
        sure.push_back(value);
    }
    std::vector<std::string> picked = !sure.empty() ? sure
                                      : !kept.empty() ? std::vector<std::string>{kept.front()}
                                                      : std::vector<std::string>{};
    std::string name = ebay_common::text_of(a, "name");
    if (name.empty() || picked.empty()) continue;
    std::string value;
    for (std::size_t i = 0; i < picked.size(); ++i) value += (i ? ", " : "") + picked[i];
    rows.push_back(Json{{"name", name}, {"value", value}});
  }
  return rows;
}

namespace {

// The draft of the photos `host` hosts with the token given.
Json preview_of(const std::function<std::vector<std::string>(const std::string& token)>& host,
                const Json& item_context, const std::string& sku, double timeout_s, db::Session* db) {
  if (auto reason = unavailable_reason(db)) throw PreviewError(*reason);
  auto token = ebay_oauth::valid_access_token(db);
  if (!token || token->empty())
    throw PreviewError("The eBay connection has expired. Reconnect eBay on the Integrations page.");

  std::vector<std::string> hosted;
  try {
    hosted = host(*token);
  } catch (const ebay_media::MediaError& e) {
    throw PreviewError(e.what());
  }

  Json product = {{"sku", sku}, {"images", hosted}};
  std::string title = ebay_common::cut(unicode::strip(ebay_common::text_of(item_context, "description")), 250);
  if (!title.empty()) product["title"] = title;
  if (const char* hint = category_hint(ebay_common::text_of(item_context, "category")))
    product["categoryName"] = hint;

  Json started = member(gql(*token, kStart, {{"input", {{"externalProducts", Json::array({product})}}}}),
                        "startListingPreviewsCreation");
  Json errors = list_member(started, "errors");
  if (!errors.empty())
    throw PreviewError("eBay couldn't start the draft: " +
                       ebay_common::cut(joined(errors, "errorDescription"), 300));
  std::string task_id = ebay_common::text_of(member(started, "listingPreviewsCreationTask"), "id");
  if (task_id.empty()) throw PreviewError("eBay didn't return a draft task.");

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_s));
  Json result;
  for (;;) {
    Json data = gql(*token, kPoll, {{"input", {{"id", task_id}}}});
    Json task = member(member(data, "listingPreviewsCreationTaskById"), "listingPreviewsCreationTask");
    if (task.contains("result") && !task["result"].is_null() && !task["result"].empty()) {
      result = task["result"];
      break;
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw PreviewError("eBay is still working on this draft. Try again in a minute.");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  Json previews = list_member(result, "listingPreviews");
  if (previews.empty()) {
    std::string reasons = joined(list_member(result, "invalidProducts"), "description");
    if (!reasons.empty())
      throw PreviewError("eBay couldn't draft a listing from these photos: " +
                         ebay_common::cut(reasons, 300));
    throw PreviewError("eBay couldn't draft a listing from these photos. Try clearer photos or Claude instead.");
  }

  const Json& p = previews[0];
  Json draft = Json::object();
  draft["title"] = p.is_object() && p.contains("title") ? p["title"] : Json(nullptr);
  Json category = member(p, "category");
  std::string cat_id = ebay_common::text_of(category, "categoryId");
  if (!cat_id.empty()) {
    std::string text = cat_id + " - " + ebay_common::text_of(category, "name");
    std::size_t b = text.find_first_not_of(" -"), e = text.find_last_not_of(" -");
    draft["ebay_category"] = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  } else {
    draft["ebay_category"] = nullptr;
  }
  draft["description"] = p.is_object() && p.contains("description") ? p["description"] : Json(nullptr);
  draft["item_specifics"] = _specifics(list_member(p, "aspects"));
  draft["keywords"] = Json::array();
  draft["suggested_price_usd"] = nullptr;
  std::string ref = ebay_common::text_of(p, "mappingReferenceId");
  draft["_model"] = "ebay:" + (ref.empty() ? std::string("preview") : ref);
  Json own_images = list_member(p, "images");
  draft["_image_urls"] = own_images.empty() ? Json(hosted) : own_images;
  return draft;
}

}  // namespace

Json generate_listing(const std::vector<std::pair<std::string, std::string>>& images,
                      const Json& item_context, const std::string& sku, double timeout_s,
                      db::Session* db) {
  return preview_of([&](const std::string& token) { return ebay_media::upload_images(images, token, 24, db); },
                    item_context, sku, timeout_s, db);
}

Json generate_listing(const std::vector<ebay_media::ImageSource>& images, const Json& item_context,
                      const std::string& sku, double timeout_s, db::Session* db) {
  return preview_of([&](const std::string& token) { return ebay_media::upload_images(images, token, 24, db); },
                    item_context, sku, timeout_s, db);
}

}  // namespace corvance::listing_preview
