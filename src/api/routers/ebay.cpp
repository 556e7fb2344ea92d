#include "api/routers/ebay.h"

#include <unistd.h>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/model.h"
#include "api/multipart.h"
#include "api/request_budget.h"
#include "api/routers/items.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/money_json.h"
#include "core/text.h"
#include "core/turns.h"
#include "core/unicode.h"
#include "db/repository/ebay_repo.h"
#include "db/repository/item_photo_repo.h"
#include "db/repository/item_repo.h"
#include "db/repository/secrets_repo.h"
#include "db/repository/settings_repo.h"
#include "integrations/ai/anthropic_config.h"
#include "integrations/ai/ebay_lister.h"
#include "integrations/ebay/client.h"
#include "integrations/ebay/common.h"
#include "integrations/ebay/config.h"
#include "integrations/ebay/listing_preview.h"
#include "integrations/ebay/media.h"
#include "integrations/ebay/oauth.h"
#include "integrations/ebay/selling_options.h"
#include "integrations/pieced_body.h"
#include "integrations/tls/tls.h"

namespace corvance::api::routers::ebay {

namespace {

constexpr std::size_t kMaxImageBytes = 10 * 1024 * 1024;

bool allowed_image_type(const std::string& t) {
  return t == "image/jpeg" || t == "image/png" || t == "image/webp";
}

std::optional<std::string> condition_text(const Json& grade) {
  if (!grade.is_string()) return std::nullopt;
  const std::string g = grade.get<std::string>();
  if (g == "excellent") return "Pre-owned - Excellent";
  if (g == "very_good") return "Pre-owned - Very Good";
  if (g == "good") return "Pre-owned - Good";
  if (g == "fair") return "Pre-owned - Fair";
  if (g == "poor") return "For parts or not working";
  return std::nullopt;
}

Json member_or_null(const Json& draft, const char* key) {
  return draft.is_object() && draft.contains(key) ? draft[key] : Json(nullptr);
}

Json decimal_or_null(const std::optional<Decimal>& d) {
  return d ? Json(d->to_double()) : Json(nullptr);
}

// A list column as stored; none, or text that is no JSON, reads as [].
Json stored_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::array();
  Json j = Json::parse(*text, nullptr, false);
  return j.is_discarded() ? Json::array() : j;
}

// ---- answers

struct ListingOut {
  static constexpr std::string_view model_name = "EbayListing";
  long long id = 0, item_id = 0;
  std::optional<std::string> title{}, ebay_category{}, condition{}, description{};
  Json item_specifics = Json::array(), keywords = Json::array();
  std::optional<Decimal> suggested_price{};
  std::optional<std::string> ai_model{}, status{}, ebay_item_id{}, created_at{}, updated_at{},
      published_at{};
  static constexpr auto fields() {
    using M = ListingOut;
    return std::tuple{
        field("id", &M::id),
        field("item_id", &M::item_id),
        field("title", &M::title),
        field("ebay_category", &M::ebay_category),
        field("condition", &M::condition),
        field("description", &M::description),
        field("item_specifics", &M::item_specifics,
              {.description = "as the writer or an employee gave them; [] when none"}),
        field("keywords", &M::keywords, {.description = "[] when none"}),
        field("suggested_price", &M::suggested_price),
        field("ai_model", &M::ai_model),
        field("status", &M::status, {.description = "draft or published"}),
        field("ebay_item_id", &M::ebay_item_id),
        field("created_at", &M::created_at),
        field("updated_at", &M::updated_at),
        field("published_at", &M::published_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

ListingOut listing_out(const db::EbayListing& l) {
  return {.id = l.id,
          .item_id = l.item_id,
          .title = l.title,
          .ebay_category = l.ebay_category,
          .condition = l.condition,
          .description = l.description,
          .item_specifics = stored_list(l.item_specifics),
          .keywords = stored_list(l.keywords),
          .suggested_price = money_or_null(l.suggested_price),
          .ai_model = l.ai_model,
          .status = l.status,
          .ebay_item_id = l.ebay_item_id,
          .created_at = iso_or_null(l.created_at),
          .updated_at = iso_or_null(l.updated_at),
          .published_at = iso_or_null(l.published_at)};
}

// A newly written draft, with what of the writer's answer was left out.
struct DraftOut : ListingOut {
  static constexpr std::string_view model_name = "EbayListingDraft";
  std::optional<std::string> warning{};
  static constexpr auto fields() {
    return std::tuple_cat(
        ListingOut::fields(),
        std::tuple{field("warning", &DraftOut::warning,
                         {.description = "why a value the writer gave was not kept (the draft has none, or its earlier one); null when all were"})});
  }
};

Response listing_response(const db::EbayListing& l) {
  return json_response(to_json(listing_out(l)));
}


struct SourcesOut {
  static constexpr std::string_view model_name = "EbayDraftSources";
  bool ebay = false;
  std::optional<std::string> ebay_reason{};
  bool claude = false;
  std::optional<std::string> default_source{};
  bool connected = false;
  static constexpr auto fields() {
    using M = SourcesOut;
    return std::tuple{
        field("ebay", &M::ebay, {.description = "eBay's listing-preview service can run"}),
        field("ebay_reason", &M::ebay_reason, {.description = "why it can't, if it can't"}),
        field("claude", &M::claude, {.description = "Claude vision can run"}),
        field("default", &M::default_source,
              {.description = "the writer used when none is asked for: ebay, claude or null"}),
        field("connected", &M::connected, {.description = "the shop's eBay account is connected"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct AiStatusOut {
  static constexpr std::string_view model_name = "EbayDraftStatus";
  bool configured = false;
  std::string model{};
  SourcesOut sources{};
  static constexpr auto fields() {
    using M = AiStatusOut;
    return std::tuple{
        field("configured", &M::configured, {.description = "some draft writer can run"}),
        field("model", &M::model, {.description = "the Claude model drafts use"}),
        field("sources", &M::sources)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The four selling set-up values (ebay_config::SELLING_KEYS); "" while unset.
struct SellingSetupOut {
  static constexpr std::string_view model_name = "EbaySellingSetupValues";
  std::string ebay_fulfillment_policy_id{}, ebay_payment_policy_id{}, ebay_return_policy_id{},
      ebay_location_key{};
  static constexpr auto fields() {
    using M = SellingSetupOut;
    return std::tuple{field("ebay_fulfillment_policy_id", &M::ebay_fulfillment_policy_id),
                      field("ebay_payment_policy_id", &M::ebay_payment_policy_id),
                      field("ebay_return_policy_id", &M::ebay_return_policy_id),
                      field("ebay_location_key", &M::ebay_location_key)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct ConnectionOut {
  static constexpr std::string_view model_name = "EbayConnection";
  std::string environment{}, app_id{}, ru_name{}, cert_id{};
  bool app_configured = false, is_connected = false;
  SellingSetupOut selling_setup{};
  std::vector<std::string> selling_setup_missing{};
  static constexpr auto fields() {
    using M = ConnectionOut;
    return std::tuple{
        field("environment", &M::environment, {.description = "sandbox or production"}),
        field("app_id", &M::app_id),
        field("ru_name", &M::ru_name),
        field("cert_id", &M::cert_id, {.description = "masked: the last four characters at most"}),
        field("app_configured", &M::app_configured),
        field("is_connected", &M::is_connected),
        field("selling_setup", &M::selling_setup),
        field("selling_setup_missing", &M::selling_setup_missing,
              {.description = "plain names of the set-up values still empty"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct ConsentUrlOut {
  static constexpr std::string_view model_name = "EbayConsentUrl";
  std::string url{};
  static constexpr auto fields() {
    return std::tuple{field("url", &ConsentUrlOut::url, {.description = "eBay's consent page"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SellingOptionOut {
  static constexpr std::string_view model_name = "EbaySellingOption";
  std::string id{}, name{};
  static constexpr auto fields() {
    return std::tuple{field("id", &SellingOptionOut::id), field("name", &SellingOptionOut::name)};
  }
  static constexpr ModelRules rules{.answer = true};
};

struct SellingOptionsOut {
  static constexpr std::string_view model_name = "EbaySellingOptions";
  std::vector<SellingOptionOut> fulfillment_policies{}, payment_policies{}, return_policies{},
      locations{};
  static constexpr auto fields() {
    using M = SellingOptionsOut;
    return std::tuple{
        field("fulfillment_policies", &M::fulfillment_policies),
        field("payment_policies", &M::payment_policies),
        field("return_policies", &M::return_policies),
        field("locations", &M::locations, {.description = "inventory locations, by their key"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The writer asked for when the request names none.
SourcesOut sources();

// ---- listing drafts

Response ai_status(Request& req) {
  auth::get_current_employee(req);
  SourcesOut s = sources();
  return json_response(to_json(AiStatusOut{.configured = s.default_source.has_value(),
                                           .model = anthropic_config::model(),
                                           .sources = s}));
}

Response get_listing(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  long long item_id = in.path_int("item_id");
  in.finish();
  auto listing = ebay_repo::get_by_item(item_id);
  return json_response(listing ? to_json(listing_out(*listing)) : Json(nullptr));
}

// Runs a writer, its failures answered as the route answers them.
template <class Write>
Json run_writer(const std::string& source, Write write) {
  try {
    return write();
  } catch (const HttpError&) {
    throw;  // the budget's own answer (hold_more), headers and all
  } catch (const listing_preview::PreviewError& e) {
    throw HttpError(502, e.what());
  } catch (const ebay_common::ServiceCallError& e) {
    if (source == "ebay") throw HttpError(502, ebay_common::failure_text(e));
    throw HttpError(502, std::string("AI listing failed: ") + e.what());
  } catch (const std::runtime_error& e) {
    throw HttpError(503, e.what());
  } catch (const std::exception& e) {
    throw HttpError(502, std::string("AI listing failed: ") + e.what());
  }
}

// The most photos eBay's writer hosts for one draft.
constexpr std::size_t kMaxHostedPhotos = 24;
// What reading a photo holds beside its bytes, a piece at a time: for a
// saved one libpq's buffer and its result, the piece as hex text and as
// bytes, and its base64 (an uploaded one less).
constexpr std::uint64_t kPhotoReadingBytes = 6 * item_photo_repo::kPhotoPiece + 256 * 1024;

// A saved photo read from its start a piece at a time, each piece a
// statement of its own: no connection is held between two pieces, nor
// while the peer answers. Fails once the photo is gone (or another).
http::NextPiece saved_photo_reader(long long id, std::uint64_t bytes) {
  item_photo_repo::PhotoFile file;
  file.id = id;
  file.length = static_cast<std::int64_t>(bytes);
  auto at = std::make_shared<std::int64_t>(0);
  return [file, at](std::string& out) {
    out.clear();
    if (*at >= file.length) return true;
    auto piece = item_photo_repo::photo_piece(file, *at, static_cast<std::int64_t>(item_photo_repo::kPhotoPiece));
    if (!piece || piece->empty()) return false;
    *at += static_cast<std::int64_t>(piece->size());
    out = std::move(*piece);
    return true;
  };
}

// An uploaded photo read from its start a piece at a time where it lies:
// in the body held in memory, or in the file the body was written to as
// it arrived.
http::PieceSource uploaded_source(const Request& req, const FormPart& part) {
  if (part.in_memory || !req.body_file) return http::view_source(part.data, item_photo_repo::kPhotoPiece);
  const std::uint64_t offset = part.offset, size = part.size;
  std::shared_ptr<const FileBody> file = req.body_file;
  return {.bytes = size, .open = [file, offset, size] {
            auto at = std::make_shared<std::uint64_t>(0);
            return http::NextPiece([file, offset, size, at](std::string& out) {
              out.clear();
              if (*at >= size) return true;
              out.resize(std::min<std::uint64_t>(item_photo_repo::kPhotoPiece, size - *at));
              const ssize_t n = ::pread(file->fd(), out.data(), out.size(), static_cast<off_t>(offset + *at));
              if (n <= 0) return false;
              out.resize(static_cast<std::size_t>(n));
              *at += static_cast<std::uint64_t>(n);
              return true;
            });
          }};
}

Response generate(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long item_id = in.path_int("item_id");
  std::optional<std::string> source_q = req.query_param("source");
  in.finish();

  const SourcesOut ready = sources();
  std::string source =
      source_q && !source_q->empty() ? *source_q : ready.default_source.value_or("claude");
  source = text::lower(source);
  if (source != "ebay" && source != "claude")
    throw DomainError("source must be 'ebay' or 'claude'.");
  if (source == "ebay" && !ready.ebay)
    throw HttpError(503, ready.ebay_reason.value_or("eBay drafts are not available."));

  auto item = item_repo::get_item_by_id(item_id);
  if (!item) throw NotFound("Item not found");
  const Json context = _item_context(*item);

  // Each upload is read into memory to be stored, one at a time; the writer
  // reads it again, a piece at a time, from where the body lies.
  Form form(req);
  std::vector<ebay_lister::PhotoSource> photos;
  for (const FormPart& part : form.parts()) {
    if (part.name != "files" || (!part.filename && !part.content_type)) continue;
    const std::string type = text::lower(part.content_type.value_or(""));
    if (!allowed_image_type(type))
      throw DomainError("Unsupported image type: " +
                        (type.empty() ? std::string("unknown") : type) + " (use JPEG/PNG/WebP).");
    if (part.size == 0) continue;
    if (part.size > kMaxImageBytes) throw DomainError("Image too large (max 10 MB).");
    // The file name is kept as data only; it never names anything on disk.
    std::optional<std::string> filename = text::empty_to_null(part.filename);
    item_photo_repo::add_photo(item_id, form.take(part), type, filename);
    const http::PieceSource data = uploaded_source(req, part);
    photos.push_back({.bytes = data.bytes, .content_type = type, .open = data.open});
  }
  // Without uploads, the saved photos the writer sends, none of them read
  // yet: their bytes are read one piece at a time as the writer's request
  // is sent, and only once the writer is known to be able to run.
  if (photos.empty())
    for (item_photo_repo::PhotoRef& ref :
         item_photo_repo::photo_refs(item_id, source == "claude" ? ebay_lister::kMaxPhotos : kMaxHostedPhotos))
      photos.push_back({.bytes = ref.bytes,
                        .content_type = std::move(ref.content_type),
                        .open = [id = ref.id, bytes = ref.bytes] { return saved_photo_reader(id, bytes); }});
  if (photos.empty())
    throw DomainError(
        "At least one photo is required (upload one, or none are saved to this item yet).");

  Json draft;
  if (source == "claude") {
    if (!ebay_lister::is_configured()) throw HttpError(503, ebay_lister::kNotConfigured);
    // Claude's request is sent as its photos are read, one piece of one
    // photo held at a time; what the reply builds is reserved once it has
    // come, before it is parsed.
    hold_more(req, ebay_lister::request_holds() + kPhotoReadingBytes);
    draft = run_writer(source, [&] {
      return ebay_lister::generate_listing_from(photos, context, std::nullopt,
                                                [&req](std::uint64_t bytes) { hold_more(req, bytes); });
    });
  } else {
    // eBay's writer hosts the photos one after another, each read straight
    // into its own upload when its turn comes: one upload held at a time.
    std::vector<ebay_media::ImageSource> images;
    std::uint64_t largest = 0;
    for (const auto& p : photos) {
      largest = std::max(largest, p.bytes);
      images.push_back({.bytes = p.bytes, .content_type = p.content_type, .read = [open = p.open](const auto& take) {
                          const http::NextPiece next = open();
                          for (std::string piece;;) {
                            if (!next(piece)) return false;
                            if (piece.empty()) return true;
                            take(piece);
                          }
                        }});
    }
    hold_more(req, ebay_media::upload_holds(largest) + kPhotoReadingBytes);
    draft = run_writer(source, [&] {
      return listing_preview::generate_listing(images, context, "item-" + std::to_string(item_id));
    });
  }

  Json condition = member_or_null(draft, "condition");
  if (condition.is_null() || (condition.is_string() && condition.get<std::string>().empty())) {
    auto text = condition_text(context["condition"]);
    condition = text ? Json(*text) : Json(nullptr);
  }
  Json fields = {{"title", member_or_null(draft, "title")},
                 {"ebay_category", member_or_null(draft, "ebay_category")},
                 {"condition", condition},
                 {"description", member_or_null(draft, "description")},
                 {"item_specifics", member_or_null(draft, "item_specifics")},
                 {"keywords", member_or_null(draft, "keywords")},
                 {"suggested_price", nullptr}};
  // A price the writer got wrong costs the price, not the draft.
  const ebay_repo::WriterPrice price = ebay_repo::writer_price(member_or_null(draft, "suggested_price_usd"));
  if (price.price) fields["suggested_price"] = price.price->to_plain();
  std::string model = ebay_common::text_of(draft, "_model");
  db::EbayListing stored = ebay_repo::upsert_draft(item_id, fields, model);
  auth::record_audit(req, "ebay.generate", me.id, "item", item_id,
                     "AI-drafted eBay listing (" + model + ")");
  DraftOut out{listing_out(stored)};
  out.warning = price.refusal;
  return json_response(to_json(out));
}

// A draft's condition is the plain-language text its writer chose, kept as
// it comes (the column holds 40 characters); no fixed list binds it.
constexpr std::string_view kConditionText =
    "Plain-language condition text of up to 40 characters, kept as given. The shop's own texts, from an "
    "item's grade: \"Pre-owned - Excellent\", \"Pre-owned - Very Good\", \"Pre-owned - Good\", "
    "\"Pre-owned - Fair\", \"For parts or not working\"; a draft writer may give another.";

// Every field optional: absent or null leaves it as drafted.
struct ListingEdit {
  static constexpr std::string_view model_name = "ListingEdit";
  std::optional<std::string> title, ebay_category, condition, description;
  std::optional<std::vector<Json>> item_specifics, keywords;
  std::optional<Decimal> suggested_price;
  static constexpr auto fields() {
    using M = ListingEdit;
    return std::tuple{field("title", &M::title),
                      field("ebay_category", &M::ebay_category),
                      field("condition", &M::condition, {.description = kConditionText}),
                      field("description", &M::description),
                      field("item_specifics", &M::item_specifics),
                      field("keywords", &M::keywords),
                      field("suggested_price", &M::suggested_price)};
  }
};

struct AppCredentials {
  static constexpr std::string_view model_name = "AppCredentials";
  std::optional<std::string> environment, app_id, ru_name, cert_id;
  static constexpr auto fields() {
    using M = AppCredentials;
    return std::tuple{field("environment", &M::environment, {.description = "sandbox or production"}),
                      field("app_id", &M::app_id), field("ru_name", &M::ru_name),
                      field("cert_id", &M::cert_id)};
  }
};

struct CodeExchange {
  static constexpr std::string_view model_name = "CodeExchange";
  std::string code;
  std::optional<std::string> state;
  static constexpr auto fields() {
    return std::tuple{field("code", &CodeExchange::code, required),
                      field("state", &CodeExchange::state)};
  }
};

// The four selling set-up values (ebay_config::SELLING_KEYS); absent or null
// leaves one alone.
struct SellingSetup {
  static constexpr std::string_view model_name = "SellingSetup";
  std::optional<std::string> ebay_fulfillment_policy_id, ebay_payment_policy_id,
      ebay_return_policy_id, ebay_location_key;
  static constexpr auto fields() {
    using M = SellingSetup;
    return std::tuple{field("ebay_fulfillment_policy_id", &M::ebay_fulfillment_policy_id),
                      field("ebay_payment_policy_id", &M::ebay_payment_policy_id),
                      field("ebay_return_policy_id", &M::ebay_return_policy_id),
                      field("ebay_location_key", &M::ebay_location_key)};
  }
};

Response edit_listing(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long listing_id = in.path_int("listing_id");
  const ListingEdit body = parse_model<ListingEdit>(in);
  in.finish();
  Json fields = Json::object();
  for_each_field(body, [&](std::string_view key, const auto& v) {
    if (!v) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, Decimal>)
      fields[std::string(key)] = v->to_plain();
    else
      fields[std::string(key)] = *v;
  });
  auto updated = ebay_repo::update_draft(listing_id, fields);
  if (!updated) throw NotFound("Listing not found");
  return listing_response(*updated);
}

// Publishes talking to eBay at once. Each holds one photo's upload (about
// 10 MB, reserved from its sender's share) and a connection to eBay for
// as long as eBay takes; one person holds two and has two waiting, so four
// people never fill the places and a fifth still gets one.
Turns& publishing() {
  static Turns t({.at_once = 8, .max_waiting = 8, .share_held = 2, .share_waiting = 2});
  return t;
}
constexpr std::chrono::milliseconds kPublishWait{5000};
constexpr int kPublishRetryAfter = 10;
constexpr const char* kPublishBusy =
    "Too many listings are being published right now. Try again in a few seconds.";

std::optional<std::string> category_number(const std::optional<std::string>& category) {
  return text::leading_number(category.value_or(""));
}

Response publish_listing(Request& req) {
  const db::Employee me = auth::get_current_employee(req);
  Input in(req);
  const long long listing_id = in.path_int("listing_id");
  in.finish();

  auto draft = ebay_repo::get_draft(listing_id);
  if (!draft) throw NotFound("Listing not found");
  const long long item_id = draft->item_id;

  // Collateral, held and sold goods keep their state: refuse before any
  // call to eBay. The store checks again under a row lock.
  auto item = item_repo::get_item_by_id(item_id);
  if (item && item->status)
    if (auto refusal = ebay_repo::publish_refusal(*item->status)) throw DomainError(*refusal);

  std::optional<std::string> ebay_id;
  if (ebay_config::is_connected()) {
    const auto turn = publishing().take(kPublishWait, 0, "employee " + std::to_string(me.id));
    if (!turn) throw HttpError(503, kPublishBusy, {{"Retry-After", std::to_string(kPublishRetryAfter)}});
    // The largest reply any of the publish's calls reads is reserved before
    // the first photo goes up, so that a refusal never comes halfway.
    http::hold_for_reply(ebay_client::kMostReplyBytes);
    try {
      std::string grade;
      if (item && item->condition) grade = std::string(to_string(*item->condition));
      std::string title = draft->title.value_or("");
      if (title.empty()) title = "Item " + std::to_string(item_id);
      std::string description = draft->description.value_or("");
      if (description.empty()) description = draft->title.value_or("");
      ebay_id = ebay_client::publish_listing({
          .sku = "item-" + std::to_string(item_id),
          .title = title,
          .description = description,
          .condition = grade,
          .price = draft->suggested_price ? draft->suggested_price->to_double() : 0.0,
          .category_id = category_number(draft->ebay_category),
          .image_urls = _eps_urls(item_id, [&req](std::uint64_t bytes) { hold_more(req, bytes); }),
          .item_specifics = stored_list(draft->item_specifics),
      });
    } catch (const std::exception& e) {
      // eBay's refusals and eBay failing (no answer, an unusable one) are
      // answered alike; anything else is ours and not caught here.
      std::string message;
      if (auto* call = dynamic_cast<const ebay_common::ServiceCallError*>(&e))
        message = ebay_common::failure_text(*call);
      else if (dynamic_cast<const ebay_client::EbayError*>(&e) || dynamic_cast<const ebay_media::MediaError*>(&e))
        message = e.what();
      else
        throw;
      auth::record_audit(req, "ebay.publish_failed", me.id, "item", item_id,
                         "eBay publish failed for item #" + std::to_string(item_id) + ": " + message);
      throw HttpError(502, message);
    }
  }

  auto published = ebay_repo::publish(listing_id, nullptr, ebay_id);
  if (!published) throw NotFound("Listing not found");
  auth::record_audit(req, "ebay.publish", me.id, "item", published->item_id,
                     "Published eBay listing for item #" + std::to_string(published->item_id) +
                         (ebay_id ? " (eBay id " + *ebay_id + ")"
                                  : std::string(" (local \xE2\x80\x94 not connected to eBay)")));
  return listing_response(*published);
}

// ---- the shop's connection (admins)

// The shop's own integrations page: where the landing page sends the
// browser back. Built from this server's address, never from the request.
std::string own_return_address() {
  std::string host = tls::trust_lan_ip().value_or("localhost");
  std::string port;
  long long https_port = 443;
  if (auto p = std::getenv("HTTPS_PORT")) https_port = settings_repo::read_integer(p, 443);
  if (https_port != 443) port = ":" + std::to_string(https_port);
  return "https://" + host + port + "/integrations";
}

Response connection_view() {
  ConnectionOut out;
  for (const auto& [k, v] : ebay_config::selling_setup())
    std::apply(
        [&](const auto&... f) {
          ((f.name == k ? void(out.selling_setup.*f.member = v) : void()), ...);
        },
        SellingSetupOut::fields());
  const std::string cert = ebay_config::cert_id();
  out.environment = ebay_config::environment();
  out.app_id = ebay_config::app_id();
  out.ru_name = ebay_config::ru_name();
  out.cert_id =
      secrets_repo::mask(cert.empty() ? std::nullopt : std::optional<std::string_view>(cert));
  out.app_configured = ebay_config::is_app_configured();
  out.is_connected = ebay_config::is_connected();
  out.selling_setup_missing = ebay_config::selling_setup_missing();
  return json_response(to_json(out));
}

Response get_connection(Request& req) {
  auth::require_admin(req);
  return connection_view();
}

Response save_app(Request& req) {
  auth::require_admin(req);
  Input in(req);
  const AppCredentials body = parse_model<AppCredentials>(in);
  in.finish();
  const auto& [environment, app_id, ru_name, cert_id] = body;
  if (environment) {
    std::string e = text::lower(unicode::strip(*environment));
    if (e != "sandbox" && e != "production")
      throw DomainError("environment must be 'sandbox' or 'production'.");
    settings_repo::set_setting("ebay_environment", e);
  }
  if (app_id) settings_repo::set_setting("ebay_app_id", unicode::strip(*app_id));
  if (ru_name) settings_repo::set_setting("ebay_ru_name", unicode::strip(*ru_name));
  // The Cert ID is write-only: read back masked, and an empty value leaves it.
  if (cert_id && !unicode::strip(*cert_id).empty()) secrets_repo::set_secret("ebay_cert_id", *cert_id);
  return connection_view();
}

Response connect(Request& req) {
  auth::require_admin(req);
  if (!ebay_config::is_app_configured()) throw DomainError(ebay_oauth::NOT_CONFIGURED_MESSAGE);
  return json_response(
      to_json(ConsentUrlOut{.url = ebay_oauth::consent_url(own_return_address())}));
}

Response exchange(Request& req) {
  auth::require_admin(req);
  Input in(req);
  const auto [code, state] = parse_model<CodeExchange>(in);
  in.finish();
  try {
    ebay_oauth::exchange_code(code, state);
  } catch (const ebay_common::ServiceCallError& e) {
    // Every failed exchange is a 400 carrying its sentence, eBay's own
    // failures included; the sentence names eBay.
    throw DomainError(ebay_common::failure_text(e));
  } catch (const HttpError&) {
    throw;  // the budget's own answer (hold_more), headers and all
  } catch (const std::exception& e) {
    throw DomainError(e.what());
  }
  return connection_view();
}

Response disconnect(Request& req) {
  auth::require_admin(req);
  ebay_oauth::disconnect();
  return connection_view();
}

Response save_selling_setup(Request& req) {
  auth::require_admin(req);
  Input in(req);
  const SellingSetup body = parse_model<SellingSetup>(in);
  in.finish();
  settings_repo::Entries values;
  for_each_field(body, [&](std::string_view key, const auto& v) {
    if (v) values.emplace_back(std::string(key), unicode::strip(*v));
  });
  if (!values.empty()) settings_repo::set_many(values);
  return connection_view();
}

// The seller's business policies and inventory locations at eBay, to choose
// the four set-up values from.
Response selling_options(Request& req) {
  auth::require_admin(req);
  std::optional<std::string> token;
  try {
    token = ebay_oauth::valid_access_token();
  } catch (const ebay_common::ServiceCallError& e) {
    throw HttpError(502, ebay_common::failure_text(e));
  }
  if (!token) throw DomainError(ebay_client::NOT_CONNECTED_MESSAGE);
  const std::string api = ebay_config::endpoints().api;
  // One list's reply is held at a time, read against a cap that fits a
  // seller's list, and walked where it lies; of its records only the id
  // and name are kept, written straight into the answer.
  hold_more(req, ebay_options::kListReplyHolds);
  ebay_options::HeldText answer([&req](std::uint64_t bytes) { hold_more(req, bytes); });
  auto fetch = [&](const std::string& path, const char* list, const char* id_key) {
    http::Request r;
    r.url = api + path;
    r.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    r.limits = http::api_call(30, ebay_options::kMostListReply);
    // Reserved above (kListReplyHolds): the reply is walked, never parsed whole.
    r.limits.hold_reply = false;
    try {
      const http::Response res = ebay_common::send(r);
      if (res.status >= 300)
        throw HttpError(502, "eBay " + std::string(list) + " lookup failed (" + std::to_string(res.status) +
                                 "): " + ebay_common::cut(res.body, 300));
      ebay_options::append_options(res.body, list, id_key, answer);
    } catch (const ebay_common::ServiceCallError& e) {
      throw HttpError(502, ebay_common::failure_text(e));
    }
  };
  const std::string market = "?marketplace_id=EBAY_US";
  // The answer as SellingOptionsOut writes it, its members in that order.
  answer.append(R"({"fulfillment_policies":[)");
  fetch("/sell/account/v1/fulfillment_policy" + market, "fulfillmentPolicies", "fulfillmentPolicyId");
  answer.append(R"(],"payment_policies":[)");
  fetch("/sell/account/v1/payment_policy" + market, "paymentPolicies", "paymentPolicyId");
  answer.append(R"(],"return_policies":[)");
  fetch("/sell/account/v1/return_policy" + market, "returnPolicies", "returnPolicyId");
  answer.append(R"(],"locations":[)");
  fetch("/sell/inventory/v1/location", "locations", "merchantLocationKey");
  answer.append("]}");
  Response out;
  out.set_content(answer.take(), "application/json");
  return out;
}

SourcesOut sources() {
  auto reason = listing_preview::unavailable_reason();
  const bool ebay = !reason.has_value();
  const bool claude = ebay_lister::is_configured();
  return {.ebay = ebay,
          .ebay_reason = reason,
          .claude = claude,
          .default_source = ebay     ? std::optional<std::string>("ebay")
                            : claude ? std::optional<std::string>("claude")
                                     : std::nullopt,
          .connected = ebay_config::is_connected()};
}

}  // namespace

Json _sources() { return to_json(sources()); }

Json serialize_listing(const db::EbayListing& listing) { return to_json(listing_out(listing)); }

Json _item_context(const db::Item& item) {
  return Json{{"description", item.description},
              {"category", item.category ? Json(std::string(to_string(*item.category))) : Json(nullptr)},
              {"condition", item.condition ? Json(std::string(to_string(*item.condition))) : Json(nullptr)},
              {"serial_number", item.serial_number ? Json(*item.serial_number) : Json(nullptr)},
              {"weight_grams", decimal_or_null(item.weight_grams)},
              {"purity", decimal_or_null(item.purity)},
              {"cost_basis", money::json_amount(item.cost_basis)}};
}

std::vector<std::string> _eps_urls(long long item_id, const std::function<void(std::uint64_t)>& hold) {
  // The photos' lengths only: each is read in pieces straight into its own
  // upload when its turn comes, one upload held at a time.
  std::vector<item_photo_repo::PhotoRef> refs = item_photo_repo::photo_refs(item_id, kMaxHostedPhotos);
  if (refs.empty()) return {};
  auto token = ebay_oauth::valid_access_token();
  if (!token) return {};
  std::vector<ebay_media::ImageSource> images;
  std::uint64_t largest = 0;
  for (item_photo_repo::PhotoRef& ref : refs) {
    largest = std::max(largest, ref.bytes);
    images.push_back({.bytes = ref.bytes,
                      .content_type = std::move(ref.content_type),
                      .read = [id = ref.id](const std::function<void(std::string_view)>& take) {
                        return item_photo_repo::read_photo(id, take);
                      }});
  }
  if (hold) hold(ebay_media::upload_holds(largest) + kPhotoReadingBytes);
  return ebay_media::upload_images(images, *token);
}

Router router() {
  const AnswerDoc listing = answer<ListingOut>(), connection = answer<ConnectionOut>();
  ParamDoc source = param<std::string>("source");
  source.description = "ebay or claude; by default the first writer that can run";
  Router r;
  r.get("/status", ai_status, {.answer = answer<AiStatusOut>()},
        "Show which listing writers are available");
  r.get("/items/{item_id:int}/listing", get_listing, {.answer = answer_or_null<ListingOut>()},
        "Get an item's listing draft");
  r.post("/items/{item_id:int}/generate", generate,
         {.query = {source},
          .form = {files_part_doc("files")},
          .answer = answer<DraftOut>(),
          // As a photo upload: each upload is stored as the item's photo, one
          // at a time (its row, libpq's copy); what the writer builds it
          // reserves itself.
          .max_body_bytes = items::MAX_PHOTO_UPLOAD_BYTES,
          .body_cost = BodyCost{.copies = 2, .copy_bytes = items::MAX_IMAGE_BYTES}},
         "Write a listing draft from the item's photos", {502, 503});
  r.patch("/listings/{listing_id:int}", edit_listing,
          {.body = body<ListingEdit>(), .answer = listing}, "Edit a listing draft");
  r.post("/listings/{listing_id:int}/publish", publish_listing, {.answer = listing},
         "Publish a listing draft to eBay", {502, 503});
  r.get("/connection", get_connection, {.answer = connection}, "Show the eBay account connection", {403});
  r.put("/connection/app", save_app, {.body = body<AppCredentials>(), .answer = connection},
        "Save the eBay app keyset", {403});
  r.post("/connection/connect", connect, {.answer = answer<ConsentUrlOut>()},
         "Start connecting an eBay seller account", {403});
  r.post("/connection/exchange", exchange, {.body = body<CodeExchange>(), .answer = connection},
         "Finish connecting with eBay's authorization code", {400, 403});
  r.post("/connection/disconnect", disconnect, {.answer = connection},
         "Disconnect the eBay seller account", {403});
  r.put("/selling-setup", save_selling_setup, {.body = body<SellingSetup>(), .answer = connection},
        "Save the eBay policies and location to list with", {403});
  r.get("/selling-setup/options", selling_options, {.answer = answer<SellingOptionsOut>()},
        "List the seller's eBay policies and locations", {400, 403, 502});
  return r;
}

}  // namespace corvance::api::routers::ebay
