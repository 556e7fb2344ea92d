#include "integrations/ai/ebay_lister.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/json_outside.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/ai/anthropic_config.h"
#include "integrations/ebay/common.h"
#include "integrations/pieced_body.h"
#include "core/text.h"

namespace corvance::ebay_lister {

namespace {

using Json = nlohmann::ordered_json;
constexpr double kTimeout = 120;
// Room for the message beside its photos: the model, the schema, the prompt.
constexpr std::uint64_t kMessageBytes = 16 * 1024;
// A piece of a photo taken from memory, and what of the request is on its
// way at once: the piece's base64 and libcurl's buffer.
constexpr std::size_t kRequestPiece = 384 * 1024;

std::string image_block_start(const std::string& type) {
  return R"({"type":"image","source":{"type":"base64","media_type":)" +
         Json(type.empty() ? "image/jpeg" : type).dump() + R"(,"data":")";
}
constexpr std::string_view kImageBlockEnd = "\"}},";

// The Messages request as JSON text around the photos, each photo's base64
// read and written into it as it is sent. A photo whose reader fails marks
// itself in `gone`.
http::PiecedBody request_body(const std::string& model, const std::vector<const PhotoSource*>& photos,
                              const Json& item_context, const std::shared_ptr<std::vector<char>>& gone) {
  Json head = {
      {"model", model},
      {"max_tokens", 2048},
      {"output_config", {{"format", {{"type", "json_schema"}, {"schema", LISTING_SCHEMA()}}}}}};
  std::string start = head.dump();
  start.back() = ',';
  start += R"("messages":[{"role":"user","content":[)";
  http::PiecedBody body;
  body.text(start);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const PhotoSource& p = *photos[i];
    body.text(image_block_start(p.content_type));
    body.base64({.bytes = p.bytes, .open = [open = p.open, gone, i]() -> http::NextPiece {
                   http::NextPiece read = open ? open() : nullptr;
                   return [read, gone, i](std::string& out) {
                     if (read && read(out)) return true;
                     (*gone)[i] = 1;
                     return false;
                   };
                 }});
    body.text(kImageBlockEnd);
  }
  body.text(Json{{"type", "text"}, {"text", _prompt(item_context)}}.dump());
  body.text("]}]}");
  return body;
}

Json text_prop(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

// True when the number `token` (JSON's form) may be too large for a
// double, told from its digits and exponent alone, with no floating point:
// the power of ten of its first non-zero digit is 308 or more.
bool past_a_double(std::string_view token) {
  std::size_t i = !token.empty() && token[0] == '-' ? 1 : 0;
  long long whole = 0;         // digits before the point, from the first non-zero one
  long long first_fraction = 0;  // place of the first non-zero digit after it (1 = tenths)
  long long place = 0;
  bool fraction = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    const char c = token[i];
    if (c == '.') {
      fraction = true;
    } else if (!text::is_digit(c)) {
      return false;
    } else if (!fraction) {
      if (whole > 0 || c != '0') ++whole;
    } else {
      ++place;
      if (whole == 0 && first_fraction == 0 && c != '0') first_fraction = place;
    }
  }
  if (whole == 0 && first_fraction == 0) return false;  // zero
  const long long lead = whole > 0 ? whole - 1 : -first_fraction;
  long long exponent = 0;
  bool negative = false;
  if (i < token.size()) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      if (!text::is_digit(token[i])) return false;
      // Far past a double either way; kept from overflowing here.
      if (exponent < 1000000) exponent = exponent * 10 + (token[i] - '0');
    }
  }
  return lead + (negative ? -exponent : exponent) >= 308;
}

// The draft text with every number a double can't hold (a 400-digit price,
// 1e400) turned into a string of its digits, so that one wild value costs
// that value, which the draft's checks then refuse, and not the whole
// draft. One pass, outside strings only.
std::string quote_overflowing_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      ++i;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && !(c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                 text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-'))
      ++end;
    const std::string_view token = text.substr(i, end - i);
    if (past_a_double(token))
      out += '"' + std::string(token) + '"';
    else
      out += token;
    i = end;
  }
  return out;
}

// Shortest round-trip text; whole numbers keep one decimal place.
std::string number_text(double v) { return settings_repo::SettingValue(v).text().value_or(""); }

}  // namespace

const Json& LISTING_SCHEMA() {
  static const Json schema = [] {
    Json specifics_item = {{"type", "object"},
                           {"properties", {{"name", {{"type", "string"}}}, {"value", {{"type", "string"}}}}},
                           {"required", {"name", "value"}},
                           {"additionalProperties", false}};
    Json props = Json::object();
    props["title"] = text_prop("eBay listing title, <= 80 characters, keyword-rich");
    props["ebay_category"] =
        text_prop("Suggested eBay category path, e.g. 'Jewelry & Watches > Fine Jewelry > Rings'");
    props["condition"] = text_prop("Plain-language condition, e.g. 'Pre-owned - Excellent'");
    props["description"] = text_prop("Full listing description, honest and detailed, 2-4 short paragraphs");
    props["item_specifics"] = {{"type", "array"}, {"items", specifics_item}};
    props["keywords"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
    props["suggested_price_usd"] = {{"type", "number"}, {"description", "Suggested Buy It Now price in USD"}};
    Json required = Json::array();
    for (const auto& [k, _] : props.items()) required.push_back(k);
    return Json{{"type", "object"},
                {"properties", props},
                {"required", required},
                {"additionalProperties", false}};
  }();
  return schema;
}

bool is_configured() { return anthropic_config::is_configured(); }

std::string _prompt(const Json& item_context) {
  std::string lines;
  if (item_context.is_object()) {
    for (const auto& [name, v] : item_context.items()) {
      if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
      std::string value = v.is_string()                            ? v.get<std::string>()
                          : v.is_number_float()                    ? number_text(v.get<double>())
                          : v.is_number()                          ? v.dump()
                          : v.is_boolean()                         ? (v.get<bool>() ? "True" : "False")
                                                                   : v.dump();
      lines += "- " + name + ": " + value + "\n";
    }
  }
  if (lines.empty()) lines = "- (no additional data on file)\n";
  return "You are a listing specialist for a pawn shop reselling forfeited/purchased merchandise on "
         "eBay. From the photo(s) and the shop's data below, draft an accurate, honest, "
         "conversion-optimized eBay listing.\n\nShop data for this item:\n" +
         lines +
         "\nGuidance:\n"
         "- Title: <= 80 characters, front-load the most-searched terms (brand, type, metal, size).\n"
         "- Be honest about wear/condition; never invent brands, gemstones, or specs you can't see.\n"
         "- item_specifics: fill the fields a buyer filters on (Brand, Metal, Type, Size, etc.).\n"
         "- suggested_price_usd: a realistic eBay Buy It Now price for used/resale, not full retail; "
         "if the shop provided a cost basis, price for a healthy resale margin above it.\n"
         "Return only the structured fields.";
}

std::uint64_t request_holds() {
  // A piece of a photo in memory copied, its base64, libcurl's buffer.
  return kMessageBytes + 3 * kRequestPiece + kMostReply + kMostReply / 2;
}

std::uint64_t reply_holds(std::uint64_t reply_bytes) {
  // The reply and the draft's text as documents, each at the most a parsed
  // text holds (40 times it), and the text itself.
  constexpr std::uint64_t kParsed = 40;
  return reply_bytes * (2 * kParsed + 1);
}

Json generate_listing(const std::vector<std::pair<std::string, std::string>>& images,
                      const Json& item_context, const std::optional<std::string>& model) {
  std::vector<PhotoSource> photos;
  for (const auto& [bytes, type] : images) {
    const http::PieceSource data = http::view_source(bytes, kRequestPiece);
    photos.push_back(PhotoSource{.bytes = data.bytes, .content_type = type, .open = data.open});
  }
  return generate_listing_from(photos, item_context, model);
}

Json generate_listing_from(const std::vector<PhotoSource>& photos, const Json& item_context,
                           const std::optional<std::string>& model,
                           const std::function<void(std::uint64_t)>& hold) {
  constexpr const char* kNoPhoto = "At least one item photo is required to generate a listing.";
  if (photos.empty()) throw std::invalid_argument(kNoPhoto);
  std::string m = model && !model->empty() ? *model : anthropic_config::model();
  std::string key = secrets_repo::get_secret("anthropic_api_key");
  if (key.empty()) throw std::runtime_error(kNotConfigured);

  std::vector<const PhotoSource*> sending;
  for (std::size_t i = 0; i < photos.size() && i < kMaxPhotos; ++i) sending.push_back(&photos[i]);
  http::Response res;
  for (;;) {
    if (sending.empty()) throw std::invalid_argument(kNoPhoto);
    auto gone = std::make_shared<std::vector<char>>(sending.size(), 0);
    http::Request req;
    req.method = "POST";
    req.url = anthropic_config::api_base() + "/v1/messages";
    req.headers = {{"x-api-key", key},
                   {"anthropic-version", "2023-06-01"},
                   {"content-type", "application/json"}};
    req.body_source = request_body(m, sending, item_context, gone).source();
    req.limits = http::api_call(kTimeout, kMostReply);
    // The route reserves the reply and its drafts itself (reply_holds).
    req.limits.hold_reply = false;
    res = http::send(req);
    // A photo deleted while it was sent: Claude never had the whole
    // request, which goes again without it.
    if (!res.ok && res.error_kind == "body unavailable") {
      std::vector<const PhotoSource*> left;
      for (std::size_t i = 0; i < sending.size(); ++i)
        if (!(*gone)[i]) left.push_back(sending[i]);
      if (left.size() < sending.size()) {
        sending = std::move(left);
        continue;
      }
    }
    if (!res.ok) throw ebay_common::ServiceCallError(http::failure_sentence("Anthropic", res));
    break;
  }
  if (res.status != 200)
    throw ebay_common::ServiceCallError("Error code: " + std::to_string(res.status) + " - " +
                                        ebay_common::cut(res.body, 500));

  if (hold) hold(reply_holds(res.body.size()));
  std::string text;
  Json reply = parse_outside_json(res.body);
  if (reply.is_object() && reply.contains("content") && reply["content"].is_array())
    for (const auto& block : reply["content"])
      if (block.is_object() && block.value("type", Json()) == "text")
        text += ebay_common::text_of(block, "text");
  Json draft;
  try {
    try {
      draft = parse_outside_json_or_throw(text);
    } catch (const nlohmann::json::out_of_range&) {
      draft = parse_outside_json_or_throw(quote_overflowing_numbers(text));
    }
  } catch (const std::exception& e) {
    // The parser quotes what it choked on, which may be anything Claude wrote.
    throw std::runtime_error("AI returned an unparseable listing: " + ebay_common::cut(e.what(), 300));
  }
  if (!draft.is_object()) throw std::runtime_error("AI returned a listing that is not a JSON object.");
  draft["_model"] = m;
  return draft;
}

}  // namespace corvance::ebay_lister
