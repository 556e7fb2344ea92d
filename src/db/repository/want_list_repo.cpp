/*
 * Stores what customers ask for and compares a want's description with items in stock. The
 * description is cut into lower-case keywords; SQL narrows the items by status, category and
 * price, and the keyword test then runs here on the candidates' joined text. The writing functions
 * look the entry up by id on the session they write with and commit last.
 */
#include "db/repository/want_list_repo.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/errors.h"
#include "core/unicode.h"

namespace corvance::want_list_repo {

namespace {

using db::Session;
using db::WantListEntry;

constexpr std::array<std::u32string_view, 11> kStopwords = {
    U"in", U"an", U"new", U"for", U"of", U"or", U"the", U"a", U"any", U"and", U"with"};

constexpr std::u32string_view kEdgePunctuation = U".,()-/";

constexpr std::string_view kEntryById = "SELECT * FROM want_list_entries WHERE id = $1";

// The customers named by a page of entries; the walk-in is left out, as
// the customer list leaves it out.
constexpr std::string_view kCustomersOf =
    "SELECT * FROM customers WHERE id = ANY($1::bigint[]) AND is_system IS NOT TRUE";

// A null parameter switches its own condition off, so one statement serves all four combinations
// of the two filters.
constexpr std::string_view kListEntries =
    "SELECT * FROM want_list_entries "
    "WHERE ($1::text IS NULL OR status = $1::text) "
    "AND ($2::integer IS NULL OR customer_id = $2::integer) "
    "ORDER BY id DESC";

// Only the newest 300 candidates are ever looked at.
constexpr std::string_view kCandidates =
    "SELECT * FROM items WHERE status::text IN ('available', 'forfeited') "
    "AND ($1::text IS NULL OR category::text = $1::text) "
    "AND ($2::numeric IS NULL OR asking_price IS NULL OR asking_price <= $2::numeric) "
    "ORDER BY id DESC LIMIT 300";

// Only the columns that change, so a status change and a notification stamp
// on one entry at the same moment both persist.
constexpr std::string_view kSetStatus = "UPDATE want_list_entries SET status = $2 WHERE id = $1";
constexpr std::string_view kSetFulfilled =
    "UPDATE want_list_entries SET status = $2, fulfilled_at = $3 WHERE id = $1";
constexpr std::string_view kMarkNotified =
    "UPDATE want_list_entries SET last_notified_at = $2 WHERE id = $1";

bool is_stopword(std::u32string_view w) {
  return std::find(kStopwords.begin(), kStopwords.end(), w) != kStopwords.end();
}

// Only the ends are trimmed: "(wi-fi)," becomes "wi-fi", its inner hyphen kept. A word of nothing
// but edge punctuation comes back empty.
std::u32string strip_edges(std::u32string w) {
  auto edge = [](char32_t c) { return kEdgePunctuation.find(c) != std::u32string_view::npos; };
  std::size_t b = 0, e = w.size();
  while (b < e && edge(w[b])) ++b;
  while (e > b && edge(w[e - 1])) --e;
  return w.substr(b, e - b);
}

std::optional<WantListEntry> find(Session& s, long long id) {
  db::Result res = s.exec(kEntryById, id);
  if (res.empty()) return std::nullopt;
  return db::read_row<WantListEntry>(res[0]);
}

}  // namespace

// "A gold ring, 18-karat" gives "gold", "ring" and "18-karat"; "a" is too short, and the comma is
// gone before the length is tested.
std::vector<std::string> _keywords(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  for (std::u32string& word : unicode::split_words(unicode::decode_utf8(*text))) {
    std::u32string w = unicode::to_lower(strip_edges(std::move(word)));
    // Length is counted in code points, before encoding, so a two-letter accented word is dropped
    // even though its UTF-8 form takes more than two bytes.
    if (w.size() > 2 && !is_stopword(w)) out.push_back(unicode::encode_utf8(w));
  }
  return out;
}

WantListEntry create(const NewEntry& entry, Session* db) {
  // A missing description and one of white space alone both end up empty, and are refused before a
  // session is used.
  std::string description = entry.description ? unicode::strip(*entry.description) : std::string();
  if (description.empty()) throw DomainError("Describe what the customer is looking for.");
  return db::with_session(db, [&](Session& s) {
    WantListEntry row{.customer_id = entry.customer_id,
                      .employee_id = entry.employee_id,
                      .description = description,
                      .category = entry.category,
                      .max_price = entry.max_price,
                      .notes = entry.notes,
                      .status = std::string(OPEN)};
    WantListEntry stored = db::insert(s, std::move(row));
    // Read back before the commit: the session sees its own uncommitted insert, which is what the
    // unchecked dereference relies on.
    auto out = *find(s, stored.id);
    s.commit();
    return out;
  });
}

std::vector<WantListEntry> list_entries(std::optional<std::string> status,
                                        std::optional<long long> customer_id, Session* db) {
  std::vector<WantListEntry> out;
  list_entries(std::move(status), customer_id, {.row = [&](const WantListEntry& e) { out.push_back(e); }}, db);
  return out;
}

void list_entries(std::optional<std::string> status, std::optional<long long> customer_id,
                  const db::EachRow<WantListEntry>& each, Session* db) {
  // An empty status must become null to switch the filter off; left as it is, it would select only
  // entries whose status is empty text.
  if (status && status->empty()) status.reset();
  db::with_session(db, [&](Session& s) {
    db::each_row<WantListEntry>(s, kListEntries, {db::to_param(status), db::to_param(customer_id)}, each);
  });
}

std::unordered_map<long long, db::Customer> customers_of(const std::vector<WantListEntry>& entries, Session& db,
                                                         db::PageCost* read) {
  std::set<long long> ids;
  for (const auto& e : entries) ids.insert(e.customer_id);
  std::unordered_map<long long, db::Customer> out;
  if (ids.empty()) return out;
  const db::Result found = db.exec(kCustomersOf, db::id_array(ids));
  // Adds to the caller's totals without resetting them, so one PageCost can gather several reads.
  if (read) {
    read->rows += found.size();
    for (std::size_t i = 0; i < found.size(); ++i) read->bytes += db::row_bytes(found, i);
  }
  // An id whose customer the query leaves out has no key in the map, so callers must expect a
  // lookup to miss.
  for (auto& c : db::read_rows<db::Customer>(found)) out.emplace(c.id, std::move(c));
  return out;
}

std::vector<db::Item> matches(const WantListEntry& entry, Session& db, int limit) {
  std::vector<std::string> words = _keywords(entry.description);
  std::vector<db::Item> out;
  // With no words the all_of below would be true for every candidate, so a want without keywords
  // has to stop here.
  if (words.empty()) return out;
  std::optional<std::string> category;
  if (entry.category) category = std::string(to_string(*entry.category));
  // A null category or price ceiling filters nothing, and items without an asking price pass any
  // ceiling. The 300-row limit applies before the keyword test.
  db::Result res = db.exec(kCandidates, category, entry.max_price);
  for (db::Row r : res) {
    db::Item item = db::read_row<db::Item>(r);
    // Fields are joined with spaces so that a keyword can't match across two of them: brand "Sam"
    // and model "Sung" must not answer "samsung".
    std::string searched = item.description;
    searched += ' ';
    if (item.category) searched += to_string(*item.category);
    for (const auto* field : {&item.brand, &item.model, &item.sub_category, &item.notes}) {
      searched += ' ';
      if (*field) searched += **field;
    }
    searched = unicode::to_lower(searched);
    // Plain substring search, not whole words: "ring" is also found in "earring".
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return searched.find(w) != std::string::npos;
    });
    if (all) out.push_back(std::move(item));
    if (static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

std::optional<WantListEntry> get_entry(long long entry_id, Session* db) {
  return db::with_session(db, [&](Session& s) { return find(s, entry_id); });
}

std::optional<WantListEntry> set_status(long long entry_id, std::string_view status, Session* db) {
  return db::with_session(db, [&](Session& s) -> std::optional<WantListEntry> {
    if (!find(s, entry_id)) return std::nullopt;
    if (status == FULFILLED)
      s.exec(kSetFulfilled, entry_id, status, utc_now());
    else
      s.exec(kSetStatus, entry_id, status);
    // Read again after the update so that the caller gets the new status and stamp, not the row
    // found above.
    auto out = find(s, entry_id);
    s.commit();
    return out;
  });
}

void mark_notified(long long entry_id, Session* db) {
  db::with_session(db, [&](Session& s) {
    // An unknown id leaves without writing or committing.
    if (!find(s, entry_id)) return;
    s.exec(kMarkNotified, entry_id, utc_now());
    s.commit();
  });
}

}  // namespace corvance::want_list_repo
