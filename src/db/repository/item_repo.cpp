/*
 * Creates items, reads and lists them, and answers the rules that other code asks about them.
 * create_item goes through insert_item, which normalises the quantity, then reads the row back and
 * commits; insert_item alone leaves the commit to its caller. The hold tests share one comparison
 * with the UTC clock, and check_sellable combines them with the status to refuse a sale.
 * settled_status works the other way round and derives an item's status from its loans and
 * layaways. Both list_items forms share one query and one parameter builder, so they select the
 * same rows.
 */
#include "db/repository/item_repo.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <climits>
#include <cmath>
#include <set>

#include "core/errors.h"
#include "core/time.h"
#include "core/unicode.h"

namespace corvance::item_repo {

namespace {

using db::Item;
using db::Session;

constexpr std::string_view kById = "SELECT * FROM items WHERE id = $1";
constexpr std::string_view kByStatus = "SELECT * FROM items WHERE status = $1::itemstatus";
// The right-hand sides see the row as it was, so the CASE compares the old status with the new
// one. Setting the status an item already has keeps updated_at, and IS DISTINCT FROM also counts a
// change from NULL, which <> would miss.
constexpr std::string_view kSetStatus =
    "UPDATE items SET status = $2::itemstatus, updated_at = CASE WHEN status IS DISTINCT FROM "
    "$2::itemstatus THEN $3::timestamp ELSE updated_at END WHERE id = $1";
constexpr std::string_view kLoanItemIds = "SELECT DISTINCT item_id FROM loans";
constexpr std::string_view kLoanItemIdsAmong =
    "SELECT DISTINCT item_id FROM loans WHERE item_id = ANY($1::bigint[])";
constexpr std::string_view kHasLoan = "SELECT id FROM loans WHERE item_id = $1 LIMIT 1";

// What else holds an item: an open loan on it, a layaway of it in progress
// or paid off and waiting for pickup.
constexpr std::string_view kHeldBy =
    "SELECT EXISTS (SELECT 1 FROM loans WHERE item_id = $1 AND status IN ('open', 'renewed')) "
    "AS in_loan, "
    "EXISTS (SELECT 1 FROM layaways WHERE item_id = $1 AND status = 'fully_paid') AS paid_off, "
    "EXISTS (SELECT 1 FROM layaways WHERE item_id = $1 "
    "AND status IN ('active', 'partially_paid')) AS on_layaway";

// The listing: $1 status or NULL, $2 the hold filter ('active', 'exclude' or
// NULL for none), $3 the moment the holds are judged against.
constexpr std::string_view kList =
    "SELECT * FROM items WHERE ($1::itemstatus IS NULL OR status = $1::itemstatus) "
    "AND ($2::text IS NULL "
    "  OR ($2 = 'active' AND status = 'available' AND hold_until IS NOT NULL "
    "      AND hold_until > $3::timestamp) "
    "  OR ($2 = 'exclude' AND (hold_until IS NULL OR hold_until <= $3::timestamp))) "
    "ORDER BY id DESC";

// One query per level; the column and its parent conditions come from this
// fixed table, never from input. $1 category or NULL, $2 parent 1, $3 parent 2.
constexpr std::string_view kSubLevel1 =
    "SELECT DISTINCT sub_category AS v FROM items WHERE sub_category IS NOT NULL "
    "AND sub_category <> '' AND ($1::itemcategory IS NULL OR category = $1::itemcategory)";
constexpr std::string_view kSubLevel2 =
    "SELECT DISTINCT sub_category_2 AS v FROM items WHERE sub_category_2 IS NOT NULL "
    "AND sub_category_2 <> '' AND ($1::itemcategory IS NULL OR category = $1::itemcategory) "
    "AND sub_category = $2::text";
// The first parent may be absent here: IS NOT DISTINCT FROM lets a NULL $2 match rows whose
// sub_category is NULL, where = would match nothing.
constexpr std::string_view kSubLevel3 =
    "SELECT DISTINCT sub_category_3 AS v FROM items WHERE sub_category_3 IS NOT NULL "
    "AND sub_category_3 <> '' AND ($1::itemcategory IS NULL OR category = $1::itemcategory) "
    "AND sub_category IS NOT DISTINCT FROM $2::text AND sub_category_2 = $3::text";

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647.
int clamp_int(long long v) {
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Optional sign and ASCII digits, white space around allowed.
std::optional<long long> whole_from_text(const std::string& raw) {
  std::string s = unicode::strip(raw);
  std::string_view v = s;
  // std::from_chars takes a minus sign but no plus, so one leading plus is removed first; "+5"
  // reads as 5 and "++5" is refused.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || v[0] == '+') return std::nullopt;
  long long n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be used up: "12 pcs" and "3.5" stop early and count as unreadable. This
  // also holds for a number too large, as from_chars still moves past all its digits.
  if (ptr != v.data() + v.size()) return std::nullopt;
  // A number beyond long long is still a number, so it goes to the nearest limit and clamp_int
  // later brings it into int range.
  if (ec == std::errc::result_out_of_range) return v[0] == '-' ? LLONG_MIN : LLONG_MAX;
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// Turns each kind of input into an int without throwing: 2.9 gives 2, "12" gives 12, while "3.5",
// infinity and no value give 1. Zero and negative numbers pass through; normalize_quantity raises
// them.
int quantity_as_int(const QuantityValue& q) {
  if (const auto* i = std::get_if<long long>(&q)) return clamp_int(*i);
  if (const auto* d = std::get_if<double>(&q)) {
    // NaN and the infinities have no whole part and would not be valid in the cast below.
    if (!std::isfinite(*d)) return 1;
    double t = std::trunc(*d);
    // The range is tested before the cast, because converting a double that does not fit into an
    // int is undefined behaviour.
    if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(t);
  }
  if (const auto* s = std::get_if<std::string>(&q)) {
    if (auto n = whole_from_text(*s)) return clamp_int(*n);
    return 1;
  }
  return 1;  // nothing given
}

// An empty date is no hold, and the comparison is strict: a hold ends at the very moment it names.
bool still_ahead(const std::optional<Timestamp>& until) {
  return until && utc_now() < *until;
}

// Reads within the same session, so a row just written is seen before its commit. The row must
// exist, as at(0) is taken without a check for an empty result.
Item reload(Session& s, long long id) { return db::read_row<Item>(s.exec(kById, id).at(0)); }

}  // namespace

// Uniqueness wins over the stackable flag: quantity 5, stackable, with serial number "A1" gives
// (1, false). Without a serial number the same goods give (5, true), and a quantity of -3 gives
// (1, true). A missing flag counts as not stackable.
std::pair<int, bool> normalize_quantity(const QuantityValue& quantity,
                                        std::optional<bool> is_stackable,
                                        std::optional<db::ItemCategory> category,
                                        const std::optional<std::string>& serial_number) {
  const int qty = quantity_as_int(quantity);
  const bool stackable = is_stackable.value_or(false);
  // A serial number made up of white space is treated as none, so it does not turn stackable goods
  // into a single piece.
  const bool unique = (serial_number && !unicode::strip(*serial_number).empty()) ||
                      category == db::ItemCategory::firearms;
  if (unique || !stackable) return {1, false};
  return {std::max(1, qty), true};
}

bool item_on_hold(const Item& item) { return still_ahead(item.hold_until); }
bool item_on_hold(const std::optional<Item>& item) { return item && item_on_hold(*item); }
bool item_resale_held(const Item& item) { return still_ahead(item.resale_hold_until); }
bool item_resale_held(const std::optional<Item>& item) { return item && item_resale_held(*item); }

Item create_item(const NewItem& n, Session* db) {
  return db::with_session(db, [&](Session& s) {
    // The row is read back before the commit, so the result is what the table holds, not a copy of
    // the input.
    const long long id = insert_item(n, s);
    auto out = reload(s, id);
    s.commit();
    return out;
  });
}

// Leaves the commit to the caller, so the new item can stand or fall with the rest of its unit of
// work.
long long insert_item(const NewItem& n, Session& s) {
  auto [qty, stackable] = normalize_quantity(n.quantity, n.is_stackable, n.category, n.serial_number);
  Item row{.cost_basis = n.cost_basis,
           .asking_price = n.asking_price,
           .quantity = qty,
           .is_stackable = stackable,
           .shelf_location = n.shelf_location,
           .notes = n.notes,
           .status = db::ItemStatus::available,
           .hold_until = n.hold_until};
  // The description members are shared by NewItem and Item and are copied in one step; the
  // initialiser above sets just the others.
  db::ItemDescription::copy(n, row);
  return db::insert(s, std::move(row)).id;
}

// Throws at the first rule that fails, so one message is given even when both holds are running.
// Returning normally means the item may be sold as of this clock reading; a caller that must rely
// on it later has to hold the item's row, as open_layaway does.
void check_sellable(const Item& item) {
  const std::string ref = "Item #" + std::to_string(item.id);
  const auto st = item.status;
  // Forfeited goods may be sold like available ones. An item without a status is refused and shown
  // as "None".
  if (st != db::ItemStatus::available && st != db::ItemStatus::forfeited)
    throw DomainError(ref + " is not available for sale (status: " +
                      (st ? std::string(to_string(*st)) : std::string("None")) + ").");
  if (item_on_hold(item)) {
    using namespace std::chrono;
    const auto left = *item.hold_until - utc_now();
    // duration_cast drops the part of a day and the 1 counts it again: 2 days and 3 hours left are
    // told as 3 days, 6 hours as 1. The lower limit of 1 matters because the clock is read again
    // here, after the hold test, and may have moved past the date.
    const long long days_left = std::max<long long>(1, duration_cast<days>(left).count() + 1);
    throw DomainError(ref + " is under a LEADS reporting hold for " + std::to_string(days_left) +
                      " more day(s) (until " + to_iso(utc_date(*item.hold_until)) +
                      ") and cannot be sold yet.");
  }
  if (item_resale_held(item))
    throw DomainError(ref + " is under the 90-day pawn resale hold until " +
                      to_iso(utc_date(*item.resale_hold_until)) +
                      " (MCL 446.210) and cannot be sold yet.");
}

// Reads what the session can see at this moment, so a caller ending a layaway or loan must store
// its new status first; otherwise the ended record would still claim the item.
db::ItemStatus settled_status(long long item_id, Session& s) {
  const db::Result held = s.exec(kHeldBy, item_id);
  // A SELECT of EXISTS without a table gives one row in any case, so an id with no records yields
  // three false values and ends as available. The columns are read by position and must keep the
  // order of kHeldBy.
  const db::Row r = held.at(0);
  // The order is the priority: an item with both an open loan and a paid-off layaway is reported
  // as in_loan.
  if (r[0].boolean()) return db::ItemStatus::in_loan;
  if (r[1].boolean()) return db::ItemStatus::awaiting_pickup;
  if (r[2].boolean()) return db::ItemStatus::on_layaway;
  return db::ItemStatus::available;
}

std::optional<Item> get_item_by_id(long long item_id, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Item> {
    db::Result res = s.exec(kById, item_id);
    if (res.empty()) return std::nullopt;
    return db::read_row<Item>(res[0]);
  });
}

namespace {

// The listing's parameters: the status, the hold filter, now.
db::Params list_params(std::optional<db::ItemStatus> status, const std::optional<std::string>& hold) {
  // Unknown words, and no word, leave this empty and bind NULL, which switches the hold condition
  // off in kList.
  std::optional<std::string> filter;
  if (hold == "active" || hold == "exclude") filter = hold;
  // The clock is read once per listing, so its rows are judged against the same moment even when
  // they are fetched in pages.
  return {db::to_param(status), db::to_param(filter), db::to_param(utc_now())};
}

}  // namespace

std::vector<Item> list_items(std::optional<db::ItemStatus> status, const std::optional<std::string>& hold,
                             Session* db) {
  return db::with_session(db, [&](Session& s) { return db::read_rows<Item>(s.exec(kList, list_params(status, hold))); });
}

void list_items(std::optional<db::ItemStatus> status, const std::optional<std::string>& hold,
                const db::EachRow<Item>& each, Session* db) {
  db::with_session(db, [&](Session& s) { db::each_row<Item>(s, kList, list_params(status, hold), each); });
}

// This query has no ORDER BY, so callers, including the two inventory lists below, can't count on
// any order of rows.
std::vector<Item> list_items_by_status(db::ItemStatus status, Session* db) {
  return db::with_session(db, [&](Session& s) { return db::read_rows<Item>(s.exec(kByStatus, status)); });
}

std::vector<Item> list_available_inventory(Session* db) {
  return list_items_by_status(db::ItemStatus::available, db);
}

std::vector<Item> list_forfeited_items(Session* db) {
  return list_items_by_status(db::ItemStatus::forfeited, db);
}

std::optional<Item> update_item_status(long long item_id, db::ItemStatus status, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<Item> {
    // An unknown id leaves before anything is written or committed. For a known one the commit
    // follows even if the status was the same already.
    if (s.exec(kById, item_id).empty()) return std::nullopt;
    s.exec(kSetStatus, item_id, status, utc_now());
    auto out = reload(s, item_id);
    s.commit();
    return out;
  });
}

std::unordered_set<long long> loan_item_ids(Session* db) {
  return db::with_session(db, [&](Session& s) {
    std::unordered_set<long long> ids;
    for (db::Row r : s.exec(kLoanItemIds)) ids.insert(r[0].int64());
    return ids;
  });
}

std::unordered_set<long long> loan_item_ids(const std::vector<Item>& items, Session* db) {
  std::unordered_set<long long> ids;
  // Nothing to look up: returns without opening a session or running a query.
  if (items.empty()) return ids;
  // The set removes repeated ids before they are bound as one array, so items 7, 3 and 7 ask for 3
  // and 7.
  std::set<long long> among;
  for (const auto& i : items) among.insert(i.id);
  return db::with_session(db, [&](Session& s) {
    for (db::Row r : s.exec(kLoanItemIdsAmong, db::id_array(among))) ids.insert(r[0].int64());
    return ids;
  });
}

bool item_has_loan(long long item_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return !s.exec(kHasLoan, item_id).empty(); });
}

std::vector<std::string> distinct_subcategories(std::optional<db::ItemCategory> category,
                                                const std::optional<std::string>& sub_category,
                                                const std::optional<std::string>& sub_category_2,
                                                Session* db) {
  // A parent of nothing but spaces would match no stored value; treated as absent, it selects the
  // level above instead.
  auto parent = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t = unicode::strip(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  const std::optional<std::string> p1 = parent(sub_category), p2 = parent(sub_category_2);
  db::Result res = db::with_session(db, [&](Session& s) {
    // The deepest parent given decides the level. With the second parent but no first one, level 3
    // is still asked and p1 binds NULL.
    if (p2) return s.exec(kSubLevel3, category, p1, p2);
    if (p1) return s.exec(kSubLevel2, category, p1);
    return s.exec(kSubLevel1, category);
  });

  std::vector<std::pair<std::string, std::string>> keyed;  // (lower-case, value)
  std::unordered_set<std::string> seen;
  for (db::Row r : res) {
    std::string v = unicode::strip(r[0].text());
    // DISTINCT compared the raw text, so "Rings" and "Rings " arrive as two rows and become equal
    // only after trimming. Case still counts here: "Rings" and "rings" are both kept.
    if (v.empty() || !seen.insert(v).second) continue;
    // std::move only marks v; it is emptied inside emplace_back, after to_lower has already made
    // its copy for the key.
    keyed.emplace_back(unicode::to_lower(v), std::move(v));
  }
  // Pairs compare by the lower-case key first and by the value itself on a tie, so "Rings" comes
  // before "rings" on each call.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [_, v] : keyed) out.push_back(std::move(v));
  return out;
}

}  // namespace corvance::item_repo
