/*
 * Serves the item routes of the shop: listing, intake, editing, police holds and photos. Handlers
 * that take input read it fully before they load or change an item, then work through the
 * repositories or a database session of their own. Items are answered through _serialize and
 * photos through _photo_meta, so a change to either shows on several routes. The hold handlers
 * share one path: lock the row, check its status, change it, then hand the still open session to
 * finish_hold, which re-reads the row, commits, records the audit entry and answers. router() ties
 * the paths to the handlers.
 */
#include "api/routers/items.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_set>

#include "api/answer_values.h"
#include "api/auth.h"
#include "api/item_fields.h"
#include "api/json.h"
#include "api/list_answer.h"
#include "api/multipart.h"
#include "api/model.h"
#include "api/stored_file.h"
#include "api/validation.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/repository/customer_repo.h"
#include "db/repository/drawer_repo.h"
#include "db/repository/item_photo_repo.h"
#include "db/repository/item_repo.h"

namespace corvance::api::routers::items {

namespace {

using db::Employee;
using db::Item;
using db::ItemStatus;
using text::empty_to_null;
using LoanIds = std::unordered_set<long long>;

constexpr const char* kItemNotFound = "Item not found";
constexpr const char* kNotHeld = "Item is not under a police hold.";
constexpr std::string_view kLoadItem = "SELECT * FROM items WHERE id = $1";
// The police-hold handlers hold the row while they read and change its
// status, so two outcomes on one item can't both take effect.
constexpr std::string_view kLockItem = "SELECT * FROM items WHERE id = $1 FOR UPDATE";
// On an empty table max() still gives one row, holding null, so next_item_id tests the value as
// well as the row count.
constexpr std::string_view kMaxItemId = "SELECT max(id) FROM items";

// ---- request models

struct ItemCreate : ItemFields {
  static constexpr std::string_view model_name = "ItemCreate";
  std::optional<std::string> notes;
  // create_item reads this with value_or(1), so an empty value ends as 1 just as an absent one
  // does.
  std::optional<int> quantity = 1;
  std::optional<bool> is_stackable = false;

  static constexpr auto fields() {
    using M = ItemCreate;
    return std::tuple_cat(new_item_fields(),
                          std::tuple{field("notes", &M::notes), field("quantity", &M::quantity),
                                     field("is_stackable", &M::is_stackable)});
  }
  static ItemCreate parse(Input& in) { return parse_model<ItemCreate>(in); }
};

// Every field optional; absent and null both mean "leave as is".
struct ItemUpdate : ItemFieldsOf<ItemForm::edit> {
  static constexpr std::string_view model_name = "ItemUpdate";
  std::optional<std::string> notes{};
  std::optional<int> quantity{};
  std::optional<bool> is_stackable{};
  std::optional<std::string> firearm_manufacturer{};
  std::optional<std::string> firearm_importer{};
  std::optional<std::string> firearm_model{};
  std::optional<std::string> firearm_type{};
  std::optional<std::string> firearm_caliber{};
  static constexpr auto fields() {
    using M = ItemUpdate;
    // The shared edit fields come first, then the ones declared here. update_item compares the
    // names it walks over with the literal "cost_basis", so renaming that field would silently
    // change what the audit entry lists.
    return std::tuple_cat(edit_fields(),
                          std::tuple{field("notes", &M::notes),
                                     field("quantity", &M::quantity),
                                     field("is_stackable", &M::is_stackable),
                                     field("firearm_manufacturer", &M::firearm_manufacturer),
                                     field("firearm_importer", &M::firearm_importer),
                                     field("firearm_model", &M::firearm_model),
                                     field("firearm_type", &M::firearm_type),
                                     field("firearm_caliber", &M::firearm_caliber)});
  }
  static ItemUpdate parse(Input& in) { return parse_model<ItemUpdate>(in); }
};

// Both fields may be left out. Missing, zero or negative days fall back to POLICE_HOLD_DAYS, and a
// reason that is blank after stripping is stored as null.
struct PoliceHoldStart {
  static constexpr std::string_view model_name = "PoliceHoldStart";
  std::optional<std::string> reason{};
  std::optional<long long> days{};
  static constexpr auto fields() {
    using M = PoliceHoldStart;
    return std::tuple{field("reason", &M::reason),
                      field("days", &M::days)};
  }
  static PoliceHoldStart parse(Input& in) { return parse_model<PoliceHoldStart>(in); }
};

// One of the two must be usable. A non-empty until wins over days: with days 10 and until
// "2030-01-05" the hold ends on 5 January 2030 and the 10 is ignored.
struct PoliceHoldExtend {
  static constexpr std::string_view model_name = "PoliceHoldExtend";
  std::optional<long long> days{};
  std::optional<std::string> until{};
  static constexpr auto fields() {
    using M = PoliceHoldExtend;
    return std::tuple{field("days", &M::days),
                      field("until", &M::until)};
  }
  static PoliceHoldExtend parse(Input& in) { return parse_model<PoliceHoldExtend>(in); }
};

// ---- answers

// Every item answer, alone or in a list.
struct ItemOut : ItemDescriptionFields<ItemForm::answer> {
  static constexpr std::string_view model_name = "Item";
  long long id = 0;
  std::string display_id;
  bool loan_origin = false;
  std::optional<Decimal> cost_basis, asking_price;
  std::optional<std::string> shelf_location, notes;
  long long quantity = 1;
  bool is_stackable = false;
  std::optional<std::string> status;
  // police_hold_vesting_at is not a stored value: _serialize derives it from police_hold_until.
  // The other dates in this group are read from the item.
  std::optional<std::string> hold_until, resale_hold_until, police_hold_until, police_hold_reason,
      police_hold_vesting_at;
  // A plain comparison with the clock at answer time. It turns true when the vesting time arrives,
  // while the item's status stays as it is until someone clears the hold.
  bool police_hold_cleared = false;
  std::optional<std::string> firearm_manufacturer, firearm_importer, firearm_model, firearm_type,
      firearm_caliber, acquired_at;
  static constexpr auto fields() {
    using M = ItemOut;
    return std::tuple_cat(
        std::tuple{field("id", &M::id),
                   field("display_id", &M::display_id,
                         {.description = "\"L-\" and the id for an item taken in pawn"}),
                   field("loan_origin", &M::loan_origin)},
        item_order(),
        std::tuple{field("cost_basis", &M::cost_basis),
                   field("asking_price", &M::asking_price),
                   field("shelf_location", &M::shelf_location),
                   field("notes", &M::notes),
                   field("quantity", &M::quantity),
                   field("is_stackable", &M::is_stackable),
                   field("status", &M::status),
                   field("hold_until", &M::hold_until),
                   field("resale_hold_until", &M::resale_hold_until),
                   field("police_hold_until", &M::police_hold_until),
                   field("police_hold_reason", &M::police_hold_reason),
                   field("police_hold_vesting_at", &M::police_hold_vesting_at),
                   field("police_hold_cleared", &M::police_hold_cleared),
                   field("firearm_manufacturer", &M::firearm_manufacturer),
                   field("firearm_importer", &M::firearm_importer),
                   field("firearm_model", &M::firearm_model),
                   field("firearm_type", &M::firearm_type),
                   field("firearm_caliber", &M::firearm_caliber),
                   field("acquired_at", &M::acquired_at)});
  }
  static constexpr ModelRules rules{.answer = true};
};

// Describes a photo without its bytes; those are fetched by photo id through get_item_photo_image.
struct ItemPhotoOut {
  static constexpr std::string_view model_name = "ItemPhoto";
  long long id = 0;
  long long item_id = 0;
  std::string content_type;
  std::optional<std::string> filename;
  std::optional<long long> byte_size;
  std::optional<std::string> created_at;
  static constexpr auto fields() {
    using M = ItemPhotoOut;
    return std::tuple{field("id", &M::id),
                      field("item_id", &M::item_id),
                      field("content_type", &M::content_type),
                      field("filename", &M::filename),
                      field("byte_size", &M::byte_size),
                      field("created_at", &M::created_at)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The number an intake form can show ahead of saving. It is an estimate, as next_item_id reserves
// nothing.
struct NextItemId {
  static constexpr std::string_view model_name = "NextItemId";
  long long next_id = 0;
  std::string display_id;
  static constexpr auto fields() {
    return std::tuple{field("next_id", &NextItemId::next_id),
                      field("display_id", &NextItemId::display_id)};
  }
  static constexpr ModelRules rules{.answer = true};
};

// The flag is true in each answer sent, because a photo that could not be deleted is answered as
// not found instead.
struct PhotoDeleted {
  static constexpr std::string_view model_name = "PhotoDeleted";
  bool deleted = true;
  static constexpr auto fields() { return std::tuple{field("deleted", &PhotoDeleted::deleted)}; }
  static constexpr ModelRules rules{.answer = true};
};

// ---- query models

// No status and no hold: the items on sale.
struct ItemFilter {
  static constexpr std::string_view model_name = "ItemFilter";
  // Absent and empty mean different things for status, so list_items needs the optional as well as
  // the text: absent may fall back to available items, empty asks for all statuses.
  std::optional<std::string> status, hold;
  static constexpr auto fields() {
    return std::tuple{
        field("status", &ItemFilter::status,
              {.description = "an item status; empty lists every status, none sent lists the "
                              "available items unless hold is sent"}),
        field("hold", &ItemFilter::hold)};
  }
};

// Only category is turned into an enum value; the two subcategory texts are handed to the
// repository as they were sent.
struct SubcategoryFilter {
  static constexpr std::string_view model_name = "SubcategoryFilter";
  std::optional<std::string> category, sub_category, sub_category_2;
  static constexpr auto fields() {
    using M = SubcategoryFilter;
    return std::tuple{field("category", &M::category,
                            {.description = "an unknown category lists every category's"}),
                      field("sub_category", &M::sub_category),
                      field("sub_category_2", &M::sub_category_2)};
  }
};

// Text that answers null when null or empty (blanks are answered as stored).
std::optional<std::string> text_or_null(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

// Adds exact 24-hour days and checks no range. Use hold_expiry for a day count that comes from a
// request.
Timestamp plus_days(Timestamp t, long long days) { return t + std::chrono::days(days); }

// Builds the JSON for one item. A null loan_ids means "ask the repository about this item", while
// an empty set means "no item here has a loan". Callers with many items pass a set, since
// otherwise each item would cost its own lookup.
Json _serialize(const Item& i, const LoanIds* loan_ids = nullptr) {
  const bool loan_origin = loan_ids ? loan_ids->count(i.id) > 0 : item_repo::item_has_loan(i.id);
  std::optional<Timestamp> vesting;
  // The same sum as in police_hold_clear, so the vesting time shown to the user is the one that
  // decides whether clearing is allowed. Change both together.
  if (i.police_hold_until) vesting = plus_days(*i.police_hold_until, POLICE_VESTING_GRACE_DAYS);

  ItemOut o;
  o.id = i.id;
  // Item 42 is shown as "L-42" when it has a loan and as "42" when it has none.
  o.display_id = (loan_origin ? "L-" : "") + std::to_string(i.id);
  o.loan_origin = loan_origin;
  o.description = i.description;
  o.category = label_or_null(i.category);
  o.sub_category = text_or_null(i.sub_category);
  o.sub_category_2 = text_or_null(i.sub_category_2);
  o.sub_category_3 = text_or_null(i.sub_category_3);
  o.brand = text_or_null(i.brand);
  o.model = text_or_null(i.model);
  // Copied as stored, so a blank serial number is answered as a blank and not as null, unlike the
  // text fields around it.
  o.serial_number = i.serial_number;
  o.condition = label_or_null(i.condition);
  o.weight_grams = number_or_null(i.weight_grams);
  o.purity = number_or_null(i.purity);
  o.metal = text_or_null(i.metal);
  o.cost_basis = money_or_null(i.cost_basis);
  // A price of zero is answered as null, the same as no price at all. cost_basis has no such test
  // here.
  if (i.asking_price && !i.asking_price->is_zero()) o.asking_price = money_or_null(i.asking_price);
  o.shelf_location = text_or_null(i.shelf_location);
  o.notes = text_or_null(i.notes);
  o.quantity = i.quantity;
  o.is_stackable = i.is_stackable;
  o.status = label_or_null(i.status);
  o.hold_until = iso_or_null(i.hold_until);
  o.resale_hold_until = iso_or_null(i.resale_hold_until);
  o.police_hold_until = iso_or_null(i.police_hold_until);
  o.police_hold_reason = text_or_null(i.police_hold_reason);
  o.police_hold_vesting_at = iso_or_null(vesting);
  // has_value() must come first, since an item without a hold expiry has no vesting time to read.
  // The exact vesting moment already counts as cleared, which matches the strict "less than" in
  // police_hold_clear.
  o.police_hold_cleared = vesting.has_value() && utc_now() >= *vesting;
  o.firearm_manufacturer = text_or_null(i.firearm_manufacturer);
  o.firearm_importer = text_or_null(i.firearm_importer);
  o.firearm_model = text_or_null(i.firearm_model);
  o.firearm_type = text_or_null(i.firearm_type);
  o.firearm_caliber = text_or_null(i.firearm_caliber);
  o.acquired_at = iso_or_null(i.acquired_at);
  return to_json(o);
}

// Fetches the loan ids for the whole list in one call and shares them with each _serialize. The
// result starts out as an array, so a list without items is answered as [].
Json item_list(const std::vector<Item>& items) {
  const LoanIds ids = item_repo::loan_item_ids(items);
  Json out = Json::array();
  for (const auto& i : items) out.push_back(_serialize(i, &ids));
  return out;
}

// ---- helpers

std::string iso_day(Timestamp t) { return to_iso(utc_date(t)); }

// Year, month and day joined by hyphens: four digits, then one or two each.
std::optional<Timestamp> parse_until(const std::string& text) {
  // Tests the half-open range from..to and refuses an empty one. The check is needed because
  // std::stoi alone would accept a sign or leading blanks, as in "+202".
  auto digits = [&](std::size_t from, std::size_t to) {
    if (to <= from) return false;
    for (std::size_t i = from; i < to; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  const std::size_t d1 = text.find('-');
  // Text without a hyphen is refused here too, since find then gives npos, which is not 4.
  if (d1 != 4 || !digits(0, 4)) return std::nullopt;
  const std::size_t d2 = text.find('-', d1 + 1);
  if (d2 == std::string::npos) return std::nullopt;
  // For "2025-3-7" the hyphens are at 4 and 6 and the size is 8, so both lengths are 1. For
  // "2025-1-2-3" the day part is "2-3", three characters long, and is refused.
  const std::size_t mlen = d2 - d1 - 1, dlen = text.size() - d2 - 1;
  if (mlen < 1 || mlen > 2 || dlen < 1 || dlen > 2) return std::nullopt;
  if (!digits(d1 + 1, d2) || !digits(d2 + 1, text.size())) return std::nullopt;
  // With at most four digits checked above, std::stoi can neither throw nor overflow on any of the
  // three parts.
  const Date d{std::chrono::year(std::stoi(text.substr(0, 4))),
               std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(d1 + 1, mlen)))),
               std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(d2 + 1))))};
  // ok() refuses days that don't exist, such as 2025-02-30. Year 0000 is valid to chrono, so it is
  // refused separately.
  if (!d.ok() || static_cast<int>(d.year()) < 1) return std::nullopt;
  // The result is midnight UTC at the start of the given day, so a hold "until" a date ends as
  // that date begins.
  return Timestamp(std::chrono::sys_days(d));
}

// `from` plus whole days, refused when it would leave the dates we store.
Timestamp hold_expiry(Timestamp from, long long days) {
  constexpr long long kMaxDays = 3'000'000;  // some 8,000 years
  // Tested before the addition, because a huge count could overflow the timestamp and slip past
  // the year check below. Counts of zero or less are not refused here; the callers sort those out
  // of the request first.
  if (days > kMaxDays) throw DomainError("That hold is too long. Enter fewer days.");
  Timestamp t = plus_days(from, days);
  // The first limit is not enough alone: 3,000,000 days is about 8,213 years, which from 2025
  // would reach beyond the year 9999.
  if (static_cast<int>(utc_date(t).year()) > 9999)
    throw DomainError("That hold is too long. Enter fewer days.");
  return t;
}

// Reads through the caller's session, so with kLockItem the row stays locked until that session's
// transaction ends. Any other sql passed in must take the id as its single parameter and select
// the full item row.
Item load_item(db::Session& s, long long item_id, std::string_view sql = kLoadItem) {
  db::Result res = s.exec(sql, item_id);
  if (res.empty()) throw NotFound(kItemNotFound);
  return db::read_row<Item>(res[0]);
}

// The item a route names in its path, where it takes nothing else.
long long item_id_of(Request& req) {
  Input in(req);
  // The path is read before finish(), and the id is used only after it, the order the other
  // handlers follow as well.
  const long long item_id = in.path_int("item_id");
  in.finish();
  return item_id;
}

// The item locked for a change of its hold; refused unless it is held.
Item load_held(db::Session& s, long long item_id) {
  // The lock comes before the status check. If the status were read without it, another request
  // could change the item between the check and the update, and both outcomes would go through.
  Item item = load_item(s, item_id, kLockItem);
  if (item.status != ItemStatus::police_hold) throw DomainError(kNotHeld);
  return item;
}

// Reads the row back in the caller's open transaction, so the answer shows what the database now
// holds, including the change not yet committed. The row must exist: at(0) has no "not found"
// answer for the user.
Item reload(db::Session& s, long long item_id) {
  return db::read_row<Item>(s.exec(kLoadItem, item_id).at(0));
}

// ---- read routes

Response list_items(Request& req) {
  Input in(req);
  const auto q = parse_query<ItemFilter>(in);
  in.finish();
  std::optional<ItemStatus> status;
  // Three cases: a named status filters by it, an empty one leaves the filter off, and with none
  // sent the list is limited to available items unless hold is given. So "?status=" lists
  // everything, while no query at all lists the stock on sale.
  if (q.status && !q.status->empty()) {
    status = enum_from_string<ItemStatus>(*q.status);
    // A misspelt status is refused, so that it can't pass for an unfiltered list.
    // list_subcategories takes the other course with an unknown category.
    if (!status) throw DomainError("Invalid status: " + *q.status);
  } else if (!q.hold) {
    status = ItemStatus::available;
  }
  // Written into the answer as the rows are read; whether each page's
  // items came in on a loan is asked once a page.
  ListAnswer out(req);
  // Shared by the two callbacks below: page fills it and row reads it. A page's ids must be in
  // place before its rows are written, or pawned items would lose their "L-" prefix and
  // loan_origin flag.
  LoanIds loan_ids;
  out.begin_array();
  item_repo::list_items(status, q.hold,
                        {.row = [&](const Item& i) { out.value(_serialize(i, &loan_ids)); },
                         .hold = out.page_hold(),
                         .page = [&](db::Session& s, const std::vector<Item>& page) {
                           // Replaces the ids of the page before, so the set stays as small as one
                           // page. The lookup runs on the session that is reading the list.
                           loan_ids = item_repo::loan_item_ids(page, &s);
                         }});
  out.end_array();
  return out.finish();
}

// Loads the full list before answering, unlike list_items, which writes rows out as they are read.
Response list_forfeited(Request&) { return json_response(item_list(item_repo::list_forfeited_items())); }

// Nothing holds the number for the caller: two requests made before the next intake get the same
// answer, and the id an item really receives is decided when it is stored.
Response next_item_id(Request&) {
  long long highest = 0;
  {
    // The inner block ends the session before the answer is built.
    db::Session s;
    db::Result res = s.exec(kMaxItemId);
    // With no items yet highest stays 0 and the answer is 1, shown as "L-1". With a highest id of
    // 57 it is 58, shown as "L-58".
    if (!res.empty() && !res[0][0].is_null()) highest = res[0][0].int64();
  }
  const long long next = highest + 1;
  // The prefix is fixed here, whereas _serialize adds it only for an item with a loan; an item not
  // yet stored has no loan to look up.
  return json_response(to_json(NextItemId{.next_id = next, .display_id = "L-" + std::to_string(next)}));
}

Response list_subcategories(Request& req) {
  Input in(req);
  const auto q = parse_query<SubcategoryFilter>(in);
  in.finish();
  // Left empty when the category is absent, empty or unknown, and the query then covers all
  // categories.
  std::optional<db::ItemCategory> category;
  if (q.category && !q.category->empty())
    category = enum_from_string<db::ItemCategory>(*q.category);  // unknown: all categories
  Json out = Json::array();
  for (auto& v : item_repo::distinct_subcategories(category, q.sub_category, q.sub_category_2))
    out.push_back(std::move(v));
  return json_response(out);
}

Response get_item(Request& req) {
  const long long item_id = item_id_of(req);
  auto item = item_repo::get_item_by_id(item_id);
  if (!item) throw NotFound(kItemNotFound);
  return json_response(_serialize(*item));
}

// ---- intake and editing

Response create_item(Request& req) {
  Input in(req);
  ItemCreate data = ItemCreate::parse(in);
  in.finish();

  const auto category = by_name<db::ItemCategory>(data.category, "category");
  const auto condition = by_name<db::ItemCondition>(data.condition, "condition");
  // Zero cost and zero price become null at intake. update_item differs: it stores a zero as it
  // was sent.
  item_repo::NewItem item{
      .description = data.description,
      .category = category,
      .condition = condition,
      .cost_basis = zero_to_null(data.cost_basis),
      .asking_price = zero_to_null(data.asking_price),
      .shelf_location = empty_to_null(data.shelf_location),
      .notes = empty_to_null(data.notes),
      .quantity = static_cast<long long>(data.quantity.value_or(1)),
      .is_stackable = data.is_stackable.value_or(false),
  };
  // Fills in the shared descriptive fields not set above. The two options belong to intake only;
  // update_item calls apply without them.
  data.apply(item, {.keep_blank_serial = true, .zero_measure_is_null = true});
  return json_response(_serialize(item_repo::create_item(item)));
}

Response update_item(Request& req) {
  // May be empty, so later uses have to allow for that. The cost check below treats no employee as
  // not permitted.
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  const long long item_id = in.path_int("item_id");
  ItemUpdate data = ItemUpdate::parse(in);
  in.finish();

  db::Session s;
  const Item before = load_item(s, item_id);
  // row takes the edits while before stays as it was read. update_changed is given both, so
  // changing before would hide an edit from it.
  Item row = before;
  // Absent text leaves the field alone, an empty string clears it to null, and other text replaces
  // it.
  auto text_field = [](const std::optional<std::string>& sent, std::optional<std::string>& field) {
    if (sent) field = empty_to_null(*sent);
  };

  // Not passed through text_field: a description that is sent is stored as it stands, even when
  // empty.
  if (data.description) row.description = *data.description;
  if (data.category) row.category = by_name<db::ItemCategory>(*data.category, "category");
  if (data.condition) row.condition = by_name<db::ItemCondition>(*data.condition, "condition");
  data.apply(row);
  bool cost_changed = false;
  if (data.cost_basis) {
    // A missing cost counts as zero. Sending 0 for an item without a cost is therefore no change,
    // needs no role, and leaves the column null.
    const Decimal current = row.cost_basis.value_or(Decimal(0));
    // Only a real difference asks for a role, so staff can send back a form that includes the
    // unchanged cost.
    if (!(*data.cost_basis == current)) {
      const bool may = employee && (employee->role == db::EmployeeRole::admin ||
                                    employee->role == db::EmployeeRole::manager);
      // Thrown before anything is written, so the other edits in the same request are dropped
      // along with the cost.
      if (!may) throw HttpError(403, "Only a manager or admin can change an item's cost.");
      row.cost_basis = *data.cost_basis;
      cost_changed = true;
    }
  }
  if (data.asking_price) row.asking_price = *data.asking_price;
  text_field(data.shelf_location, row.shelf_location);
  text_field(data.notes, row.notes);
  if (data.quantity) row.quantity = *data.quantity;
  if (data.is_stackable) row.is_stackable = *data.is_stackable;
  text_field(data.firearm_manufacturer, row.firearm_manufacturer);
  text_field(data.firearm_importer, row.firearm_importer);
  text_field(data.firearm_model, row.firearm_model);
  text_field(data.firearm_type, row.firearm_type);
  text_field(data.firearm_caliber, row.firearm_caliber);

  // The audit names every field sent, in the body's order; the cost only
  // when it changed.
  std::vector<std::string> changed;
  // A body with notes and an unchanged cost adds only "notes". This relies on cost_changed, so it
  // has to run after the cost step above.
  for_each_field(data, [&](std::string_view name, const auto& sent) {
    if (sent && (name != "cost_basis" || cost_changed)) changed.emplace_back(name);
  });

  // Runs after all edits, because the outcome depends on the final category and serial number as
  // well as on the quantity. Done earlier, it would judge the item by values about to be replaced.
  std::tie(row.quantity, row.is_stackable) = item_repo::normalize_quantity(
      static_cast<long long>(row.quantity), row.is_stackable, row.category, row.serial_number);

  db::update_changed(s, before, row);
  // Read before the commit, so the answer shows this edit and not one that another request makes
  // right after it.
  const Item stored = reload(s, item_id);
  s.commit();
  s.close();

  // A body that changes nothing is still answered with the item, but leaves no audit entry.
  if (!changed.empty()) {
    std::string detail = "Edited item #" + std::to_string(item_id) + ": ";
    // The separator goes before each name but the first, giving for example "Edited item #7:
    // brand, notes".
    for (std::size_t i = 0; i < changed.size(); ++i) detail += (i ? ", " : "") + changed[i];
    auth::record_audit(req, "item.update", auth::employee_id(employee), "item", item_id, detail);
  }
  return json_response(_serialize(stored));
}

// ---- police holds

// Commits the session, records the event and answers the stored item.
Response finish_hold(Request& req, db::Session& s, long long item_id,
                     std::optional<long long> employee_id, std::string action,
                     const std::function<std::string(const Item&)>& detail) {
  // Must come before the commit: the caller's row lock still stands here, so no other request can
  // change the item between the update and this read.
  const Item stored = reload(s, item_id);
  s.commit();
  s.close();
  // The entry is written only after a successful commit, so the log names no hold change that
  // failed to take effect. detail gets the stored item and runs after the session is closed, so it
  // must not use the session.
  auth::record_audit(req, std::move(action), employee_id, "item", item_id, detail(stored));
  return json_response(_serialize(stored));
}

Response police_hold_start(Request& req) {
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  const long long item_id = in.path_int("item_id");
  PoliceHoldStart data = PoliceHoldStart::parse(in);
  in.finish();

  db::Session s;
  // Uses load_item and not load_held, since the item need not be held yet. If it already is, the
  // new expiry and reason replace the old ones.
  Item item = load_item(s, item_id, kLockItem);
  if (item.status == ItemStatus::sold || item.status == ItemStatus::returned)
    throw DomainError("Item is no longer in inventory.");
  // A request for 45 days gives 45; none, 0 or -5 gives POLICE_HOLD_DAYS.
  const long long days = data.days && *data.days > 0 ? *data.days : POLICE_HOLD_DAYS;
  std::optional<std::string> reason;
  if (data.reason) {
    std::string r = unicode::strip(*data.reason);
    // Counts characters, not bytes, and only after stripping. A reason of 200 accented letters may
    // take 400 bytes in UTF-8 and still passes.
    if (unicode::decode_utf8(r).size() > 255)
      throw DomainError("The hold reason is too long (255 characters at most).");
    if (!r.empty()) reason = std::move(r);
  }
  item.status = ItemStatus::police_hold;
  // Counted from now, even when the item had a hold before. Extending is what builds on the stored
  // expiry.
  item.police_hold_until = hold_expiry(utc_now(), days);
  item.police_hold_reason = reason;
  db::update(s, item);
  return finish_hold(req, s, item_id, auth::employee_id(employee), "item.police_hold",
                     [&](const Item& i) {
                       // Names the days applied, which may be the default and not what was sent. A
                       // 30-day hold placed on 1 January 2030 reads "30d, until 2030-01-31".
                       std::string d = "Police hold placed (" + std::to_string(days) + "d, until " +
                                       iso_day(*i.police_hold_until) + ")";
                       if (i.police_hold_reason && !i.police_hold_reason->empty())
                         d += " \xE2\x80\x94 " + *i.police_hold_reason;
                       return d;
                     });
}

Response police_hold_extend(Request& req) {
  const std::optional<Employee> employee = auth::get_current_employee_optional(req);
  Input in(req);
  const long long item_id = in.path_int("item_id");
  PoliceHoldExtend data = PoliceHoldExtend::parse(in);
  in.finish();

  db::Session s;
  Item item = load_held(s, item_id);
  if (data.until && !data.until->empty()) {
    auto until = parse_until(*data.until);
    if (!until) throw DomainError("Invalid date \xE2\x80\x94 use YYYY-MM-DD.");
    // Replaces the expiry outright; the stored one plays no part.
    item.police_hold_until = *until;
  } else if (data.days && *data.days > 0) {
    // Adds to the stored expiry and not to today: a hold until 10 March extended by 5 days runs to
    // 15 March, whatever the current date. Only a hold without an expiry is counted from now.
    item.police_hold_until = hold_expiry(item.police_hold_until.value_or(utc_now()), *data.days);
  } else {
    // Reached when until is absent or empty and days is absent, zero or negative.
    throw DomainError("Provide `days` or `until`.");
  }
  db::update(s, item);
  return finish_hold(
      req, s, item_id, auth::employee_id(employee), "item.police_hold_extend",
      [](const Item& i) { return "Police hold extended to " + iso_day(*i.police_hold_until); });
}

Response police_hold_clear(Request& req) {
  const Employee employee = auth::require_manager(req);
  const long long item_id = item_id_of(req);

  db::Session s;
  Item item = load_held(s, item_id);
  // A held item without an expiry has no vesting time to wait for and can be cleared at once.
  if (item.police_hold_until) {
    const Timestamp vest = plus_days(*item.police_hold_until, POLICE_VESTING_GRACE_DAYS);
    if (utc_now() < vest)
      throw DomainError("Title hasn't vested yet \xE2\x80\x94 not until " + iso_day(vest) +
                        " (hold expiration + " + std::to_string(POLICE_VESTING_GRACE_DAYS) +
                        "-day court-extension window).");
  }
  // The hold kept no record of the status before it: the item's other
  // records say where it goes back to (its open loan, its layaway, or stock).
  item.status = item_repo::settled_status(item_id, s);
  // Reset only now, after the vesting check has used the expiry. The answer then has no vesting
  // time and police_hold_cleared is false, since _serialize derives both from this field.
  item.police_hold_until.reset();
  item.police_hold_reason.reset();
  db::update(s, item);
  return finish_hold(req, s, item_id, employee.id, "item.police_hold_clear", [](const Item& i) {
    // The text depends on the status settled above, read back from the stored row.
    if (i.status == ItemStatus::available)
      return std::string(
          "Police hold cleared (vested) \xE2\x80\x94 item returned to available stock");
    return "Police hold cleared (vested) \xE2\x80\x94 item back to " +
           std::string(to_string(*i.status));
  });
}

// Hands a held item to its rightful owner (status `returned`); the hold's
// expiry and reason stay as the record of it.
Response _release_to_owner(Request& req, long long item_id, const std::string& action,
                           const std::string& detail, const Employee& employee) {
  // Only the status changes, and no vesting time is checked. Because the expiry is kept, later
  // answers for the item still carry its vesting time.
  db::Session s;
  Item item = load_held(s, item_id);
  item.status = ItemStatus::returned;
  db::update(s, item);
  return finish_hold(req, s, item_id, employee.id, action, [&](const Item&) { return detail; });
}

Response police_hold_court_release(Request& req) {
  const Employee employee = auth::require_manager(req);
  const long long item_id = item_id_of(req);
  // No money moves on this path: the item goes back without a transaction row, unlike a reclaim
  // with a cost.
  return _release_to_owner(req, item_id, "item.police_hold_release",
                           "Court-ordered return to owner (no cost \xE2\x80\x94 shop write-off)",
                           employee);
}

Response police_hold_reclaim(Request& req) {
  const Employee employee = auth::require_manager(req);
  const long long item_id = item_id_of(req);

  db::Session s;
  Item item = load_held(s, item_id);
  const Decimal cost = item.cost_basis.value_or(Decimal("0.00"));
  std::optional<long long> customer_id, drawer_session_id;
  // Customer and drawer matter only when cash comes in. An item with no cost, or a cost of zero,
  // is returned without looking for an open drawer session.
  if (cost > Decimal(0)) {
    customer_id = customer_repo::get_or_create_walkin(&s).id;
    // Checking the status anew matters as much as the lock: another request may have released the
    // item in between, and going on would record a second outcome for it.
    if (!s.in_transaction()) {
      // Creating the walk-in committed and let the row go: take it again.
      item = load_held(s, item_id);
    }
    drawer_session_id = drawer_repo::require_active_session_id(s);
  }
  item.status = ItemStatus::returned;
  db::update(s, item);
  // customer_id is set only when the cost is above zero, so it also serves as the sign that a sale
  // is due.
  if (customer_id) {
    // Inserted in the same transaction as the status change. finish_hold commits both, so the cash
    // can't be recorded without the item being returned, nor the other way round.
    db::insert(s, db::Transaction{
                      .type = db::TransactionType::sale,
                      .customer_id = *customer_id,
                      .item_id = item_id,
                      .employee_id = employee.id,
                      .amount = cost,
                      .tender_type = db::TenderType::cash,
                      .drawer_session_id = drawer_session_id,
                      .notes = "Police-hold reclaim at cost by rightful owner (item #" +
                               std::to_string(item_id) + ")",
                  });
  }
  // Rounded for the audit text only, so 12.5 reads "12.50"; the transaction carries the cost
  // itself.
  const std::string cost_text = cost.quantize(2, Rounding::HalfUp).to_plain();
  return finish_hold(req, s, item_id, employee.id, "item.police_hold_reclaim", [&](const Item&) {
    return "Owner reclaimed at cost ($" + cost_text +
           ") \xE2\x80\x94 cash in, item returned";
  });
}

// ---- photos

Json _photo_meta(const db::ItemPhoto& p) {
  ItemPhotoOut o;
  o.id = p.id;
  o.item_id = p.item_id;
  o.content_type = p.content_type;
  o.filename = p.filename;
  if (p.byte_size) o.byte_size = *p.byte_size;
  o.created_at = iso_or_null(p.created_at);
  return to_json(o);
}

// The column holds 255 characters: a longer client file name is cut there
// rather than failing the upload.
std::optional<std::string> stored_filename(const std::optional<std::string>& name) {
  // An upload without a file name stays without one; nothing is made up for it.
  if (!name) return name;
  return unicode::cut(*name, 255);
}

Response add_item_photos(Request& req) {
  const Employee employee = auth::get_current_employee(req);
  Input in(req);
  const long long item_id = in.path_int("item_id");
  // The photos are read one at a time, as each is stored.
  Form form(req);
  // Holds pointers into the form's parts, so form has to outlive this list. Parts under other
  // names are ignored.
  std::vector<const FormPart*> files;
  for (const auto& p : form.parts())
    if (p.name == "files") files.push_back(&p);
  // Noted before finish(), on the same Input that read the path id.
  if (files.empty()) in.missing(Json::array({"body", "files"}), nullptr);
  in.finish();

  // Checked before any file is taken from the form, so an unknown item is answered as not found
  // and no photo is stored for it.
  if (!item_repo::get_item_by_id(item_id)) throw NotFound(kItemNotFound);
  Json stored = Json::array();
  for (const FormPart* f : files) {
    // Lowercased so that "IMAGE/JPEG" matches the allowed list. A part with no type becomes empty
    // text, which is refused and reported as "unknown".
    const std::string type = text::lower(f->content_type.value_or(""));
    if (std::find(ALLOWED_IMAGE_TYPES.begin(), ALLOWED_IMAGE_TYPES.end(), type) ==
        ALLOWED_IMAGE_TYPES.end())
      throw DomainError("Unsupported image type: " + (type.empty() ? "unknown" : type) +
                        " (use JPEG/PNG/WebP).");
    // Browsers send an empty part when no file was chosen, so these are passed over. The type test
    // stands first, so an empty part with an unsupported type is still refused.
    if (f->size == 0) continue;
    // A photo of exactly MAX_IMAGE_BYTES is accepted.
    if (f->size > MAX_IMAGE_BYTES) throw DomainError("Image too large (max 10 MB).");
    stored.push_back(_photo_meta(
        item_photo_repo::add_photo(item_id, form.take(*f), type, stored_filename(f->filename))));
  }
  // Reached with nothing stored when all the parts sent were empty.
  if (stored.empty()) throw DomainError("No valid image provided.");
  // Counts what was stored, not what was sent: three files with one empty give "Saved 2 photo(s)".
  auth::record_audit(req, "item.photo_add", employee.id, "item", item_id,
                     "Saved " + std::to_string(stored.size()) + " photo(s) to item #" +
                         std::to_string(item_id));
  return json_response(stored);
}

Response list_item_photos(Request& req) {
  auth::get_current_employee(req);
  const long long item_id = item_id_of(req);
  Json out = Json::array();
  for (const auto& p : item_photo_repo::list_photos(item_id)) out.push_back(_photo_meta(p));
  return json_response(out);
}

Response get_item_photo_image(Request& req) {
  auth::get_current_employee(req);
  Input in(req);
  const long long photo_id = in.path_int("photo_id");
  in.finish();
  // The first piece comes with the photo's type and length.
  auto photo = item_photo_repo::photo_file(photo_id, stored_file::kPieceBytes);
  if (!photo) throw NotFound("Photo not found");
  // A photo's bytes never change once stored: sent a piece at a time, each
  // read on its own, never held whole.
  std::string type = photo->content_type.empty() ? "image/jpeg" : photo->content_type;
  // Moved out before the lambda below copies *photo; otherwise that copy would carry the first
  // piece along for as long as the answer is being sent.
  std::string first = std::move(photo->first);
  return stored_file::pieces(
      photo->length, std::move(first),
      [file = *photo](std::int64_t offset, std::int64_t count) {
        // Called for the later pieces, after this handler has returned. That is why the lambda
        // keeps its own copy of the photo's record and captures nothing by reference.
        return item_photo_repo::photo_piece(file, offset, count);
      },
      std::move(type));
}

Response delete_item_photo(Request& req) {
  const Employee employee = auth::get_current_employee(req);
  Input in(req);
  const long long photo_id = in.path_int("photo_id");
  in.finish();
  // Deleting the same photo twice answers not found the second time, and the audit entry below is
  // written only for a deletion that took place.
  if (!item_photo_repo::delete_photo(photo_id)) throw NotFound("Photo not found");
  // Filed under "item_photo" with the photo's id, whereas adding photos is filed under "item" with
  // the item's id.
  auth::record_audit(req, "item.photo_delete", employee.id, "item_photo", photo_id,
                     "Deleted item photo #" + std::to_string(photo_id));
  return json_response(to_json(PhotoDeleted{}));
}

}  // namespace

// A handler is reachable only once it is listed here, and the models named beside it should be the
// ones it really parses and answers. The routes marked {403} are those whose handler checks the
// employee's role.
Router router() {
  // These three are shared by routes that take no body or query, so a change to one alters the
  // description of each route using it.
  const RouteDoc item{.answer = answer<ItemOut>()};
  const RouteDoc items{.answer = answer_list<ItemOut>()};
  const RouteDoc photos{.answer = answer_list<ItemPhotoOut>()};
  // Fixed paths stand before /{item_id}, which would otherwise take them.
  return Router{
      {"GET", "", list_items, {.query = query<ItemFilter>(), .answer = answer_list<ItemOut>()},
       "List items, with filters", {400}},
      {"GET", "/forfeited", list_forfeited, items, "List forfeited items"},
      {"GET", "/next-id", next_item_id, {.answer = answer<NextItemId>()},
       "Get the next item number"},
      {"GET", "/subcategories", list_subcategories,
       {.query = query<SubcategoryFilter>(), .answer = answer_value<std::vector<std::string>>()},
       "List the subcategories in use"},
      {"GET", "/photos/{photo_id:int}/image", get_item_photo_image, {.answer = file_answer("image/*")},
       "Get a photo's image"},
      {"DELETE", "/photos/{photo_id:int}", delete_item_photo, {.answer = answer<PhotoDeleted>()},
       "Delete an item photo"},
      {"GET", "/{item_id:int}/photos", list_item_photos, photos, "List an item's photos"},
      {"POST", "/{item_id:int}/photos", add_item_photos,
       {.form = {files_part_doc("files", true)},
        .answer = answer_list<ItemPhotoOut>(),
        .max_body_bytes = MAX_PHOTO_UPLOAD_BYTES,
        // One photo at a time is copied into its row (read into it from a
        // body on disk), which libpq copies again to send it.
        .body_cost = BodyCost{.copies = 2, .copy_bytes = MAX_IMAGE_BYTES}},
       "Add photos to an item"},
      {"GET", "/{item_id:int}", get_item, item, "Get one item"},
      {"POST", "", create_item, {.body = body<ItemCreate>(), .answer = answer<ItemOut>()},
       "Create an item"},
      {"PATCH", "/{item_id:int}", update_item, {.body = body<ItemUpdate>(), .answer = answer<ItemOut>()},
       "Change an item", {403}},
      {"POST", "/{item_id:int}/police-hold", police_hold_start,
       {.body = body<PoliceHoldStart>(), .answer = answer<ItemOut>()},
       "Put an item on police hold"},
      {"POST", "/{item_id:int}/police-hold/extend", police_hold_extend,
       {.body = body<PoliceHoldExtend>(), .answer = answer<ItemOut>()},
       "Extend an item's police hold"},
      {"POST", "/{item_id:int}/police-hold/reclaim", police_hold_reclaim, item,
       "Release a police-held item to its owner", {403}},
      {"POST", "/{item_id:int}/police-hold/court-release", police_hold_court_release, item,
       "Release a police-held item by court order", {403}},
      {"POST", "/{item_id:int}/police-hold/clear", police_hold_clear, item,
       "Clear an item's police hold", {403}},
  };
}

}  // namespace corvance::api::routers::items
