#include "db/repository/ebay_repo.h"

#include <charconv>
#include <stdexcept>

#include "core/errors.h"
#include "core/money.h"
#include "core/unicode.h"

namespace corvance::ebay_repo {

namespace {

using db::EbayListing;
using db::Session;
using Json = nlohmann::ordered_json;

constexpr std::string_view kById = "SELECT * FROM ebay_listings WHERE id = $1";
constexpr std::string_view kByItem = "SELECT * FROM ebay_listings WHERE item_id = $1";
// Writers of a listing take turns, each applying its change onto the row
// as the one before stored it.
constexpr std::string_view kLockById = "SELECT * FROM ebay_listings WHERE id = $1 FOR UPDATE";
constexpr std::string_view kLockByItem = "SELECT * FROM ebay_listings WHERE item_id = $1 FOR UPDATE";
// An item's first draft: two writers at one moment both find no row, and
// the second would be refused by the one-row-per-item key. Here the second
// waits for the first to commit, inserts nothing and writes onto its row.
constexpr std::string_view kInsertFirstDraft =
    "INSERT INTO ebay_listings (item_id, status, created_at, updated_at) VALUES ($1, 'draft', $2, $2) "
    "ON CONFLICT (item_id) DO NOTHING";
constexpr std::string_view kLockItem = "SELECT status FROM items WHERE id = $1 FOR UPDATE";
constexpr std::string_view kListItem =
    "UPDATE items SET status = $2, ai_description = COALESCE($3, ai_description), updated_at = $4 "
    "WHERE id = $1";

std::optional<EbayListing> one(Session& s, std::string_view sql, long long id) {
  db::Result r = s.exec(sql, id);
  if (r.empty()) return std::nullopt;
  return db::read_row<EbayListing>(r[0]);
}

// JSON text with ", " and ": " separators and non-ASCII as \u escapes: the
// stored form of the list columns.
std::string stored_json(const Json& v) {
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + stored_json(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, m] : v.items()) {
      out += (first ? "" : ", ") + Json(k).dump(-1, ' ', true) + ": " + stored_json(m);
      first = false;
    }
    return out + "}";
  }
  return v.dump(-1, ' ', true);
}

std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<std::string> cut_text(const Json& v, std::size_t width) {
  auto t = opt_text(v);
  if (t) t = unicode::cut(*t, width);
  return t;
}

Decimal price_of(const Json& v) {
  if (v.is_number_float()) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
    return Decimal(std::string_view(buf, r.ptr - buf));
  }
  if (v.is_number()) return Decimal(v.dump());
  if (v.is_string()) return Decimal(v.get<std::string>());
  throw DomainError("suggested_price must be a number.");
}

// A number's text as the writer sent it, short enough for a message.
std::string shown(const Json& v) { return unicode::cut(v.is_string() ? v.get<std::string>() : v.dump(), 40); }

Json list_or_empty(const Json& v) {
  if (v.is_null() || (v.is_array() && v.empty()) || (v.is_string() && v.get<std::string>().empty()))
    return Json::array();
  return v;
}

void apply(EbayListing& row, const Fields& fields) {
  if (!fields.is_object()) return;
  auto has = [&](const char* k) { return fields.contains(k); };
  if (has("title")) row.title = unicode::cut(opt_text(fields["title"]).value_or(""), 80);
  // Writers' texts are cut to their columns so that a draft is never lost
  // to the database refusing an over-long value.
  if (has("ebay_category")) row.ebay_category = cut_text(fields["ebay_category"], 120);
  if (has("condition")) row.condition = cut_text(fields["condition"], 40);
  if (has("description")) row.description = opt_text(fields["description"]);
  if (has("item_specifics")) row.item_specifics = stored_json(list_or_empty(fields["item_specifics"]));
  if (has("keywords")) row.keywords = stored_json(list_or_empty(fields["keywords"]));
  if (has("suggested_price") && !fields["suggested_price"].is_null())
    row.suggested_price = price_of(fields["suggested_price"]);
}

}  // namespace

std::optional<EbayListing> get_by_item(long long item_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return one(s, kByItem, item_id); });
}

std::optional<EbayListing> get_draft(long long listing_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return one(s, kById, listing_id); });
}

EbayListing upsert_draft(long long item_id, const Fields& fields,
                         const std::optional<std::string>& ai_model, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // The row is locked, so writers of one item's draft take turns and each
    // applies its fields onto what the one before stored.
    auto existing = one(s, kLockByItem, item_id);
    if (!existing) {
      s.exec(kInsertFirstDraft, item_id, utc_now());
      existing = one(s, kLockByItem, item_id);
      if (!existing) throw std::runtime_error("the item's listing draft could not be stored");
    }
    EbayListing row = *existing;
    apply(row, fields);
    if (ai_model && !ai_model->empty()) row.ai_model = unicode::cut(*ai_model, 60);
    row.status = "draft";
    long long id = db::update(s, row).id;
    auto out = *one(s, kById, id);
    s.commit();
    return out;
  });
}

std::optional<EbayListing> update_draft(long long listing_id, const Fields& fields, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<EbayListing> {
    auto row = one(s, kLockById, listing_id);
    if (!row) return std::nullopt;
    apply(*row, fields);
    db::update(s, *row);
    auto out = one(s, kById, listing_id);
    s.commit();
    return out;
  });
}

WriterPrice writer_price(const Json& value) {
  if (value.is_null()) return {};
  std::optional<Decimal> price;
  Decimal parsed;
  if (value.is_number())
    price = price_of(value);
  else if (value.is_string() && Decimal::try_parse(unicode::strip(value.get<std::string>()), parsed))
    price = parsed;
  const std::string lead = "The suggested price " + shown(value) + " was not kept: ";
  if (!price) return {.price = {}, .refusal = lead + "it is not a number."};
  // Compared before rounding, so a thousand digits are too large, not an error.
  if (!money::fits_column(*price)) return {.price = {}, .refusal = lead + "it is more than 99,999,999.99."};
  if (!(quantize_money(*price) > Decimal(0)))
    return {.price = {}, .refusal = lead + "it is not a price above zero."};
  return {.price = price, .refusal = {}};
}

std::optional<std::string> publish_refusal(db::ItemStatus status) {
  using db::ItemStatus;
  switch (status) {
    case ItemStatus::available:
    case ItemStatus::listed_ebay:
      return std::nullopt;
    case ItemStatus::in_loan:
      return "This item is collateral on an open loan and can't be listed for sale.";
    case ItemStatus::police_hold:
      return "This item is on a police hold and can't be listed for sale.";
    case ItemStatus::on_layaway:
      return "This item is on layaway and can't be listed for sale.";
    case ItemStatus::sold:
      return "This item has already been sold and can't be listed for sale.";
    default:
      return "Only available items can be listed for sale (this item is " +
             std::string(to_string(status)) + ").";
  }
}

std::optional<EbayListing> publish(long long listing_id, Session* db,
                                   const std::optional<std::string>& ebay_item_id) {
  return db::with_session(db, [&](Session& s) -> std::optional<EbayListing> {
    auto row = one(s, kLockById, listing_id);
    if (!row) return std::nullopt;
    // The item is locked and checked in the same unit of work, so a loan,
    // hold or sale that lands meanwhile is never overwritten.
    db::Result item = s.exec(kLockItem, row->item_id);
    if (!item.empty()) {
      if (auto status = item[0][0].opt_enum<db::ItemStatus>())
        if (auto refusal = publish_refusal(*status)) {
          s.rollback();
          throw DomainError(*refusal);
        }
    }
    Timestamp now = utc_now();
    row->status = "published";
    row->published_at = now;
    if (ebay_item_id && !ebay_item_id->empty()) row->ebay_item_id = *ebay_item_id;
    db::update(s, *row);
    if (!item.empty()) {
      std::optional<std::string> description;
      if (row->description && !row->description->empty()) description = row->description;
      s.exec(kListItem, row->item_id, db::ItemStatus::listed_ebay, description, now);
    }
    auto out = one(s, kById, listing_id);
    s.commit();
    return out;
  });
}

}  // namespace corvance::ebay_repo
