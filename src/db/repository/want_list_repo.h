#pragma once
// Customers' want list: what they asked the shop to look out for, and the
// items in stock that might answer a want. Matching only proposes; texting
// the customer is always a staff action of the shop-floor routes.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decimal.h"
#include "db/row_pages.h"
#include "db/schema.h"

namespace corvance::want_list_repo {

inline constexpr std::string_view OPEN = "open";
inline constexpr std::string_view FULFILLED = "fulfilled";
inline constexpr std::string_view CANCELLED = "cancelled";

// The search words of a description: split at white space, ".,()-/"
// stripped from both ends, lower-cased, longer than two characters and not
// a stop word. Order kept, repeats kept.
std::vector<std::string> _keywords(std::optional<std::string_view> text);

struct NewEntry {
  long long customer_id = 0;
  std::optional<std::string> description = std::nullopt;
  std::optional<db::ItemCategory> category = std::nullopt;
  std::optional<Decimal> max_price = std::nullopt;  // none: no ceiling
  std::optional<std::string> notes = std::nullopt;
  std::optional<long long> employee_id = std::nullopt;
};

// Stores an "open" entry with its description trimmed; commits.
db::WantListEntry create(const NewEntry& entry, db::Session* db = nullptr);

// Newest first; an empty status or none lists every status.
std::vector<db::WantListEntry> list_entries(std::optional<std::string> status = std::nullopt,
                                            std::optional<long long> customer_id = std::nullopt,
                                            db::Session* db = nullptr);
// The same handed out as they are read, a page at a time.
void list_entries(std::optional<std::string> status, std::optional<long long> customer_id,
                  const db::EachRow<db::WantListEntry>& each, db::Session* db = nullptr);

// One entry by its id; none when no entry has it.
std::optional<db::WantListEntry> get_entry(long long entry_id, db::Session* db = nullptr);

// The customers `entries` name, by id (the walk-in left out: it is no
// customer of the list); `read` (when given) counts the rows read.
std::unordered_map<long long, db::Customer> customers_of(const std::vector<db::WantListEntry>& entries,
                                                         db::Session& db, db::PageCost* read = nullptr);

// Items available or forfeited whose searched text holds every keyword of
// the want, newest first, at most `limit` (only the newest 300 candidates
// are looked at).
std::vector<db::Item> matches(const db::WantListEntry& entry, db::Session& db, int limit = 5);

// Sets the status text (unchecked); "fulfilled" stamps fulfilled_at. None
// when no entry has that id.
std::optional<db::WantListEntry> set_status(long long entry_id, std::string_view status,
                                            db::Session* db = nullptr);

// Stamps last_notified_at; nothing when no entry has that id.
void mark_notified(long long entry_id, db::Session* db = nullptr);

}  // namespace corvance::want_list_repo
