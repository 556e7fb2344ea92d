#pragma once
// Inventory items: creation, look-ups and listings, and the rules other
// code asks about items (the one-of-a-kind quantity rule, the LEADS and
// pawn-resale holds that block a sale, whether an item came in as a pledge).
//
// Every function takes an optional session last: absent, it opens and
// closes its own. create_item and update_item_status commit the session they
// work in, the caller's included; everything else only reads.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::item_repo {

// A quantity as callers hand it over: nothing, a whole number, a number with
// a fraction (truncated) or text (read as a whole number).
using QuantityValue = std::variant<std::monostate, long long, double, std::string>;

// (quantity, stackable) to store. Items with a non-blank serial number and
// firearms are unique (1, false); so is anything not stackable. Stackable
// goods keep at least 1. Never fails: an unreadable quantity counts as 1.
std::pair<int, bool> normalize_quantity(const QuantityValue& quantity,
                                        std::optional<bool> is_stackable,
                                        std::optional<db::ItemCategory> category = std::nullopt,
                                        const std::optional<std::string>& serial_number = std::nullopt);

// The LEADS reporting hold and the pawn resale hold: true while the date is
// set and still ahead of the UTC clock. Pure tests, no database access.
bool item_on_hold(const db::Item& item);
bool item_on_hold(const std::optional<db::Item>& item);
bool item_resale_held(const db::Item& item);
bool item_resale_held(const std::optional<db::Item>& item);

struct NewItem {
  CORVANCE_ITEM_DESCRIPTION_MEMBERS  // db::ItemDescription
  std::optional<Decimal> cost_basis = std::nullopt;
  std::optional<Decimal> asking_price = std::nullopt;
  std::optional<std::string> shelf_location = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
  QuantityValue quantity = 1LL;
  std::optional<bool> is_stackable = false;
  std::optional<Timestamp> hold_until = std::nullopt;  // a LEADS hold from the start
};

// Stores the values unchanged with the normalised quantity and status
// `available`, commits, and returns the row as stored.
db::Item create_item(const NewItem& item, db::Session* db = nullptr);
// The same row added to the caller's unit of work, uncommitted; its id.
long long insert_item(const NewItem& item, db::Session& db);

// The refusals every sale (and a layaway, which reserves a sale) makes of an
// item, in this order: its status, the LEADS hold, the pawn resale hold.
// DomainError naming the item.
void check_sellable(const db::Item& item);

// The status an item goes back to when a hold on it ends (a layaway
// cancelled, defaulted or refunded, a police hold cleared), read from its
// other records: `in_loan` while a loan on it is open, `on_layaway` or
// `awaiting_pickup` while another layaway of it is in progress or paid off,
// else `available`.
db::ItemStatus settled_status(long long item_id, db::Session& db);

std::optional<db::Item> get_item_by_id(long long item_id, db::Session* db = nullptr);

// Highest id first. `hold` "active": only available items under a running
// LEADS hold; "exclude": only items whose LEADS hold is not running; any
// other value filters nothing. Both add to the status filter.
std::vector<db::Item> list_items(std::optional<db::ItemStatus> status = std::nullopt,
                                 const std::optional<std::string>& hold = std::nullopt,
                                 db::Session* db = nullptr);
// The same, each row handed to `each` as it is read, a page at a time.
void list_items(std::optional<db::ItemStatus> status, const std::optional<std::string>& hold,
                const db::EachRow<db::Item>& each, db::Session* db = nullptr);
std::vector<db::Item> list_items_by_status(db::ItemStatus status, db::Session* db = nullptr);
std::vector<db::Item> list_available_inventory(db::Session* db = nullptr);
std::vector<db::Item> list_forfeited_items(db::Session* db = nullptr);

// Sets the status and commits; nullopt (nothing written) for an unknown id.
std::optional<db::Item> update_item_status(long long item_id, db::ItemStatus status,
                                           db::Session* db = nullptr);

// Ids of the items that have ever had a loan, whatever its status: all of
// them, or those among `items`.
std::unordered_set<long long> loan_item_ids(db::Session* db = nullptr);
std::unordered_set<long long> loan_item_ids(const std::vector<db::Item>& items, db::Session* db = nullptr);
bool item_has_loan(long long item_id, db::Session* db = nullptr);

// The values in use at the next sub-category level under the given parents
// (blank parents count as absent), trimmed, distinct, sorted ignoring case.
std::vector<std::string> distinct_subcategories(
    std::optional<db::ItemCategory> category = std::nullopt,
    const std::optional<std::string>& sub_category = std::nullopt,
    const std::optional<std::string>& sub_category_2 = std::nullopt, db::Session* db = nullptr);

}  // namespace corvance::item_repo
